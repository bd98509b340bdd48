// The rules' address pairs in the kernel's tables 39 and 44.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "modules/bpf/clfwbpf.h"
#include "modules/bpf/clfwbpf_util.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"

namespace {

// A dotted quad of a fixed-size field, never read past its end.
template <size_t N>
bool parse_quad(const char (&text)[N], vku32* out) {
  // A field filled to its last byte has no terminator, so this bounded copy supplies the one
  // inet_pton needs.
  const std::string t(text, strnlen(text, N));
  in_addr a{};
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// Address and mask stay in network byte order, as inet_pton leaves them. A set entity fails; a
// host keeps the all-ones mask, while a network needs both of its fields to read.
bool entity_net(const Entity* e, bool masked, clfwbpf_net* out) {
  if (e == nullptr || entity_is_set(e)) return false;
  out->mask = 0xFFFFFFFFu;
  if (e->type == ENT_HOST) return parse_quad(e->u.net.ip, &out->ip);
  if (e->type != ENT_NETWORK || !parse_quad(e->u.net.ip, &out->ip) || !parse_quad(e->u.net.mask, &out->mask))
    return false;
  if (masked) out->ip &= out->mask;
  return true;
}

}  // namespace

ClfwbpfEntities::~ClfwbpfEntities() { fw_destroy_ents(ents, n); }

bool ClfwbpfEntities::load() { return fw_recebe_entity(&ents, &n) == 0; }

int clfwbpf_expand_nets(const char* names, const Entity* ents, int n_ents, std::vector<clfwbpf_net>* out, bool masked) {
  out->clear();
  char* raw = nullptr;
  if (const int r = fw_expande_ents(names, &raw, ents, n_ents); r != 0) return r;
  std::unique_ptr<char, decltype(&std::free)> list(raw, &std::free);
  try {
    // The list is a run of terminated names closed by an empty one, so the step is the name's
    // length plus its terminator.
    for (const char* n = list.get(); n != nullptr && *n != '\0'; n += std::strlen(n) + 1) {
      clfwbpf_net net{};
      // One unusable name fails the whole list; `out` then still holds the addresses before it.
      if (!entity_net(fw_procura_entity_bin(ents, n_ents, n), masked, &net)) return CLFWBPF_NOT_ADDRESS;
      out->push_back(net);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int clfwbpf_send_pair(const clfwbpf_net& src, const clfwbpf_net& dst, vku32 prof_id, int table) {
  fwbpf_rule r{};
  r.src_ip = src.ip;
  r.src_mask = src.mask;
  r.dst_ip = dst.ip;
  r.dst_mask = dst.mask;
  return fw_envia_bpf_rule(&r, prof_id, table) == 0 ? 0 : CLFWBPF_REFUSED;
}

// Sends the cross product of each enabled rule: 2 sources and 3 destinations make 6 pairs. The
// first failure ends the call, and pairs already sent are not withdrawn here.
int clfwbpf_envia_rules(const clfwbpf_rule* r, vku32 prof_id, const Entity* ents, int n_ents) {
  std::vector<clfwbpf_net> src, dst;
  for (; r != nullptr; r = r->next) {
    if (!r->enabled) continue;
    if (const int c = clfwbpf_expand_nets(r->src_ents, ents, n_ents, &src, false); c != 0) return c;
    if (const int c = clfwbpf_expand_nets(r->dst_ents, ents, n_ents, &dst, false); c != 0) return c;
    // Without sources a destination is reached from anywhere: 0/0.
    const clfwbpf_net anywhere{0, 0};
    // Points at either the local 0/0 pair or the vector's storage, which stays put until the next
    // rule refills `src`.
    const clfwbpf_net* s_first = src.empty() ? &anywhere : src.data();
    const size_t n_src = src.empty() ? 1 : src.size();
    for (const clfwbpf_net& d : dst)
      for (size_t i = 0; i < n_src; ++i)
        if (const int sent = clfwbpf_send_pair(s_first[i], d, prof_id, CLFWBPF_APP_TABLE); sent != 0) return sent;
  }
  return 0;
}
