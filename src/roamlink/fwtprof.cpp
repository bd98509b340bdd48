#include "roamlink/fwtprof.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/sys/vkfile.h"
#include "runtime/types/vkbyteorder.h"

namespace {

constexpr size_t kBinHead = sizeof(FWT_Prof_bin);
constexpr mode_t kProfsMode = 0600;

vku8* field(FWT_Prof_bin* h, size_t off) { return reinterpret_cast<vku8*>(h) + off; }

void release_security(FWT_Security_Prof* s) {
  for (int i = 0; s->rules != nullptr && i < s->n_rules; ++i) std::free(s->rules[i].itens);
  std::free(s->rules);
  s->rules = nullptr;
  s->n_rules = 0;
}

void release_prof(FWT_Prof* p, int rules) {
  std::free(p->routes);
  p->routes = nullptr;
  p->n_routes = 0;
  std::free(p->addr_pool);
  p->addr_pool = nullptr;
  p->addr_pool_len = 0;
  if (rules != 0) flt_destroy_rules(&p->rules, &p->n_rules);
  release_security(&p->security);
}

}  // namespace

void fwt_destroy_profs_ex(FWT_Prof** profs, int n_profs, int rules) {
  if (profs == nullptr || *profs == nullptr) return;
  for (int i = 0; i < n_profs; ++i) release_prof(&(*profs)[i], rules);
  std::free(*profs);
  *profs = nullptr;
}

int fwtd_prof_write(const char* prof_data, int prof_data_len) {
  return save_gz_file(fwtd_conf_filename(FWTD_FILE_PROFS), fwtd_conf_filename(FWTD_FILE_TMP_PROFS), kProfsMode,
                      prof_data, prof_data_len);
}

int fwtd_prof_read(char** prof_data, int* prof_data_len) {
  *prof_data = nullptr;
  *prof_data_len = 0;
  errno = 0;
  const int rc = load_gz_file(fwtd_conf_filename(FWTD_FILE_PROFS), prof_data, prof_data_len);
  if (rc == 0) return 0;
  std::free(*prof_data);
  *prof_data = nullptr;
  *prof_data_len = 0;
  if (rc == -1 && errno == ENOENT) return 0;
  return rc - 10;
}

int fwt_pack_prof_bin(const FWT_Prof* prof, vku8** buf, int* buf_len) {
  *buf = nullptr;
  *buf_len = 0;
  // Only the routes the array holds are written, and the count says so.
  const int n_routes = prof->routes != nullptr && prof->n_routes > 0 ? prof->n_routes : 0;
  int block_len = 0;
  if (flt_pack_rules(prof->rules, prof->n_rules, nullptr, &block_len) != 0) return -21;
  const long long total = static_cast<long long>(kBinHead) + 12LL * n_routes + static_cast<long long>(block_len);
  if (total > INT_MAX) return -1;
  auto* out = static_cast<vku8*>(std::calloc(1, static_cast<size_t>(total)));
  if (out == nullptr) return -1;
  FWT_Prof_bin h{};
  std::memcpy(h.name, prof->name, sizeof h.name);
  h.filler1 = FLT_FILLER;
  vk_store_be32(field(&h, offsetof(FWT_Prof_bin, n_rules)), static_cast<vku32>(prof->n_rules));
  vk_store_be32(field(&h, offsetof(FWT_Prof_bin, flags)), prof->flags);
  std::memcpy(h.dns, prof->dns, sizeof h.dns);
  std::memcpy(h.domain, prof->domain, sizeof h.domain);
  std::memcpy(h.wins, prof->wins, sizeof h.wins);
  h.gateway = prof->gateway;
  h.filler2 = FLT_FILLER;
  vk_store_be32(field(&h, offsetof(FWT_Prof_bin, n_routes)), static_cast<vku32>(n_routes));
  vk_store_le32(field(&h, offsetof(FWT_Prof_bin, act_to_cli)), static_cast<vku32>(prof->act_to_cli));
  vk_store_le32(field(&h, offsetof(FWT_Prof_bin, act_from_cli)), static_cast<vku32>(prof->act_from_cli));
  std::memcpy(out, &h, kBinHead);
  if (n_routes > 0) std::memcpy(out + kBinHead, prof->routes, 12u * static_cast<size_t>(n_routes));
  vku8* block = nullptr;
  if (flt_pack_rules(prof->rules, prof->n_rules, &block, &block_len) != 0) {
    std::free(out);
    return -21;
  }
  const size_t at = kBinHead + 12u * static_cast<size_t>(n_routes);
  if (at + static_cast<size_t>(block_len) != static_cast<size_t>(total)) {  // the rules changed under us
    std::free(block);
    std::free(out);
    return -21;
  }
  std::memcpy(out + at, block, static_cast<size_t>(block_len));
  std::free(block);
  *buf = out;
  *buf_len = static_cast<int>(total);
  return 0;
}

int fwt_unpack_prof_bin(const vku8* buf, int buf_len, FWT_Prof* prof) {
  *prof = FWT_Prof{};
  if (buf == nullptr || buf_len < static_cast<int>(kBinHead)) return -1;
  FWT_Prof_bin h;
  std::memcpy(&h, buf, kBinHead);
  const auto n_rules = static_cast<vki32>(vk_load_be32(buf + offsetof(FWT_Prof_bin, n_rules)));
  const auto n_routes = static_cast<vki32>(vk_load_be32(buf + offsetof(FWT_Prof_bin, n_routes)));
  if (n_rules < 0 || n_routes < 0) return -1;
  const long long routes_end = static_cast<long long>(kBinHead) + 12LL * n_routes;
  if (routes_end > buf_len) return -1;
  std::memcpy(prof->name, h.name, sizeof prof->name);
  prof->name[sizeof prof->name - 1] = '\0';
  prof->flags = vk_load_be32(buf + offsetof(FWT_Prof_bin, flags));
  std::memcpy(prof->dns, h.dns, sizeof prof->dns);
  std::memcpy(prof->domain, h.domain, sizeof prof->domain);
  prof->domain[sizeof prof->domain - 1] = '\0';
  std::memcpy(prof->wins, h.wins, sizeof prof->wins);
  prof->gateway = h.gateway;
  prof->act_to_cli = static_cast<FLT_action>(vk_load_le32(buf + offsetof(FWT_Prof_bin, act_to_cli)));
  prof->act_from_cli = static_cast<FLT_action>(vk_load_le32(buf + offsetof(FWT_Prof_bin, act_from_cli)));
  if (n_routes > 0) {
    prof->routes = static_cast<FWT_Rt*>(std::malloc(12u * static_cast<size_t>(n_routes)));
    if (prof->routes == nullptr) return -2;
    std::memcpy(prof->routes, buf + kBinHead, 12u * static_cast<size_t>(n_routes));
    prof->n_routes = n_routes;
  }
  // The rule block carries its own count, which is what the array holds.
  const int rc =
      flt_unpack_rules(buf + routes_end, buf_len - static_cast<int>(routes_end), &prof->rules, &prof->n_rules);
  if (rc != 0) {
    release_prof(prof, 1);
    *prof = FWT_Prof{};
    return rc - 10;
  }
  return 0;
}

int fwtd_prof_write_mem(const FWT_Prof* profs, int n_profs, vku8** bufsend, int* size) {
  *bufsend = nullptr;
  *size = 0;
  vku8* out = nullptr;
  long long used = 0;
  for (int i = 0; i < n_profs; ++i) {
    vku8* one = nullptr;
    int len = 0;
    const int rc = fwt_pack_prof_bin(&profs[i], &one, &len);
    if (rc != 0) {
      std::free(out);
      return rc - 10;
    }
    const long long grown = used + 4 + len;
    auto* bigger = grown <= INT_MAX ? static_cast<vku8*>(std::realloc(out, static_cast<size_t>(grown))) : nullptr;
    if (bigger == nullptr) {
      std::free(one);
      std::free(out);
      return -1;
    }
    out = bigger;
    vk_store_le32(out + used, static_cast<vku32>(len));
    std::memcpy(out + used + 4, one, static_cast<size_t>(len));
    std::free(one);
    used = grown;
  }
  *bufsend = out;
  *size = static_cast<int>(used);
  return 0;
}

int fwtd_prof_read_mem(FWT_Prof** profs, int* n_profs, const vku8* data, int data_len) {
  *profs = nullptr;
  *n_profs = 0;
  if (data == nullptr || data_len <= 0) return 0;
  // The entries are counted, and every prefix checked, before anything is
  // allocated.
  int count = 0;
  for (long long at = 0; at < data_len; ++count) {
    if (at + 4 > data_len) return -21;
    const auto len = static_cast<vki32>(vk_load_le32(data + at));
    if (len < 0 || at + 4 + len > data_len) return -21;
    at += 4LL + len;
  }
  auto* out = static_cast<FWT_Prof*>(std::calloc(static_cast<size_t>(count), sizeof(FWT_Prof)));
  if (out == nullptr) return -1;
  long long at = 0;
  for (int i = 0; i < count; ++i) {
    const auto len = static_cast<int>(vk_load_le32(data + at));
    const int rc = fwt_unpack_prof_bin(data + at + 4, len, &out[i]);
    if (rc != 0) {
      fwt_destroy_profs_ex(&out, i, 1);
      return rc - 20;
    }
    at += 4LL + len;
  }
  *profs = out;
  *n_profs = count;
  return 0;
}
