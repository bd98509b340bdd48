#include "runtime/sys/vkfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/crypto/md5.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vktempsave.h"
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

ssize_t read_some(int fd, void* data, size_t len) {
  for (;;) {
    ssize_t n = read(fd, data, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Temporary files of our saves are named ".<target's name>.vktmp.XXXXXX"
// beside the target: hidden from the readers that list the directory, and
// told apart from anything else there, so the ones a killed save left behind
// can be removed at the next save of the same file.
constexpr char kTempMark[] = ".vktmp.";
constexpr size_t kTempUnique = 6;

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_temp_of(const std::string& entry, const std::string& base) {
  const std::string prefix = "." + base + kTempMark;
  if (entry.size() != prefix.size() + kTempUnique || !entry.starts_with(prefix)) return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  return true;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes every entry of the open directory `fd` but subdirectories, never
// following a link.
void empty_dir_at(int fd) {
  int listfd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  DIR* dir = listfd >= 0 ? fdopendir(listfd) : nullptr;
  if (dir == nullptr) {
    if (listfd >= 0) close(listfd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string& n : names) unlinkat(fd, n.c_str(), 0);
}

// Removes `entry` of the directory `dirfd` when it is a regular file (with
// `dirs`, a directory of files) that no save holds.  A save holds the lock
// on its temporary file or directory from its creation until the rename, so
// one whose lock we get belongs to a save that ended without renaming it (or
// is the old set a directory swap left there).  The lock is taken on the
// entry itself (never through a link) and kept while it is removed.
void remove_if_stale(int dirfd, const char* entry, bool dirs) {
  struct stat before;
  if (fstatat(dirfd, entry, &before, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool is_dir = S_ISDIR(before.st_mode);
  if (is_dir ? !dirs : !S_ISREG(before.st_mode)) return;
  int fd = openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
  if (fd < 0) return;
  struct stat held, now;
  if (fstat(fd, &held) == 0 && (held.st_mode & S_IFMT) == (before.st_mode & S_IFMT) && same_inode(held, before) &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dirfd, entry, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(now, held)) {
    if (is_dir) empty_dir_at(fd);
    unlinkat(dirfd, entry, is_dir ? AT_REMOVEDIR : 0);
  }
  close(fd);
}

// Links being put in place are named "<target's name>.new.<pid>.<n>".
constexpr char kLinkMark[] = ".new.";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid in the name of one of `base`'s new links; 0 when `entry` is not one.
pid_t link_owner(const std::string& entry, const std::string& base) {
  const std::string prefix = base + kLinkMark;
  if (!entry.starts_with(prefix)) return 0;
  const std::string_view rest = std::string_view(entry).substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1)) || dot > 9)
    return 0;
  return static_cast<pid_t>(std::strtol(std::string(rest.substr(0, dot)).c_str(), nullptr, 10));
}

// A link of ours whose save was killed: its process is gone.  A link of this
// process is left alone (another thread may be making it), and so is one of
// a process that still runs, even one that took a dead saver's pid: it stays
// only until that process ends.
void remove_link_if_stale(int dirfd, const char* entry, pid_t owner) {
  struct stat st;
  if (owner <= 0 || owner == getpid() || fstatat(dirfd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return;
  if (kill(owner, 0) != 0 && errno == ESRCH) unlinkat(dirfd, entry, 0);
}

// Calls `fn` (directory descriptor, entry name) for every entry of the
// directory of `target`.  0, or 1 when the directory cannot be read.
template <typename Fn>
int each_entry_beside(const char* target, Fn fn) {
  if (target == nullptr || *target == '\0') return 1;
  const std::string path(target);
  int dirfd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return 1;
  int listfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
  DIR* dir = listfd >= 0 ? fdopendir(listfd) : nullptr;
  if (dir == nullptr) {
    if (listfd >= 0) close(listfd);
    close(dirfd);
    return 1;
  }
  while (const dirent* e = readdir(dir)) fn(dirfd, e->d_name);
  closedir(dir);
  close(dirfd);
  return 0;
}

// Six characters of the POSIX portable file-name set, from the kernel.
std::string unique_chars() {
  static const char kSet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[kTempUnique];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  std::string out(kTempUnique, 'x');
  for (size_t i = 0; i < kTempUnique; ++i) out[i] = kSet[raw[i] % (sizeof kSet - 1)];
  return out;
}

// Reads exactly `want` payload bytes.  The buffer grows with the data that
// actually arrives, so a forged length field cannot make us reserve gigabytes
// for a file of a few bytes.  0, -2 short or damaged, -4 no memory.
int read_payload(VkGzLoad* in, size_t want, char** out) {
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
    const long n = in->read(buf.get() + got, cap - got);
    if (n <= 0) return -2;
    got += static_cast<size_t>(n);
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
    if (!vk_write_all(out, block, static_cast<size_t>(n))) return 4;
  }
}

}  // namespace

// The content of a container file as the zlib reader gives it: the
// inflated gzip members, or the bytes as they are when the file does not
// start like gzip.  Unlike gzread, damage is never content: a member must end
// where zlib says it ends cleanly, its CRC and length checked.
class VkGzContent {
 public:
  explicit VkGzContent(int fd) : fd_(fd) {}
  ~VkGzContent() {
    if (live_) inflateEnd(&z_);
    close(fd_);
  }
  VkGzContent(const VkGzContent&) = delete;
  VkGzContent& operator=(const VkGzContent&) = delete;

  // Looks at the start of the file.  False on a read error or no memory.
  bool start() {
    if (!want_input(2)) return false;
    if (have_ < 2 || in_[0] != 0x1f || in_[1] != 0x8b) return true;  // not gzip: read as is
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return false;
    live_ = true;
    return true;
  }

  // Up to `len` bytes of content; fewer only at its end.  -1 when the file
  // cannot be read or its gzip data is damaged or cut.
  ssize_t read(void* out, size_t len) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = live_ ? inflate_some(static_cast<char*>(out) + done, len - done)
                        : copy_some(static_cast<char*>(out) + done, len - done);
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  // Runs the member being read to its end, so the content that was not asked
  // for is checked too.  True when it ends cleanly (always for a plain file).
  bool finish() {
    char scratch[8192];
    while (live_ && !member_end_) {
      ssize_t n = inflate_some(scratch, sizeof scratch);
      if (n < 0) return false;
    }
    return true;
  }

 private:
  // Keeps the unread input at the start of the buffer and reads until at
  // least `want` bytes are there or the file ends.  False on a read error.
  bool want_input(size_t want) {
    if (pos_ > 0) {
      std::memmove(in_, in_ + pos_, have_ - pos_);
      have_ -= pos_;
      pos_ = 0;
    }
    while (have_ < want && !eof_) {
      ssize_t n = read_some(fd_, in_ + have_, sizeof in_ - have_);
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      have_ += static_cast<size_t>(n);
    }
    return true;
  }

  ssize_t copy_some(char* out, size_t len) {
    if (pos_ == have_ && !want_input(1)) return -1;
    size_t n = std::min(len, have_ - pos_);
    std::memcpy(out, in_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Inflates into `out`; 0 at the end of the content.
  ssize_t inflate_some(char* out, size_t len) {
    if (member_end_) {
      // As gzread does: another member continues the content; anything
      // else after a member is ignored.
      if (!want_input(2)) return -1;
      if (have_ - pos_ < 2 || in_[pos_] != 0x1f || in_[pos_ + 1] != 0x8b) return 0;
      if (inflateReset(&z_) != Z_OK) return -1;
      member_end_ = false;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    while (z_.avail_out > 0) {
      if (pos_ == have_) {
        if (!want_input(1)) return -1;
        if (have_ == 0) return -1;  // the file ends inside a member
      }
      z_.next_in = in_ + pos_;
      z_.avail_in = static_cast<uInt>(have_ - pos_);
      int rc = inflate(&z_, Z_NO_FLUSH);
      pos_ = have_ - z_.avail_in;
      if (rc == Z_STREAM_END) {
        member_end_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
    }
    return static_cast<ssize_t>(reinterpret_cast<char*>(z_.next_out) - out);
  }

  int fd_;
  z_stream z_{};
  bool live_ = false;        // gzip: the inflater runs
  bool member_end_ = false;  // the last member read has ended cleanly
  bool eof_ = false;
  unsigned char in_[16384];
  size_t have_ = 0, pos_ = 0;
};

int save_gz_file(const char* name, const char* temp, mode_t mode, const void* buf, int len) {
  if (len > 0 && buf == nullptr) return -1;
  VkGzSave save;
  if (int rc = save.open(name, temp, mode, len); rc != 0) return rc;
  if (len > 0 && save.write(buf, static_cast<size_t>(len)) != 0) return -2;
  return save.commit();
}

int load_gz_file(const char* name, char** buf, int* len) {
  if (buf != nullptr) *buf = nullptr;
  if (len != nullptr) *len = 0;
  if (name == nullptr || buf == nullptr || len == nullptr) {
    errno = EINVAL;
    return -1;
  }
  VkGzLoad in;
  if (int rc = in.open(name); rc != 0) return rc;
  const int n = in.length();
  char* payload = nullptr;
  if (n > 0) {
    if (int rc = read_payload(&in, static_cast<size_t>(n), &payload); rc != 0) return rc;
  }
  CharBuf owned(payload);
  // Content after the declared length is ignored, but the member it lies in
  // must still end cleanly: that is where its CRC and length are checked.
  if (in.finish() != 0) return -2;
  *buf = owned.release();
  *len = n;
  return 0;
}

VkGzSave::~VkGzSave() { drop(); }

void VkGzSave::drop() {
  if (gz_ != nullptr) gzclose(gz_);  // closes fd_ too
  gz_ = nullptr;
  fd_ = -1;
  delete save_;  // removes a temporary file not renamed
  save_ = nullptr;
  failed_ = true;
}

int VkGzSave::open(const char* name, const char* temp, mode_t mode, int len) {
  drop();
  if (name == nullptr || temp == nullptr || *name == '\0' || *temp == '\0' || len < 0) return -1;
  save_ = new (std::nothrow) VkTempSave;
  if (save_ == nullptr) return -1;
  fd_ = vk_tempsave_open(save_, name, temp, mode & 07777);
  if (fd_ < 0) {
    drop();
    return -1;
  }
  gz_ = gzdopen(fd_, "wb9");
  if (gz_ == nullptr) {
    close(fd_);
    drop();
    return -2;
  }
  gzbuffer(gz_, 64 * 1024);
  failed_ = false;
  left_ = static_cast<size_t>(len);
  vku8 head[4];
  vk_store_le32(head, static_cast<vku32>(len));
  if (gzwrite(gz_, head, 4) != 4) {
    drop();
    return -2;
  }
  return 0;
}

int VkGzSave::write(const void* data, size_t n) {
  if (failed_ || gz_ == nullptr || n > left_ || (n > 0 && data == nullptr)) {
    drop();
    return -2;
  }
  const char* p = static_cast<const char*>(data);
  left_ -= n;
  while (n > 0) {
    const unsigned piece = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
    if (gzwrite(gz_, p, piece) != static_cast<int>(piece)) {
      drop();
      return -2;
    }
    p += piece;
    n -= piece;
  }
  return 0;
}

int VkGzSave::commit() {
  if (failed_ || gz_ == nullptr || left_ != 0) {
    drop();
    return -2;
  }
  gzFile gz = gz_;
  gz_ = nullptr;  // closed below whatever happens
  if (safe_gzclose(gz, fd_) != 0 || vk_tempsave_commit(save_) != 0) {
    drop();
    return -2;
  }
  fd_ = -1;
  delete save_;
  save_ = nullptr;
  failed_ = true;  // done: a second commit fails
  return 0;
}

VkGzLoad::~VkGzLoad() { delete in_; }

int VkGzLoad::open(const char* name) {
  delete in_;
  in_ = nullptr;
  len_ = 0;
  left_ = 0;
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = off_fd0(::open(name, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  in_ = new (std::nothrow) VkGzContent(fd);
  if (in_ == nullptr) {
    close(fd);
    return -4;
  }
  if (!in_->start()) return -2;
  vku8 head[4];
  if (in_->read(head, 4) != 4) return -2;
  const vki32 n = static_cast<vki32>(vk_load_le32(head));
  if (n < 0) return -3;
  len_ = n;
  left_ = static_cast<size_t>(n);
  return 0;
}

long VkGzLoad::read(void* out, size_t n) {
  if (in_ == nullptr) return -2;
  n = std::min(n, left_);
  if (n == 0) return 0;
  const ssize_t got = in_->read(out, n);
  if (got <= 0) return -2;  // the length promised more
  left_ -= static_cast<size_t>(got);
  return static_cast<long>(got);
}

int VkGzLoad::finish() { return in_ != nullptr && in_->finish() ? 0 : -2; }

namespace {

// The temporary files of `target` that no save holds, and with `dirs` its
// temporary directories.  0, or 1 when the directory cannot be read.
int remove_stale(const char* target, bool dirs) {
  const std::string base = target != nullptr ? base_of(target) : "";
  return each_entry_beside(target, [&](int dirfd, const char* entry) {
    if (is_temp_of(entry, base)) remove_if_stale(dirfd, entry, dirs);
  });
}

}  // namespace

int vk_remove_stale_temps(const char* target) { return remove_stale(target, false); }

namespace {

// A new temporary entry beside `target`, made by `create` (its descriptor, or
// -1 with errno) and locked; `undo` removes it again.  The stale temporaries
// of `target` (with `dirs`, its directories too) are tidied first, so that
// however often saves are killed, at most the one being made is left behind.
template <typename Create, typename Undo>
int make_locked_temp(const char* target, bool dirs, char** name, Create create, Undo undo) {
  if (name != nullptr) *name = nullptr;
  if (target == nullptr || *target == '\0' || name == nullptr) return -1;
  const std::string path(target);
  const std::string base = base_of(path);
  if (base.empty()) return -1;
  const std::string stem = dir_of(path) + "/." + base + kTempMark;
  remove_stale(target, dirs);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string unique = unique_chars();
    if (unique.empty()) return -1;
    const std::string t = stem + unique;
    const int fd = create(t);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Held from here to the end of the save.  A cleanup of another save may
    // have caught the entry between its creation and this lock: it holds the
    // lock while it removes the entry, so we either fail to get the lock or
    // find the entry without a name, and start again with a new one.  (Where
    // the file system has no such locks, the entry is used unlocked.)
    struct stat st;
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (busy || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      continue;
    }
    *name = strdup(t.c_str());
    if (*name == nullptr) {
      close(fd);
      undo(t);
      return -1;
    }
    return fd;
  }
  return -1;
}

}  // namespace

int vk_open_temp_mode(const char* fname, mode_t mode, char** name) {
  return make_locked_temp(
      fname, false, name,
      [mode](const std::string& t) {
        return off_fd0(open(t.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      },
      [](const std::string& t) { unlink(t.c_str()); });
}

int vk_open_temp(const char* fname, char** name) { return vk_open_temp_mode(fname, 0600, name); }

int vk_open_temp_dir(const char* target, mode_t mode, char** name) {
  return make_locked_temp(
      target, true, name,
      [mode](const std::string& t) {
        // mkdir's EEXIST asks for another name; a failed open of the new
        // directory ends the attempt.
        if (mkdir(t.c_str(), mode) != 0) return -1;
        return off_fd0(open(t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      },
      [](const std::string& t) { rmdir(t.c_str()); });
}

int vk_swap_dir(const char* temp, const char* target) {
  if (temp == nullptr || target == nullptr || *temp == '\0' || *target == '\0') return 1;
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_EXCHANGE) == 0) return sync_parent_dir(target);
  if (errno == ENOENT) return safe_rename(temp, target) == 0 ? 0 : 1;
  if (errno != EINVAL) return 1;
  // A file system without the exchange: the old set is moved aside first,
  // so the target is missing (never mixed) for the moment between.
  const std::string unique = unique_chars();
  if (unique.empty()) return 1;
  const std::string aside = dir_of(target) + "/." + base_of(target) + kTempMark + unique;
  if (rename(target, aside.c_str()) != 0) return 1;
  if (rename(temp, target) != 0) {
    rename(aside.c_str(), target);
    return 1;
  }
  return sync_parent_dir(target);
}

int vk_remove_stale_links(const char* target) {
  const std::string base = target != nullptr ? base_of(target) : "";
  return each_entry_beside(
      target, [&](int dirfd, const char* entry) { remove_link_if_stale(dirfd, entry, link_owner(entry, base)); });
}

int vk_save_link(const char* link, const char* to) {
  if (link == nullptr || to == nullptr || *link == '\0' || *to == '\0') return -1;
  static std::atomic<unsigned> seq{0};
  vk_remove_stale_links(link);
  const std::string temp =
      std::string(link) + kLinkMark + std::to_string(getpid()) + "." + std::to_string(seq.fetch_add(1));
  unlink(temp.c_str());
  if (symlink(to, temp.c_str()) != 0) return -1;
  if (rename(temp.c_str(), link) != 0) {
    unlink(temp.c_str());
    return -2;
  }
  sync_parent_dir(link);
  return 0;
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
  VkTempSave save;
  int fd = vk_tempsave_open(&save, filename, nullptr, 0600);
  if (fd < 0) return 1;
  bool ok = set_properties(fd, mode, owner, group) == 0 && vk_write_all(fd, buffer, buflen);
  ok = (safe_close(fd) == 0) && ok;
  return ok && vk_tempsave_commit(&save) == 0 ? 0 : 1;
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
  if (S_ISDIR(st.st_mode)) return -4;  // opens, but reads nothing of a file
  const size_t size = static_cast<size_t>(st.st_size);
  CharBuf data(static_cast<char*>(std::calloc(size + 1, 1)));
  if (!data) return -3;
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -4;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read_some(fd, data.get() + got, size - got);
    if (n < 0) {  // a directory, an I/O error: what came before is not the file
      close(fd);
      return -4;
    }
    if (n == 0) break;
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

bool vk_write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
