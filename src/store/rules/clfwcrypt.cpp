/*
 * Brings the two kernel association tables in line with the association file. The file is read and
 * parsed before the loading flag is raised, so a read failure leaves the kernel untouched. The
 * load then either refills both tables or sends only the differences, and the flag is cleared on
 * both paths. The two directions may be mixed in the file and in `prev`, so positions are counted
 * separately for each table. fw_compare_crypt_expand decides which associations count as already
 * present.
 */
#include "store/rules/clfwcrypt.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/kernel/fwclcarg.h"

namespace {

constexpr size_t kMaxFileBytes = 16u << 20;
constexpr int kTableOut = 6;  // direction non-zero
constexpr int kTableIn = 7;

int table_of(const crypt_expand& e) { return e.direction != 0 ? kTableOut : kTableIn; }
// Index of a table's counter in the two-element arrays of the load functions.
int slot(int table) { return table == kTableOut ? 0 : 1; }

// Compares instead of subtracting, since an unsigned difference wraps: 1 against 4294967295 must
// give -1.
int cmp_num(unsigned a, unsigned b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Key bytes as long as the record says, never past the field that holds them.
int cmp_auth_key(const vku8* ka, vku16 la, const vku8* kb) { return std::memcmp(ka, kb, std::min<size_t>(la, 20)); }

// `crypt` is compared first because it selects the member of `keys` to look at; once equal, a's
// value speaks for both sides. Key lengths are compared before key bytes, so one length serves
// both records.
int cmp_manual(const crypt_expand* a, const crypt_expand* b) {
  if (int d = cmp_num(a->crypt, b->crypt)) return d;
  if (int d = cmp_num(a->auth, b->auth)) return d;
  const auto& x = a->keys;
  const auto& y = b->keys;
  switch (a->crypt) {
    case 0:
      if (int d = cmp_num(x.no_crypt.spi, y.no_crypt.spi)) return d;
      if (int d = cmp_num(x.no_crypt.a_key_len, y.no_crypt.a_key_len)) return d;
      return cmp_auth_key(x.no_crypt.a_key, x.no_crypt.a_key_len, y.no_crypt.a_key);
    case 1:
      if (int d = cmp_num(x.des.spi, y.des.spi)) return d;
      if (int d = cmp_num(x.des.a_key_len, y.des.a_key_len)) return d;
      if (int d = cmp_num(x.des.iv_size, y.des.iv_size)) return d;
      if (int d = cmp_auth_key(x.des.a_key, x.des.a_key_len, y.des.a_key)) return d;
      return std::memcmp(x.des.key, y.des.key, 8);
    case 2:
      if (int d = cmp_num(x.des_3.spi, y.des_3.spi)) return d;
      if (int d = cmp_num(x.des_3.a_key_len, y.des_3.a_key_len)) return d;
      if (int d = cmp_num(x.des_3.iv_size, y.des_3.iv_size)) return d;
      if (int d = cmp_auth_key(x.des_3.a_key, x.des_3.a_key_len, y.des_3.a_key)) return d;
      if (int d = std::memcmp(x.des_3.k1, y.des_3.k1, 8)) return d;
      if (int d = std::memcmp(x.des_3.k2, y.des_3.k2, 8)) return d;
      return std::memcmp(x.des_3.k3, y.des_3.k3, 8);
    case 253:
    case 254:
      if (int d = cmp_num(x.blowfish.spi, y.blowfish.spi)) return d;
      if (int d = cmp_num(x.blowfish.a_key_len, y.blowfish.a_key_len)) return d;
      if (int d = cmp_num(x.blowfish.iv_size, y.blowfish.iv_size)) return d;
      if (int d = cmp_auth_key(x.blowfish.a_key, x.blowfish.a_key_len, y.blowfish.a_key)) return d;
      // 253 compares 16 key bytes, 254 compares 32.
      return std::memcmp(x.blowfish.key, y.blowfish.key, a->crypt == 253 ? 16 : 32);
    default:
      return 0;
  }
}

// A linear search, so an incremental load costs about the product of the two list lengths.
bool has_equal(const crypt_expand& e, const crypt_expand* set, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (fw_compare_crypt_expand(&e, &set[i]) == 0) return true;
  return false;
}

int set_loading(vku16 on) { return fw_envia_parametro(kCryptLoadingParam, &on); }

// Both tables are emptied before the first send. Directions 1, 0, 1 then go to table 6 at 0, table
// 7 at 0 and table 6 at 1.
int load_replace(const std::vector<crypt_expand>& file) {
  if (fw_flush_tabela(kTableOut) != 0 || fw_flush_tabela(kTableIn) != 0) return 1;
  vku32 pos[2] = {0, 0};
  for (const crypt_expand& e : file)
    if (int rc = fw_envia_sa(table_of(e), pos[slot(table_of(e))]++, &e); rc != 0) return rc;
  return 0;
}

// Removes first, then inserts, so the insert positions are counted in a table that holds only the
// associations being kept.
int load_incremental(const std::vector<crypt_expand>& file, const crypt_expand* prev, int n_prev) {
  vku32 at[2] = {0, 0}, removed[2] = {0, 0};
  for (int i = 0; i < n_prev; i++) {
    const int t = table_of(prev[i]);
    const vku32 pos = at[slot(t)]++;
    if (has_equal(prev[i], file.data(), file.size())) continue;
    // Earlier removals have moved the later entries up. With A B C D held and B and D gone from
    // the file, B is removed at 1 and D at 3 - 1 = 2.
    if (int rc = fw_remove_tabela(t, pos - removed[slot(t)]); rc != 0) return rc;
    removed[slot(t)]++;
  }
  vku32 pos[2] = {0, 0};
  for (const crypt_expand& e : file) {
    const int t = table_of(e);
    // Kept associations advance the position too: with A C in the kernel and A B C in the file, B
    // is sent at 1, between them.
    const vku32 p = pos[slot(t)]++;
    if (has_equal(e, prev, static_cast<size_t>(n_prev))) continue;
    if (int rc = fw_envia_sa(t, p, &e); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

std::vector<crypt_expand> clfw_parse_crypt_expand(const void* data, size_t len) {
  // The division fixes the count: 200 bytes give 2 records of 84, and the last 32 bytes are not
  // read.
  std::vector<crypt_expand> out(len / sizeof(crypt_expand));
  VkCursor c(data, len);
  for (crypt_expand& e : out) c.get(&e);
  return out;
}

int fw_compare_crypt_expand(const crypt_expand* a, const crypt_expand* b) {
  if (int d = cmp_num(a->ip_src, b->ip_src)) return d;
  if (int d = cmp_num(a->ip_dst, b->ip_dst)) return d;
  if (int d = cmp_num(a->mask_src, b->mask_src)) return d;
  if (int d = cmp_num(a->mask_dst, b->mask_dst)) return d;
  if (int d = cmp_num(a->key_config, b->key_config)) return d;
  if (int d = cmp_num(a->direction, b->direction)) return d;
  if (int d = cmp_num(a->user_auth, b->user_auth)) return d;
  // `key_config` is already known to be equal here and tells how the keys are laid out: 1 uses the
  // `skip` member, 0 the manual ones. For other values the seven fields above decide alone.
  if (a->key_config == 1) {
    if (int d = std::memcmp(a->keys.skip.secret, b->keys.skip.secret, sizeof a->keys.skip.secret)) return d;
    if (int d = cmp_num(a->auth, b->auth)) return d;
    if (int d = cmp_num(a->crypt, b->crypt)) return d;
    return cmp_num(a->keys.skip.key_index, b->keys.skip.key_index);
  }
  return a->key_config == 0 ? cmp_manual(a, b) : 0;
}

int fw_envia_crypt_expand_ex(int replace, const crypt_expand* prev, int n_prev) {
  std::string bytes;
  if (vk_read_bounded(vk_root_path(kCryptExFile), kMaxFileBytes, &bytes) != 0) return 1;
  const std::vector<crypt_expand> file = clfw_parse_crypt_expand(bytes.data(), bytes.size());
  fw_init();
  if (set_loading(1) != 0) return 1;
  // Without `prev` the count becomes 0: nothing is removed and the whole file is sent.
  const int rc = replace != 0 ? load_replace(file) : load_incremental(file, prev, prev != nullptr ? n_prev : 0);
  // Cleared whatever the load returned, and before the daemon is signalled.
  set_loading(0);
  if (rc == 0) send_signal(vk_pid_file_path("fwsamgrd").c_str(), SIGHUP);
  return rc;
}
