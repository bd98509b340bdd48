// The pattern files that the matching daemons read: one file per
// search-pattern or certificate-name entity, one "<length>-<text>-<op>" line
// per pattern.  The length comes first so that a text may hold the dashes
// and line breaks of the format.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/entity/clfwentity.h"

namespace {

constexpr size_t kMaxPatFile = 16u << 20;

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

void free_patterns(ent_search_pat* p) {
  while (p != nullptr) {
    ent_search_pat* next = p->next;
    rec_free(p);
    p = next;
  }
}

void write_patterns(int dfd, const Entity& e, uid_t uid, gid_t gid) {
  const size_t name_len = strnlen(e.name, ENT_NAME_SIZE - 1);
  if (name_len == 0 || std::memchr(e.name, '/', name_len) != nullptr) return;
  const std::string file = std::string(e.name, name_len) + ".tab";
  int fd = openat(dfd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Not fatal: the file stays readable to all, and its daemons read it so.
  (void)!fchown(fd, uid, gid);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return;
  }
  for (const ent_search_pat* p = e.u.search_pat_list.patterns; p != nullptr; p = p->next)
    std::fprintf(f, "%lu-%s-%d\n", static_cast<unsigned long>(std::strlen(p->pattern)), p->pattern,
                 static_cast<int>(p->op));
  // On disk before the set is swapped in, so a power cut never shows the new
  // set with empty files.
  safe_fclose(f);
}

// A decimal number as the "%d" of the format reads it: blanks, an optional
// sign, digits.  False when none is there or it does not fit an int.
bool get_int(VkCursor* c, int* out) {
  vku8 ch = 0;
  while (c->peek(&ch) && std::isspace(ch)) c->skip(1);
  bool neg = false;
  if (c->peek(&ch) && (ch == '-' || ch == '+')) {
    neg = ch == '-';
    c->skip(1);
  }
  long long v = 0;
  int digits = 0;
  while (c->peek(&ch) && std::isdigit(ch)) {
    v = v * 10 + (ch - '0');
    if (v > INT_MAX) return false;
    c->skip(1);
    digits++;
  }
  if (digits == 0) return false;
  *out = static_cast<int>(neg ? -v : v);
  return true;
}

bool get_char(VkCursor* c, char want) {
  vku8 ch = 0;
  if (!c->peek(&ch) || ch != static_cast<vku8>(want)) return false;
  return c->skip(1);
}

}  // namespace

int fw_parse_pat_search(const char* data, size_t len, ent_search_pat** out) {
  *out = nullptr;
  VkCursor c(data, len);
  ent_search_pat** tail = out;
  for (;;) {
    int n = 0;
    if (!get_int(&c, &n) || n < 0 || !get_char(&c, '-') || static_cast<size_t>(n) > c.left()) break;
    const char* text = reinterpret_cast<const char*>(c.data());
    c.skip(static_cast<size_t>(n));
    // The text ends at its first zero byte, as every reader of it sees it.
    const size_t text_len = strnlen(text, static_cast<size_t>(n));
    auto* node = static_cast<ent_search_pat*>(rec_calloc(1, sizeof(ent_search_pat) + text_len + 1));
    if (node == nullptr) {
      free_patterns(*out);
      *out = nullptr;
      return -2;
    }
    std::memcpy(node->pattern, text, text_len);
    int op = 0;
    if (!get_char(&c, '-') || !get_int(&c, &op) || op < 0 || op >= ENT_PAT_N_OPS) op = 0;
    node->op = static_cast<ent_search_pat_op>(op);
    *tail = node;
    tail = &node->next;
    vku8 ch = 0;
    while (c.peek(&ch) && ch != '\n') c.skip(1);
    c.skip(1);
  }
  return 0;
}

int fw_save_entity_pat_search(const Entity* table, int count, int /*kernelOk*/) {
  // The new set is written in a directory of its own beside the old one and
  // swapped in whole, so a reader (or a save killed on the way) never leaves
  // the matching daemons with part of a set.
  const std::string dir = vk_root_path(kPatSearchDir);
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return 1;
  char* made = nullptr;
  int dfd = vk_open_temp_dir(dir.c_str(), 0777, &made);
  if (dfd < 0) return 1;
  std::unique_ptr<char, decltype(&std::free)> temp(made, std::free);
  fw_chown(temp.get(), "daemon", "daemon");
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  vk_lookup_uid("daemon", &uid);
  vk_lookup_gid("daemon", &gid);
  for (int i = 0; table != nullptr && i < count; i++) {
    const Entity& e = table[i];
    if (!entity_is_set(&e) && (e.type == ENT_SEARCH_PATTERNS || e.type == ENT_SSL_CERT_NAMES))
      write_patterns(dfd, e, uid, gid);
  }
  fsync(dfd);
  const int rc = vk_swap_dir(temp.get(), dir.c_str());
  // Unlocked, the set left at the temporary name (the new one when the swap
  // failed, else the old one) is removed by the next save.
  close(dfd);
  return rc == 0 ? 0 : 1;
}

int fw_recebe_entity_pat_search(Entity** table, int* count) {
  if (table == nullptr || count == nullptr) return -2;
  *table = nullptr;
  *count = 0;
  // Files are opened in the directory listed, so a set swapped in meanwhile
  // is not mixed with the one being read.
  const int dfd = open(vk_root_path(kPatSearchDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  const int listfd = fcntl(dfd, F_DUPFD_CLOEXEC, 3);
  DirPtr d(listfd >= 0 ? fdopendir(listfd) : nullptr);
  if (d == nullptr) {
    if (listfd >= 0) close(listfd);
    close(dfd);
    return -1;
  }
  struct FdClose {
    int fd;
    ~FdClose() { close(fd); }
  } hold{dfd};
  std::vector<std::string> files;
  while (dirent* de = readdir(d.get())) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) files.emplace_back(de->d_name);
  }
  std::sort(files.begin(), files.end());
  std::vector<Entity> ents;
  int rc = 0;
  for (const std::string& f : files) {
    // The entity's name is the file's less its last four characters.
    if (f.size() <= 4) continue;
    std::string bytes;
    if (vk_read_bounded_at(dfd, f, kMaxPatFile, &bytes) != 0) continue;
    Entity e{};
    e.type = ENT_SEARCH_PATTERNS;
    std::snprintf(e.name, sizeof e.name, "%.*s", static_cast<int>(std::min<size_t>(f.size() - 4, ENT_NAME_SIZE - 1)),
                  f.c_str());
    if (fw_parse_pat_search(bytes.data(), bytes.size(), &e.u.search_pat_list.patterns) != 0) {
      rc = -2;
      break;
    }
    if (e.u.search_pat_list.patterns == nullptr) continue;
    ents.push_back(e);
  }
  if (rc == 0 && !ents.empty()) {
    std::stable_sort(ents.begin(), ents.end(),
                     [](const Entity& a, const Entity& b) { return std::strncmp(a.name, b.name, ENT_NAME_SIZE) < 0; });
    *table = static_cast<Entity*>(rec_calloc(ents.size(), sizeof(Entity)));
    if (*table == nullptr) rc = -2;
  }
  if (rc != 0) {
    for (Entity& e : ents) free_patterns(e.u.search_pat_list.patterns);
    return rc;
  }
  if (!ents.empty()) std::memcpy(*table, ents.data(), ents.size() * sizeof(Entity));
  *count = static_cast<int>(ents.size());
  return 0;
}
