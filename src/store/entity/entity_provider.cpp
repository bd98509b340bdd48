#include "store/entity/entity_provider.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "records/libera.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksetting.h"
#include "store/entity/clfwentity.h"

namespace {

// Groups may name groups; nothing forbids a cycle, so the expansion stops
// at this depth.
constexpr int kMaxGroupDepth = 16;

std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Leading one bits of the mask, in host order: a mask with a hole counts
// only the ones before it.
int prefix_length(const std::string& mask) {
  in_addr a{};
  if (inet_aton(mask.c_str(), &a) == 0) throw std::runtime_error("mascara invalida (inet_aton falhou): " + mask);
  vku32 m = ntohl(a.s_addr);
  int n = 0;
  while (n < 32 && (m & 0x80000000u) != 0) {
    m <<= 1;
    n++;
  }
  return n;
}

struct SocketClose {
  int fd;
  ~SocketClose() { close(fd); }
};

std::string interface_address(const Entity_& e) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("falha ao criar socket para obter dados de interface");
  SocketClose hold{fd};
  ifreq ifr{};
  ifr.ifr_addr.sa_family = AF_INET;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%.*s", static_cast<int>(strnlen(e.u.interf.device, sizeof e.u.interf.device)),
                e.u.interf.device);
  if (ioctl(fd, SIOCGIFADDR, &ifr) != 0) throw std::runtime_error("falha ao obter dados de interface");
  sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

EntityProvider* EntityProvider::getInstance() {
  static EntityProvider instance;
  return &instance;
}

// The copy goes with the instance, so that nothing of it is left at exit.
EntityProvider::~EntityProvider() { unload(); }

void EntityProvider::loadFromFile() {
  Entity* t = nullptr;
  int n = 0;
  if (fw_recebe_entity(&t, &n) != 0)
    throw std::runtime_error(std::string("falha ao carregar tabela: ") + std::strerror(errno != 0 ? errno : EIO));
  table = t;
  count = n;
}

std::string EntityProvider::getTableFileName() { return vk_root_path(kEntityFile); }

// The copy is the provider's alone, address lists included.
void EntityProvider::freeTable() { libera_entidade(&table, &count); }

Entity_* EntityProvider::find(const std::string& name) const {
  return fw_procura_entity_bin(table, count, name.c_str());
}

std::string EntityProvider::formatAsCIDR(const std::string& name) const {
  // The depth bound stops cycles, not fan-out: a few levels of groups that
  // each name the next several times multiply into an endless text.
  const auto limit = static_cast<size_t>(
      vk_setting_number(kEntityTextMaxFile, kEntityTextMaxDefault, 1, static_cast<long long>(1) << 31));
  std::string out;
  format(name, 0, limit, &out);
  return out;
}

void EntityProvider::format(const std::string& name, int depth, size_t limit, std::string* out) const {
  const Entity_* e = find(name);
  if (e == nullptr) throw std::runtime_error("entidade nao encontrada: " + name);
  if (entity_has_member_ids(e) && e->type != ENT_GROUP) throw std::runtime_error("tipo de entidade nao tratado");
  auto put = [&](const std::string& text) {
    if (text.size() > limit - out->size())
      throw std::runtime_error("texto das entidades passa de " + std::to_string(limit) + " bytes: " + name);
    out->append(text);
  };
  switch (e->type) {
    case ENT_NETWORK: {
      const std::string mask = text_of(e->u.net.mask, sizeof e->u.net.mask);
      put(text_of(e->u.net.ip, sizeof e->u.net.ip) + "/" + std::to_string(prefix_length(mask)));
      return;
    }
    case ENT_HOST:
      put(text_of(e->u.net.ip, sizeof e->u.net.ip));
      return;
    case ENT_GROUP: {
      if (depth >= kMaxGroupDepth) throw std::runtime_error("grupo aninhado demais ou circular: " + name);
      for (int i = 0; i < e->u.set.set_size && e->u.set.set_name != nullptr; i++) {
        if (i > 0) put(",");
        format(text_of(fw_ent_member_name(e, i), ENT_SET_NAME_SIZE), depth + 1, limit, out);
      }
      return;
    }
    case ENT_INTERFACE:
      put(interface_address(*e));
      return;
    default:
      throw std::runtime_error("tipo de entidade nao tratado");
  }
}
