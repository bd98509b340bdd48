#include "runtime/sys/vkdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Takes over `fd` (closed on failure too).
DirPtr dir_from_fd(int fd) {
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return DirPtr(d);
}

// A child directory of `parent`, never through a symbolic link: the entry may
// have been swapped for one since it was listed.
int open_child_dir(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether a listed entry is a directory itself (a link to one is not).
bool entry_is_dir(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Depth-first traversal over directory descriptors, shared by the walk and the
// removal.  `path` is the walked directory's path ending in "/".
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual void file(int dirfd, const char* name, const std::string& path) = 0;
  virtual void before_dir(const char* name, const std::string& path) = 0;
  virtual void after_dir(int dirfd, const char* name, const std::string& path) = 0;
};

// 0 completed; 1 a directory of the tree could not be opened.
int walk_fd(int fd, std::string& path, TreeVisitor& v) {
  DirPtr dir = dir_from_fd(fd);
  if (!dir) return 1;
  while (const dirent* e = ::readdir(dir.get())) {
    if (is_dot(e->d_name)) continue;
    if (!entry_is_dir(dir.get(), e)) {
      v.file(::dirfd(dir.get()), e->d_name, path);
      continue;
    }
    v.before_dir(e->d_name, path);
    const size_t keep = path.size();
    path.append(e->d_name).push_back('/');
    int sub = path.size() <= kVkDirMaxPath ? open_child_dir(::dirfd(dir.get()), e->d_name) : -1;
    int rc = walk_fd(sub, path, v);
    path.resize(keep);
    if (rc != 0) return 1;
    v.after_dir(::dirfd(dir.get()), e->d_name, path);
  }
  return 0;
}

class CallbackVisitor : public TreeVisitor {
 public:
  CallbackVisitor(work_file f, work_dir_before_open bo, work_dir_after_close ac, void* data)
      : f_(f), bo_(bo), ac_(ac), data_(data) {}
  void file(int, const char* name, const std::string& path) override {
    if (f_ != nullptr) f_(name, path.c_str(), data_);
  }
  void before_dir(const char* name, const std::string& path) override {
    if (bo_ != nullptr) bo_(name, path.c_str(), data_);
  }
  void after_dir(int, const char* name, const std::string& path) override {
    if (ac_ != nullptr) ac_(name, path.c_str(), data_);
  }

 private:
  work_file f_;
  work_dir_before_open bo_;
  work_dir_after_close ac_;
  void* data_;
};

// Single entries that cannot be removed are left; the removal goes on.
class RemoveVisitor : public TreeVisitor {
 public:
  void file(int dirfd, const char* name, const std::string&) override { ::unlinkat(dirfd, name, 0); }
  void before_dir(const char*, const std::string&) override {}
  void after_dir(int dirfd, const char* name, const std::string&) override { ::unlinkat(dirfd, name, AT_REMOVEDIR); }
};

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Calls `fn` with each non-empty component of `path`; stops when it answers
// false.
template <typename Fn>
bool for_each_component(std::string_view path, Fn fn) {
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i && !fn(path.substr(i, end - i), end)) return false;
    i = end + 1;
  }
  return true;
}

// Finds `name` in the listing of `dir` and opens it as the next directory;
// -1 when it is absent, not a directory or cannot be opened.
int descend_listed(int dir_fd, const std::string& name) {
  DirPtr dir = dir_from_fd(::dup(dir_fd));
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir.get()))
    if (name == e->d_name) return entry_is_dir(dir.get(), e) ? open_child_dir(dir_fd, e->d_name) : -1;
  return -1;
}

std::string with_trailing_slash(const char* path) {
  std::string p(path);
  if (p.back() != '/') p.push_back('/');
  return p;
}

}  // namespace

int vkCheckPath(const char* path, int cleanMode) {
  if (path == nullptr || path[0] != '/') return 0;
  size_t len = std::strlen(path);
  if (len > kVkDirMaxPath) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (path[i] == '/') {
      if (path[i - 1] == '/' && i != 1) return 0;
    } else if (cleanMode != 0 && !is_alnum_ascii(path[i])) {
      return 0;
    }
  }
  return 1;
}

int vkPathExists(const char* path) {
  if (vkCheckPath(path, 0) == 0) return 0;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool found = for_each_component(path, [&fd](std::string_view comp, size_t) {
    int next = descend_listed(fd, std::string(comp));
    ::close(fd);
    fd = next;
    return fd >= 0;
  });
  if (fd >= 0) ::close(fd);
  return found ? 1 : 0;
}

int vkCreatePath(const char* path) {
  if (vkCheckPath(path, 0) == 0) return 0;
  if (vkPathExists(path) == 1) return 1;
  std::string_view full(path);
  bool made = for_each_component(full, [full](std::string_view, size_t end) {
    std::string prefix(full.substr(0, end));
    if (vkPathExists(prefix.c_str()) == 1) return true;
    if (::mkdir(prefix.c_str(), 0777) == 0) return true;
    // A link to a directory already there counts as the directory; a file
    // there does not.
    struct stat st;
    return errno == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  return made ? 1 : 0;
}

char getDirectorySeparator() { return '/'; }

int vkIsRelativePath(const char* path) {
  if (path == nullptr) return -1;
  return path[0] == '/' ? 0 : 1;
}

int removePathRecursive(const char* path) {
  if (path == nullptr || path[0] == '\0' || std::strlen(path) > kVkDirMaxPath) return 1;
  std::string top(path);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  // Never the root itself, and never through a link named as the tree: both
  // would reach far beyond what the caller meant to remove.
  if (top == "/") return 1;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string walked = with_trailing_slash(path);
  RemoveVisitor remover;
  if (walk_fd(fd, walked, remover) != 0) return 1;
  ::rmdir(top.c_str());
  return 0;
}

int vkPercorrePathWorkingFiles(const char* path, work_file f_work_file, work_dir_before_open f_work_dir_bo,
                               work_dir_after_close f_work_dir_ac, void* data) {
  if (path == nullptr || path[0] == '\0') return 1;
  std::string walked = with_trailing_slash(path);
  if (walked.size() > kVkDirMaxPath) return 1;
  CallbackVisitor visitor(f_work_file, f_work_dir_bo, f_work_dir_ac, data);
  return walk_fd(::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), walked, visitor);
}
