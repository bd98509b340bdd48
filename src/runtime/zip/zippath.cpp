/*
 * Opens archive files for minizip, judges member names and walks from a base directory to a
 * target. vkzip_split works on text alone; vkzip_open_parent follows its result through the file
 * system and leaves an open directory and a name in a VkZipTarget, so callers can act relative to
 * that descriptor instead of resolving the path again. The target owns the descriptor and closes
 * it.
 */
#include "runtime/zip/zippath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

voidpf ZCALLBACK open_private(voidpf, const void* filename, int mode) {
  if (filename == nullptr) return nullptr;
  int flags;
  const char* fmode;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    flags = O_RDONLY;
    fmode = "rb";
  } else if ((mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0) {
    flags = O_RDWR;
    fmode = "r+b";
  } else if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
    fmode = "wb";
  } else {
    return nullptr;
  }
  // The mode 0600 applies only to a file that this call creates, which is why an existing one is
  // checked and changed below.
  int fd = open(static_cast<const char*>(filename), flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // An archive that is written is never left readable by others, also when
  // it existed before with such bits.
  if (flags != O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRWXO) != 0 &&
      fchmod(fd, st.st_mode & 07770) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, fmode);
  // fdopen takes over the descriptor only when it succeeds.
  if (f == nullptr) close(fd);
  return f;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

void vkzip_file_functions(zlib_filefunc64_def* def) {
  fill_fopen64_filefunc(def);
  // Only the opening is replaced. The stdio functions filled in above still do the rest, so
  // open_private must return a FILE*.
  def->zopen64_file = open_private;
}

bool vkzip_name_refused(const char* name) {
  if (name == nullptr || is_sep(name[0])) return true;
  for (const char* p = name; *p != '\0';) {
    const char* end = p;
    while (*end != '\0' && !is_sep(*end)) ++end;
    // The whole component must be "..": "a/../b" is refused, while "a..b" is one component of four
    // characters and passes.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = *end != '\0' ? end + 1 : end;
  }
  return false;
}

const char* vkzip_last_component(const char* name) {
  const char* last = name;
  for (const char* p = name; *p != '\0'; ++p)
    if (is_sep(*p)) last = p + 1;
  return last;
}

VkZipTarget::~VkZipTarget() {
  if (parent_fd >= 0) close(parent_fd);
}

VkZipPath vkzip_split(const char* base, const std::string& rel) {
  std::string b = base != nullptr ? base : "";
  size_t slash = b.rfind('/');
  VkZipPath out;
  // Base "/opt/app/x" with rel "y/./z/f" gives the anchor "/opt/app/", the directories "xy" and
  // "z", and the last component "f".
  out.anchor = slash == std::string::npos ? "./" : b.substr(0, slash + 1);
  std::string rest = (slash == std::string::npos ? b : b.substr(slash + 1)) + rel;
  size_t pos = 0;
  for (size_t next; (next = rest.find('/', pos)) != std::string::npos; pos = next + 1) {
    std::string comp = rest.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") out.dirs.push_back(std::move(comp));
  }
  out.last = rest.substr(pos);
  return out;
}

int vkzip_open_parent(const char* base, const std::string& rel, bool create, VkZipTarget* t,
                      std::vector<std::string>* created) {
  VkZipPath path = vkzip_split(base, rel);
  int fd = open(path.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string below;
  for (const std::string& comp : path.dirs) {
    below += below.empty() ? comp : "/" + comp;
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int sub = openat(fd, comp.c_str(), kDirFlags);
    if (sub < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, comp.c_str(), 0775) == 0) {
        // Only a directory made by this call is recorded. With EEXIST someone else made it in the
        // meantime, so it is used but must not be removed later as ours.
        if (created != nullptr) created->push_back(below);
      } else if (errno != EEXIST) {
        close(fd);
        return -1;
      }
      sub = openat(fd, comp.c_str(), kDirFlags);
    }
    close(fd);
    if (sub < 0) return -1;
    fd = sub;
  }
  // The target changes only after the whole walk succeeded; a reused one gives up its former
  // descriptor here.
  if (t->parent_fd >= 0) close(t->parent_fd);
  t->parent_fd = fd;
  t->last = std::move(path.last);
  return 0;
}
