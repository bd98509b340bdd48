// RADIUS group files and their bundle.  The bundle comes from the
// configuration daemon's peer, so it is walked through the checked cursor
// and refused whole before any file is written.
#include "store/profiles/clfwverify_radius.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"

namespace {

constexpr vku32 kMaxGroupId = 65535;

// Id 7 gives the file fwaaad_users_7 in the group directory, passed through vk_root_path.
std::string group_path(vku32 id) {
  return vk_root_path((std::string(kRadiusGroupDir) + "/" + kRadiusGroupPrefix + std::to_string(id)).c_str());
}

// The leading-dot test drops "." and ".." along with hidden files.
bool is_group_file(const char* name) { return name[0] != '.' && std::strstr(name, kRadiusGroupPrefix) != nullptr; }

// The first run of decimal digits of a name, or -1 when there is none or it
// is above the highest group id.
long group_id_of(const char* name) {
  // For "fwaaad_users_12" this stops at the "1"; the loop below then takes v through 1 to 12.
  const char* p = name;
  while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
  if (*p == '\0') return -1;
  long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Tested after each digit: v is at most 65535 before a step, so it stays below 655360 and
    // cannot overflow, however many digits follow.
    if (v > static_cast<long>(kMaxGroupId)) return -1;
  }
  return v;
}

// A file found by the directory scan. Its size at that moment fixes the room its record gets in
// the bundle.
struct GroupFile {
  std::string name;
  size_t size;
};

// Reads exactly `size` bytes of the file into `out`: 0, -4 not opened, -5
// not read whole or of another size now.
int read_exact(const std::string& path, char* out, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -4;
  struct stat st;
  // The buffer was laid out for the size seen in the scan, so a file that has grown or shrunk
  // since then is refused.
  int rc = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size ? 0 : -5;
  size_t got = 0;
  // A short read is continued from where it stopped; an error or an early end of file gives -5.
  while (rc == 0 && got < size) {
    const ssize_t n = read(fd, out + got, size - got);
    if (n <= 0) rc = -5;
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  close(fd);
  return rc;
}

}  // namespace

int clfwverify_radius_walk(const char* bundle, size_t len, bool check_first, int (*each)(const RadiusGroupRec&, void*),
                           void* arg) {
  // The first pass has no callback and only checks, so a malformed last record is found before the
  // first one is handed on.
  if (check_first) {
    const int rc = clfwverify_radius_walk(bundle, len, false, nullptr, nullptr);
    if (rc != 0) return rc;
  }
  // A null bundle counts as empty, whatever `len` says.
  VkCursor c(bundle, bundle != nullptr ? len : 0);
  while (c.left() > 0) {
    vku32 n_len = 0;
    vku32 n_id = 0;
    if (!c.get_u32(&n_len) || !c.get_u32(&n_id)) return -1;
    // The content pointer is taken before the skip moves the cursor on. A 3-byte list for group 7
    // is 00 00 00 03, 00 00 00 07 and the 3 bytes, 11 in all.
    RadiusGroupRec r{ntohl(n_id), reinterpret_cast<const char*>(c.data()), ntohl(n_len)};
    if (r.id > kMaxGroupId || !c.skip(r.len)) return -1;
    if (each != nullptr) {
      const int rc = each(r, arg);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Works in two passes: the scan collects names and sizes to learn the total, then one buffer is
// filled in the same order. The outputs are set only once every file has been read.
int fw_recebe_todos_grupos_radius(char** bundle, int* len) {
  if (bundle == nullptr || len == nullptr) return -1;
  *bundle = nullptr;
  *len = 0;
  const std::string dir = vk_root_path(kRadiusGroupDir);
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (d == nullptr) return -1;
  std::vector<GroupFile> files;
  size_t total = 0;
  while (const dirent* e = readdir(d.get())) {
    if (!is_group_file(e->d_name)) continue;
    struct stat st;
    if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({e->d_name, static_cast<size_t>(st.st_size)});
    total += 8 + static_cast<size_t>(st.st_size);
    // The length goes out as an int, so the total is held to that range while it is still being
    // added up.
    if (total > static_cast<size_t>(INT32_MAX)) return -2;
  }
  if (files.empty()) return 0;
  std::unique_ptr<char, decltype(&std::free)> out(static_cast<char*>(std::malloc(total)), std::free);
  if (out == nullptr) return -2;
  char* p = out.get();
  for (const GroupFile& f : files) {
    const long id = group_id_of(f.name.c_str());
    if (id < 0) return -3;
    // An empty file still gets its 8-byte header, with length 0.
    if (f.size > 0) {
      const int rc = read_exact(dir + "/" + f.name, p + 8, f.size);
      if (rc != 0) return rc;
    }
    const vku32 n_len = htonl(static_cast<vku32>(f.size));
    const vku32 n_id = htonl(static_cast<vku32>(id));
    std::memcpy(p, &n_len, 4);
    std::memcpy(p + 4, &n_id, 4);
    p += 8 + f.size;
  }
  *bundle = out.release();
  *len = static_cast<int>(total);
  return 0;
}

int fw_recebe_grupos_radius(char** buf, int* len, vku16 id) {
  if (buf == nullptr || len == nullptr) return -1;
  *buf = nullptr;
  *len = 0;
  char* content = nullptr;
  int size = 0;
  const int rc = fw_recebe_arquivo(group_path(id).c_str(), &content, &size);
  // A positive code from the reader becomes -1, so callers see failures as negative values only.
  if (rc != 0) return rc < 0 ? rc : -1;
  std::unique_ptr<char, decltype(&std::free)> hold(content, std::free);
  auto* out = static_cast<char*>(std::malloc(2 + static_cast<size_t>(size)));
  if (out == nullptr) return -10;
  const vku16 n_id = htons(id);
  std::memcpy(out, &n_id, 2);
  if (size > 0) std::memcpy(out + 2, content, static_cast<size_t>(size));
  *buf = out;
  *len = 2 + size;
  return 0;
}

int fw_grava_grupos_radius(const char* content, int len, vku16 id) {
  // Null content is accepted with length 0, which writes an empty file.
  if (len < 0 || (content == nullptr && len != 0)) return -1;
  return vk_save_file(group_path(id).c_str(), content, static_cast<size_t>(len), 0640, "root", "daemon") == 0 ? 0 : -1;
}

int fw_grava_todos_grupos_radius(const char* bundle, int len, int lockNum) {
  // Checked before the cast to size_t below, where a negative length would turn into a huge one.
  if (len < 0) return -1;
  auto write = [](const RadiusGroupRec& r, void*) {
    // Both casts keep the value: the walk has limited the id to 65535, and the content lies inside
    // a bundle whose length is an int. The -2 keeps a failed write apart from the walk's own -1.
    return fw_grava_grupos_radius(r.content, static_cast<int>(r.len), static_cast<vku16>(r.id)) == 0 ? 0 : -2;
  };
  const int rc = clfwverify_radius_walk(bundle, static_cast<size_t>(len), true, write, nullptr);
  if (rc != 0) return rc;
  // Reached only when every group was written, so a partial write is not recorded as a change.
  if (confl_conf_changed_ex(CONFL_RADIUS_GROUPS, static_cast<vku32>(lockNum), -1) != 0) return -3;
  return 0;
}
