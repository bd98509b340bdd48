#include "runtime/sys/vkfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/crypto/md5.h"
#include "runtime/sys/vkowner.h"
#include "runtime/types/vkbyteorder.h"
#include "runtime/types/vktypes.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using CharBuf = std::unique_ptr<char, FreeDeleter>;

// Descriptor 0 means "none" to the close helpers, so a file must never be
// left on it (a daemon that closed its standard input would otherwise fail
// every save).
int off_fd0(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, void* data, size_t len) {
  for (;;) {
    ssize_t n = read(fd, data, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A fresh file at `path`: whatever lay there (a temporary file left by a
// crash, possibly with a wider mode, or a link) is removed first, and the
// exclusive creation refuses anything that appears meanwhile.
int create_fresh(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  return off_fd0(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// Writes the container on `fd` and closes it.  0 or -1.
int write_container(int fd, const void* buf, int len) {
  gzFile gz = gzdopen(fd, "wb9");
  if (gz == nullptr) {
    close(fd);
    return -1;
  }
  gzbuffer(gz, 64 * 1024);
  vku8 head[4];
  vk_store_le32(head, static_cast<vku32>(len));
  bool ok = gzwrite(gz, head, 4) == 4 && (len == 0 || gzwrite(gz, buf, static_cast<unsigned>(len)) == len);
  if (!ok) {
    gzclose(gz);
    return -1;
  }
  return safe_gzclose(gz, fd) == 0 ? 0 : -1;
}

// Reads up to `len` bytes; fewer only at the end of the stream or on error.
size_t gz_read_full(gzFile gz, void* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    int n = gzread(gz, static_cast<char*>(out) + got, static_cast<unsigned>(len - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads exactly `want` payload bytes.  The buffer grows with the data that
// actually arrives, so a forged length field cannot make us reserve gigabytes
// for a file of a few bytes.  0, -2 short, -4 no memory.
int read_payload(gzFile gz, size_t want, char** out) {
  size_t cap = want < 65536 ? want : 65536;
  CharBuf buf(static_cast<char*>(std::malloc(cap + 1)));
  if (!buf) return -4;
  size_t got = 0;
  while (got < want) {
    if (got == cap) {
      cap = cap * 2 < want ? cap * 2 : want;
      char* bigger = static_cast<char*>(std::realloc(buf.get(), cap + 1));
      if (bigger == nullptr) return -4;
      buf.release();
      buf.reset(bigger);
    }
    size_t n = gz_read_full(gz, buf.get() + got, cap - got);
    if (n == 0) return -2;
    got += n;
  }
  buf.get()[want] = '\0';
  *out = buf.release();
  return 0;
}

int set_properties(int fd, mode_t mode, const char* owner, const char* group) {
  if (fchmod(fd, mode != 0 ? (mode & 07777) : 0644) != 0) return -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  const bool has_owner = owner != nullptr && *owner != '\0';
  const bool has_group = group != nullptr && *group != '\0';
  if (has_owner && vk_lookup_uid(owner, &uid) != 0) return -1;
  if (has_group && vk_lookup_gid(group, &gid) != 0) return -1;
  if ((has_owner || has_group) && fchown(fd, uid, gid) != 0) return -1;
  return 0;
}

// The file's MD5 through the crypto library.  Kept behind this one function so
// it can move to the system's own MD5 without touching its callers.
bool md5_of_fd(int fd, unsigned char digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  unsigned char block[4096];
  for (;;) {
    ssize_t n = read_some(fd, block, sizeof block);
    if (n < 0) {
      MD5Final(digest, &ctx);  // wipes the context
      return false;
    }
    if (n == 0) break;
    MD5Update(&ctx, block, static_cast<vku32>(n));
  }
  MD5Final(digest, &ctx);
  return true;
}

// Copies the open source to the open target.  0, 3 read failure, 4 write.
int copy_fd(int in, int out) {
  char block[65536];
  for (;;) {
    ssize_t n = read_some(in, block, sizeof block);
    if (n < 0) return 3;
    if (n == 0) return 0;
    if (!write_all(out, block, static_cast<size_t>(n))) return 4;
  }
}

}  // namespace

int save_gz_file(const char* name, const char* temp, mode_t mode, const void* buf, int len) {
  if (name == nullptr || temp == nullptr || *name == '\0' || *temp == '\0') return -1;
  if (len < 0 || (len > 0 && buf == nullptr)) return -1;
  // Rewriting the target in place would lose it to a crash halfway.
  std::string tmpname;
  int fd;
  if (same_file(name, temp)) {
    char* made = nullptr;
    fd = vk_open_temp(name, &made);
    if (fd < 0) return -1;
    tmpname = made;
    std::free(made);
  } else {
    fd = create_fresh(temp);
    if (fd < 0) return -1;
    tmpname = temp;
  }
  // Exactly the caller's mode, whatever the umask.
  if (fchmod(fd, mode & 07777) != 0) {
    close(fd);
    unlink(tmpname.c_str());
    return -2;
  }
  if (write_container(fd, buf, len) != 0 || safe_rename(tmpname.c_str(), name) != 0) {
    unlink(tmpname.c_str());
    return -2;
  }
  return 0;
}

int load_gz_file(const char* name, char** buf, int* len) {
  if (buf != nullptr) *buf = nullptr;
  if (len != nullptr) *len = 0;
  if (name == nullptr || buf == nullptr || len == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = off_fd0(open(name, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  std::unique_ptr<gzFile_s, decltype(&gzclose)> gz(gzdopen(fd, "rb"), gzclose);
  if (!gz) {
    close(fd);
    return -4;
  }
  vku8 head[4];
  if (gz_read_full(gz.get(), head, 4) != 4) return -2;
  const vki32 n = static_cast<vki32>(vk_load_le32(head));
  if (n < 0) return -3;
  if (n == 0) return 0;
  int rc = read_payload(gz.get(), static_cast<size_t>(n), buf);
  if (rc == 0) *len = n;
  return rc;
}

int vk_open_temp(const char* fname, char** name) {
  if (name != nullptr) *name = nullptr;
  if (fname == nullptr || *fname == '\0' || name == nullptr) return -1;
  std::string t = std::strchr(fname, '/') != nullptr ? std::string(fname) : "./" + std::string(fname);
  t += "_XXXXXX";
  int fd = off_fd0(mkostemp(t.data(), O_CLOEXEC));
  if (fd < 0) return -1;
  *name = strdup(t.c_str());
  if (*name == nullptr) {
    close(fd);
    unlink(t.c_str());
    return -1;
  }
  return fd;
}

FILE* vk_fopen_temp(const char* fname, char** name) {
  int fd = vk_open_temp(fname, name);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    unlink(*name);
    std::free(*name);
    *name = nullptr;
  }
  return f;
}

int vk_save_file(const char* filename, const void* buffer, size_t buflen, mode_t mode, const char* owner,
                 const char* group) {
  // Any bytes are saved, binary records whose first byte is zero included.
  if (filename == nullptr || *filename == '\0' || (buflen != 0 && buffer == nullptr)) return 1;
  char* made = nullptr;
  int fd = vk_open_temp(filename, &made);
  if (fd < 0) return 1;
  CharBuf tmpname(made);
  bool ok = set_properties(fd, mode, owner, group) == 0 && write_all(fd, buffer, buflen);
  ok = (safe_close(fd) == 0) && ok;
  if (ok && safe_rename(tmpname.get(), filename) == 0) return 0;
  unlink(tmpname.get());
  return 1;
}

int vk_savef_file(const char* filename, mode_t mode, const char* owner, const char* group, const char* fmt, ...) {
  if (fmt == nullptr) return 1;
  size_t cap = 64;
  CharBuf text(static_cast<char*>(std::malloc(cap)));
  if (!text) return 1;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(text.get(), cap, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) >= cap) {
    cap = static_cast<size_t>(n) + 1;
    text.reset(static_cast<char*>(std::malloc(cap)));
    n = text ? vsnprintf(text.get(), cap, fmt, again) : -1;
  }
  va_end(again);
  va_end(ap);
  if (n < 0) return 1;
  return vk_save_file(filename, text.get(), static_cast<size_t>(n), mode, owner, group);
}

int read_all_file(const char* filename, char** buf, size_t* len) {
  if (filename == nullptr || buf == nullptr || len == nullptr) return -1;
  *buf = nullptr;
  *len = 0;
  struct stat st;
  if (stat(filename, &st) != 0) return -2;
  const size_t size = static_cast<size_t>(st.st_size);
  CharBuf data(static_cast<char*>(std::calloc(size + 1, 1)));
  if (!data) return -3;
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -4;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read_some(fd, data.get() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  *buf = data.release();
  *len = got + 1;
  return 0;
}

const char* vk_md5sum_file(const char* path) {
  thread_local char hex[33];
  if (path == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  unsigned char digest[16];
  const bool ok = md5_of_fd(fd, digest);
  close(fd);
  if (!ok) return nullptr;
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[32] = '\0';
  return hex;
}

int vk_copy_file(const char* source, const char* target) {
  if (source == nullptr) return 1;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  struct stat src;
  if (fstat(in, &src) != 0) {
    close(in);
    return 1;
  }
  const mode_t mode = src.st_mode & 0777;
  int out = target != nullptr ? off_fd0(open(target, O_WRONLY | O_CREAT | O_CLOEXEC, mode)) : -1;
  struct stat dst;
  if (out < 0 || fstat(out, &dst) != 0) {
    if (out >= 0) close(out);
    close(in);
    return 2;
  }
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {  // truncating would destroy the source
    close(out);
    close(in);
    return 0;
  }
  int rc = fchmod(out, mode) == 0 && ftruncate(out, 0) == 0 ? copy_fd(in, out) : 2;
  close(in);
  // A write that only fails when the data reaches the disk is still a failed copy.
  if (safe_close(out) != 0 && rc == 0) rc = 4;
  return rc;
}

int safe_fclose(FILE* f) {
  if (f == nullptr) return 1;
  bool ok = fflush(f) == 0;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok ? 0 : 1;
}

int safe_close(int fd) {
  if (fd <= 0) return 1;
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok ? 0 : 1;
}

int safe_gzclose(gzFile gz, int fd) {
  if (gz == nullptr || fd <= 0) return 1;
  bool ok = gzflush(gz, Z_FINISH) == Z_OK;
  ok = fsync(fd) == 0 && ok;
  ok = gzclose(gz) == Z_OK && ok;
  return ok ? 0 : 1;
}

int safe_rename(const char* oldpath, const char* newpath) {
  if (oldpath == nullptr || newpath == nullptr) return -1;
  if (rename(oldpath, newpath) != 0) return -1;
  return sync_parent_dir(newpath);
}

int sync_parent_dir(const char* path) {
  if (path == nullptr) return 1;
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok ? 0 : 1;
}
