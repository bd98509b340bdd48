// Filter-rule and pipe-rule files and their kernel loads.
#include "store/rules/clfwrule.h"

#include <signal.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/core/rule_doc.h"
#include "records/engine/recfield.h"
#include "runtime/crypto/md5.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/clfwexpand.h"

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;

// The tables emptied after the first one. The first (1 for general rules, 45 for pipe rules) is
// passed to reload separately, because its flush also tells whether the kernel is there.
constexpr int kGeneralTables[] = {2, 3, 4, 63, 64, 65, 66};
constexpr int kPipeTables[] = {46, 47, 48, 71, 72, 73, 74};
// The pipe-rule file is read in blocks; its text is bounded so that a small
// damaged or hostile stream cannot inflate without end.
constexpr size_t kBlock = 4096;
constexpr size_t kMaxPipeText = 64u << 20;
constexpr size_t kMaxPipeFile = 64u << 20;

bool save_owned(const char* path, const char* temp, const void* data, int len) {
  const std::string target = vk_root_path(path);
  if (save_gz_file(target.c_str(), vk_root_path(temp).c_str(), 0640, data, len) != 0) return false;
  fw_chown(target.c_str(), "root", "daemon");
  return true;
}

// The text that is hashed is the packed text before compression, the same bytes fw_recebe_rule
// hashes after loading. The rule file is written before its checksum, so a 2 can come back with
// the new rules already stored. The change is logged and fweventd signalled only once both files
// are in place.
int save_rules(const Rule* rules, int count, int lockNum, vku32 last_serial) {
  char* text = nullptr;
  int len = 0;
  if (empacota_rule(&text, &len, rules, count, last_serial, 1) != 0) return 2;
  Text hold(text, std::free);
  vku8 digest[MD5_DIGEST_LEN];
  hash_buffer(text, static_cast<size_t>(len), digest);
  if (!save_owned(kRuleFile, kRuleTemp, text, len)) return 2;
  char* hash = nullptr;
  int hash_len = 0;
  if (empacota_hash(&hash, &hash_len, digest, MD5_DIGEST_LEN) != 0 || hash == nullptr) return 2;
  Text hold_hash(hash, std::free);
  if (!save_owned(kRuleCksumFile, kRuleCksumTemp, hash, hash_len)) return 2;
  if (confl_conf_changed_ex(CONFL_RULE, static_cast<vku32>(lockNum), -1) != 0) return 3;
  send_signal(vk_pid_file_path("fweventd").c_str(), SIGUSR2);
  return 0;
}

// Empties the first table; when that fails the kernel is taken as absent
// (a machine without the module still keeps its rules): 0 and nothing
// loaded.  Then the other tables and the load.
template <size_t N>
int reload(Rule* rules, int count, int first, const int (&others)[N], int type) {
  fw_init();
  if (fw_flush_tabela(first) != 0) return 0;
  // The kernel has answered for the first table, so a failure here is a real error; tables already
  // emptied stay empty.
  for (int t : others)
    if (fw_flush_tabela(t) != 0) return 1;
  return fw_expande_conjuntos(rules, count, type);
}

// A checksum file that cannot be loaded or unpacked counts as a mismatch, not as a separate error.
bool digest_matches(const vku8 computed[MD5_DIGEST_LEN]) {
  char* text = nullptr;
  int len = 0;
  if (load_gz_file(vk_root_path(kRuleCksumFile).c_str(), &text, &len) != 0) return false;
  Text hold(text, std::free);
  vku8* digest = nullptr;
  int n = 0;
  if (desempacota_hash(text, len, &digest, &n) != 0) return false;
  // The length is compared first so that memcmp does not read past a shorter stored digest.
  const bool same = n == MD5_DIGEST_LEN && digest != nullptr && std::memcmp(digest, computed, MD5_DIGEST_LEN) == 0;
  std::free(digest);
  return same;
}

// Writes the packed pipe rules as one gzip stream through the temporary file.
int save_pipe_rules(const Rule* rules, int count) {
  VkTempSave save;
  const int fd = vk_tempsave_open(&save, vk_root_path(kPipeRuleFile), vk_root_path(kPipeRuleTemp).c_str(), 0600);
  if (fd < 0) return -1;
  gzFile gz = gzdopen(fd, "wb9");
  // A failed gzdopen leaves the descriptor open, so it is closed by hand here; after success it is
  // closed together with the stream.
  if (gz == nullptr) {
    safe_close(fd);
    vk_tempsave_discard(&save);
    return -2;
  }
  char* text = nullptr;
  int len = 0;
  const bool packed = empacota_rule(&text, &len, rules, count, 0, 1) == 0;
  Text hold(text, std::free);
  // An empty text is handled apart because gzwrite returns 0 on error, which would look the same
  // as a length of 0.
  const bool written = packed && (len == 0 || gzwrite(gz, text, static_cast<unsigned>(len)) == len);
  // The close comes first in the test so that it also happens when packing or writing failed. zlib
  // writes its buffered data on closing, so an error there spoils the file as well.
  if (safe_gzclose(gz, fd) != 0 || !written) {
    vk_tempsave_discard(&save);
    return -2;
  }
  return vk_tempsave_commit(&save) == -2 ? -2 : 0;
}

bool names_equal(const char* a, const char* b) { return std::strncmp(a, b, ENT_NAME_SIZE) == 0; }

// By name, or as a member of a group (type 2) in the list.
int uses(const Entity* list, int n, const char* name) {
  for (int i = 0; i < n && list != nullptr; i++) {
    if (names_equal(list[i].name, name)) return 1;
    if (list[i].type == ENT_GROUP && check_if_ent_belong_in_set(&list[i], name)) return 1;
  }
  return 0;
}

}  // namespace

void hash_buffer(const void* data, size_t len, vku8 out[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  const auto* p = static_cast<const vku8*>(data);
  while (len > 0) {
    // Pieces of at most 1 GiB keep each length within 32 bits: 2.5 GiB goes in as 1, 1 and 0.5.
    const vku32 chunk = len > 0x40000000u ? 0x40000000u : static_cast<vku32>(len);
    MD5Update(&ctx, p, chunk);
    p += chunk;
    len -= chunk;
  }
  MD5Final(out, &ctx);
}

// The rules are saved when the low 16 bits of `modo` are zero, and loaded into the kernel in
// either case. The save must come first: the load expands groups inside `rules` in place, and
// saving afterwards would store the members instead of the groups.
int fw_grava_rule(Rule* rules, int count, int modo, int lockNum, vku32 last_serial) {
  if ((modo & 0xFFFF) == 0) {
    if (int rc = save_rules(rules, count, lockNum, last_serial); rc != 0) return rc;
  }
  return reload(rules, count, 1, kGeneralTables, RT_GENERAL_RULE);
}

int fw_recebe_rule(Rule** rules, int* count, vku32* last_serial, int* checksum_ok) {
  *rules = nullptr;
  *count = 0;
  *last_serial = 0;
  *checksum_ok = 0;
  char* text = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kRuleFile).c_str(), &text, &len);
  // A missing rule file is an empty, intact rule set, whatever the checksum file holds.
  if (rc == -1 && errno == ENOENT) {
    *checksum_ok = 1;
    return 0;
  }
  if (rc != 0) return rc;
  Text hold(text, std::free);
  vku8 digest[MD5_DIGEST_LEN];
  hash_buffer(text, static_cast<size_t>(len), digest);
  // A checksum mismatch is not a failure: the rules are still returned with 0, and the caller must
  // look at checksum_ok.
  if (desempacota_rule(text, len, rules, count, last_serial, nullptr) != 0) return 1;
  *checksum_ok = digest_matches(digest) ? 1 : 0;
  return 0;
}

// Same order and `modo` test as fw_grava_rule. Negative codes mean that the save or the change log
// failed, before the kernel was touched; 1 comes from the load.
int fw_grava_pipes_rules(Rule* rules, int count, int modo, int lockNum) {
  if ((modo & 0xFFFF) == 0) {
    if (int rc = save_pipe_rules(rules, count); rc != 0) return rc;
    if (confl_conf_changed_ex(CONFL_PIPES_RULES, static_cast<vku32>(lockNum), -1) != 0) return -3;
  }
  return reload(rules, count, 45, kPipeTables, RT_PIPE_RULE);
}

int fw_parse_pipes_rules(const void* data, size_t len, Rule** rules, int* count) {
  *rules = nullptr;
  *count = 0;
  if (len == 0) return 0;
  z_stream z{};
  // 15 is the largest window, and adding 32 makes zlib accept either a gzip or a zlib header.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return -3;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(len);
  std::string text;
  int zr = Z_OK;
  while (zr == Z_OK) {
    // Tested before growing, so the text never exceeds the limit. Leaving here keeps zr at Z_OK,
    // which the check after the loop turns into -4.
    if (text.size() + kBlock > kMaxPipeText) break;
    const size_t have = text.size();
    text.resize(have + kBlock);
    z.next_out = reinterpret_cast<Bytef*>(text.data() + have);
    z.avail_out = kBlock;
    zr = inflate(&z, Z_NO_FLUSH);
    // Drops the unused tail of the block: with 1000 bytes left over, 3096 of the 4096 are kept.
    text.resize(have + kBlock - z.avail_out);
  }
  inflateEnd(&z);
  // A truncated stream ends the loop with an error code and is refused whole. Bytes after the end
  // of the first stream are ignored.
  if (zr != Z_STREAM_END) return -4;
  if (text.empty()) return 0;
  vku32 last = 0;
  return desempacota_rule(text.data(), static_cast<int>(text.size()), rules, count, &last, nullptr);
}

int fw_recebe_pipes_rules(Rule** rules, int* count) {
  *rules = nullptr;
  *count = 0;
  std::string bytes;
  if (int rc = vk_read_bounded(vk_root_path(kPipeRuleFile), kMaxPipeFile, &bytes); rc != 0)
    return rc == -1 ? (errno == ENOENT ? 0 : -2) : -4;
  return fw_parse_pipes_rules(bytes.data(), bytes.size(), rules, count);
}

int check_rule_source_ents(const Rule* r, const char* name) { return uses(r->source_ents, r->n_source_ents, name); }

int check_rule_dest_ents(const Rule* r, const char* name) { return uses(r->dest_ents, r->n_dest_ents, name); }

// Services are compared by name only; unlike sources and destinations, no group is searched.
int check_rule_service_ents(const Rule* r, const char* name) {
  for (int i = 0; i < r->n_services && r->services != nullptr; i++)
    if (names_equal(r->services[i].name, name)) return 1;
  return 0;
}

int fw_check_rule_ents(const Entity* e) {
  if (e == nullptr || e->name[0] == '\0') return 0;
  char name[ENT_NAME_SIZE] = {};
  // One byte less than the field, so the zeroed array always ends the name.
  std::memcpy(name, e->name, ENT_NAME_SIZE - 1);
  Rule* rules = nullptr;
  int count = 0, ok = 0;
  vku32 last = 0;
  // Rules that cannot be read may well use it: the entity stays.
  if (fw_recebe_rule(&rules, &count, &last, &ok) != 0) return 1;
  int used = 0;
  for (int i = 0; i < count && used == 0; i++) {
    const Rule* r = &rules[i];
    // Disabled rules are not skipped, so an entity named only by one of them still counts as used.
    used = names_equal(r->pipe, name) || names_equal(r->counter_name, name) || check_rule_source_ents(r, name) ||
           check_rule_dest_ents(r, name) || check_rule_service_ents(r, name);
  }
  rec_release(&kRuleDoc, rules, count);
  return used;
}
