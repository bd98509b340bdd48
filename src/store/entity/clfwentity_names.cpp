// Name lists (names each ended by a zero byte, closed by an empty name), the
// expansion of groups in them, and whole files: any file, and entity tables
// of the older binary form.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/entity/clfwentity.h"

namespace {

// Moves name lists between streams, memory and an entity table, and turns a binary file into a
// table. Expansion looks names up in the caller's table and gathers the result in a NameOut, whose
// buffer is handed over only on success. The table loader reads the file whole and passes the
// bytes to the parser, which rebuilds the pointers of the entities. Results go out through
// pointers that are cleared first, so a failure leaves the caller nothing to free.
constexpr size_t kExpandBlock = 64 * ENT_NAME_SIZE;  // the output grows by 64 names
constexpr size_t kMaxNameList = 16u << 20;
// Both file readers share this bound; it also keeps the size within an int.
constexpr size_t kMaxFileBytes = 256u << 20;

// A growing output buffer of names.
struct NameOut {
  char* buf = nullptr;
  size_t len = 0;
  size_t cap = 0;

  ~NameOut() { std::free(buf); }
  bool put(const char* s, size_t n) {
    if (len + n > cap) {
      size_t want = cap;
      while (len + n > want) want += kExpandBlock;
      // On failure the old block is still held in buf, and the destructor frees it.
      char* grown = static_cast<char*>(std::realloc(buf, want));
      if (grown == nullptr) return false;
      buf = grown;
      cap = want;
    }
    std::memcpy(buf + len, s, n);
    len += n;
    return true;
  }
  // A longer name is cut to ENT_NAME_SIZE - 1 bytes, and the second put adds its zero byte.
  bool name(const char* s) { return put(s, strnlen(s, ENT_NAME_SIZE - 1)) && put("", 1); }
};

bool is_group(const Entity* e) { return e->type == ENT_GROUP || e->type == ENT_GROUP_2; }

}  // namespace

// Returns -2 for an unknown name, -3 for an unknown group member, and -4 for a member that is
// neither host nor network, so groups expand one level only. Repeated names are kept.
int fw_expande_ents(const char* names, char** out, const Entity* table, int count) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (names == nullptr) return 0;
  NameOut o;
  for (const char* n = names; *n != '\0'; n += std::strlen(n) + 1) {
    const Entity* e = fw_procura_entity_bin(table, count, n);
    if (e == nullptr) return -2;
    if (!is_group(e)) {
      if (!o.name(n)) return -1;
      continue;
    }
    for (int i = 0; i < e->u.set.set_size && e->u.set.set_name != nullptr; i++) {
      char member[ENT_NAME_SIZE] = {};
      std::memcpy(member, fw_ent_member_name(e, i), ENT_NAME_SIZE - 1);
      const Entity* m = fw_procura_entity_bin(table, count, member);
      if (m == nullptr) return -3;
      if (m->type != ENT_HOST && m->type != ENT_NETWORK) return -4;
      if (!o.name(member)) return -1;
    }
  }
  // Two zero bytes, so that even an empty result ends with the pair fw_le_ents looks for.
  if (!o.put("\0", 2)) return -1;
  *out = o.buf;
  // The caller now owns the buffer; without this the destructor would free it.
  o.buf = nullptr;
  return 0;
}

int fw_grava_ents(const char* names, FILE* f) {
  if (f == nullptr) return -1;
  // An empty list takes two zero bytes, since fw_le_ents would read on past a single one.
  if (names == nullptr || names[0] == '\0') return std::fwrite("\0", 1, 2, f) == 2 ? 0 : -3;
  const char* n = names;
  for (; *n != '\0'; n += std::strlen(n) + 1)
    if (std::fwrite(n, 1, std::strlen(n) + 1, f) != std::strlen(n) + 1) return -1;
  return std::fputc('\0', f) == EOF ? -3 : 0;
}

int fw_le_ents(char** names, FILE* f) {
  if (names == nullptr) return -1;
  *names = nullptr;
  if (f == nullptr) return -2;
  std::string got;
  int prev = -1;
  for (;;) {
    const int c = std::fgetc(f);
    if (c == EOF || got.size() >= kMaxNameList) return -2;
    got.push_back(static_cast<char>(c));
    // The list ends at two zero bytes in a row: "a", 0, 0 stops at the third byte. As prev starts
    // at -1, a leading zero does not end it alone.
    if (c == 0 && prev == 0) break;
    prev = c;
  }
  char* buf = static_cast<char*>(std::malloc(got.size()));
  if (buf == nullptr) return -1;
  std::memcpy(buf, got.data(), got.size());
  *names = buf;
  return 0;
}

int fw_recebe_arquivo(const char* path, char** buf, int* size) {
  if (buf == nullptr || size == nullptr) return -1;
  *buf = nullptr;
  *size = 0;
  if (path == nullptr) return -1;
  std::string bytes;
  const int rc = vk_read_bounded(path, kMaxFileBytes, &bytes);
  // A missing file counts as an empty one: success, with a null buffer and size 0.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return -1;
  if (bytes.empty()) return 0;
  // The extra zero byte is not counted in the size: a file of 5 bytes gets 6 allocated and reports
  // 5.
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return -2;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  *buf = out;
  *size = static_cast<int>(bytes.size());
  return 0;
}

int fw_parse_entidade_generica(const void* data, size_t len, Entity** table, int* count) {
  *table = nullptr;
  *count = 0;
  VkCursor c(data, len);
  vki32 n = 0;
  // Dividing the bytes left bounds the count before anything is allocated, and cannot overflow as
  // a product could.
  if (!c.get_i32(&n) || n < 0 || static_cast<size_t>(n) > c.left() / sizeof(Entity)) return 1;
  if (n == 0) return 0;
  auto* ents = static_cast<Entity*>(rec_calloc(static_cast<size_t>(n), sizeof(Entity)));
  if (ents == nullptr) return 2;
  int done = 0;
  int rc = 0;
  // done counts the entities that cleanup must release. A short read breaks out before the
  // increment, leaving that entity out; later failures use continue, so theirs is counted.
  for (; done < n && rc == 0; done++) {
    Entity* e = &ents[done];
    // The count was checked against the bytes, but member names take some.
    if (!c.get_bytes(e, sizeof *e)) {
      rc = 1;
      break;
    }
    e->name[ENT_NAME_SIZE - 1] = '\0';
    // Pointers in a file image mean nothing here.  The older form knows no
    // members by id: groups bring their member names behind them.
    // The flag goes first: it decides which pointer the detach clears.
    e->flags &= static_cast<vku8>(~ENT_FLAG_MEMBER_IDS);
    fw_ent_detach(e);
    if (e->type != ENT_GROUP && e->type != ENT_GROUP_2) continue;
    const size_t bytes = static_cast<size_t>(e->u.set.set_size) * ENT_SET_NAME_SIZE;
    if (bytes == 0) continue;
    if (bytes > c.left()) {
      // With no names loaded the size must be zero too, or cleanup would see members that are not
      // there.
      e->u.set.set_size = 0;
      rc = 1;
      continue;
    }
    e->u.set.set_name = static_cast<char*>(rec_alloc(bytes));
    if (e->u.set.set_name == nullptr) {
      e->u.set.set_size = 0;
      rc = 2;
      continue;
    }
    c.get_bytes(e->u.set.set_name, bytes);
    // Ends each fixed-size slot with a zero byte, whatever the file held: member 1 ends at 2 *
    // ENT_SET_NAME_SIZE - 1.
    for (int i = 0; i < e->u.set.set_size; i++) e->u.set.set_name[(i + 1) * ENT_SET_NAME_SIZE - 1] = '\0';
  }
  if (rc != 0) {
    libera_entidade(&ents, &done);
    return rc;
  }
  *table = ents;
  *count = n;
  return 0;
}

int fw_carrega_entidade_generica(const char* path, Entity** table, int* count) {
  if (table == nullptr || count == nullptr) return 1;
  *table = nullptr;
  *count = 0;
  std::string bytes;
  const int rc = vk_read_bounded(path != nullptr ? path : "", kMaxFileBytes, &bytes);
  // No file means an empty table and success; other read failures return 1.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return 1;
  return fw_parse_entidade_generica(bytes.data(), bytes.size(), table, count);
}
