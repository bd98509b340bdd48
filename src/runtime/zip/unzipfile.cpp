// Extracting archives: UnZipFile, unzipFileWrapper and unzip_to_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/zip/vkzip.h"
#include "runtime/zip/zippath.h"

namespace {

// A member's date, read as local time; the system decides daylight saving.
time_t member_time(const tm_unz& date) {
  struct tm t {};
  t.tm_sec = static_cast<int>(date.tm_sec);
  t.tm_min = static_cast<int>(date.tm_min);
  t.tm_hour = static_cast<int>(date.tm_hour);
  t.tm_mday = static_cast<int>(date.tm_mday);
  t.tm_mon = static_cast<int>(date.tm_mon);
  t.tm_year = date.tm_year > 1900 ? static_cast<int>(date.tm_year) - 1900 : static_cast<int>(date.tm_year);
  t.tm_isdst = -1;
  return mktime(&t);
}

void set_times(struct timespec ts[2], const tm_unz& date) {
  ts[0].tv_sec = member_time(date);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct UnzCloser {
  void operator()(void* uf) const { unzClose(uf); }
};

// Creates the target file in the directory reached safely: never through a
// link (O_NOFOLLOW), never blocking on a FIFO, and only a regular file,
// truncated and without bits for others.  The descriptor or -1.
int create_target(const VkZipTarget& t) {
  int fd = openat(t.parent_fd, t.last.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 &&
            ((st.st_mode & S_IRWXO) == 0 || fchmod(fd, st.st_mode & 07770) == 0);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the open current member to `fd`: 0, -4 read error or bad checksum,
// -5 write error.  The member is closed on every path.
int copy_member(unzFile uf, int fd, char* buf, int size) {
  int rc = 0;
  for (;;) {
    int n = unzReadCurrentFile(uf, buf, static_cast<unsigned>(size));
    if (n < 0) rc = -4;
    if (n <= 0) break;
    if (!write_all(fd, buf, static_cast<size_t>(n))) {
      rc = -5;
      break;
    }
  }
  if (unzCloseCurrentFile(uf) != UNZ_OK && rc == 0) rc = -4;
  return rc;
}

}  // namespace

UnZipFile::UnZipFile(const char* path, bool* ok) {
  if (path != nullptr) {
    zlib_filefunc64_def ff;
    vkzip_file_functions(&ff);
    m_uf = unzOpen2_64(path, &ff);
    m_buf.reset(new (std::nothrow) char[VKZIP_READ_BUF]);
    m_ok = m_uf != nullptr && unzGetGlobalInfo64(m_uf, &m_gi) == UNZ_OK && m_buf != nullptr;
  }
  if (ok != nullptr) *ok = m_ok;
}

UnZipFile::~UnZipFile() {
  if (m_uf != nullptr) unzClose(m_uf);
}

int UnZipFile::extractCurrentFile(int options, const char* base) {
  if (!m_ok) return -1;
  char name[VKZIP_MAX_NAME];
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(m_uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return -1;
  if (info.size_filename >= sizeof name || vkzip_name_refused(name)) return -3;
  const char* last = vkzip_last_component(name);
  bool junk = (options & VKZIP_JUNK_PATHS) != 0;
  if (*last == '\0') {
    if (!junk) makedir(name, base);
    return 0;
  }
  std::string rel = junk ? last : name;
  if ((base != nullptr ? std::strlen(base) : 0) + rel.size() >= VKZIP_MAX_PATH) return -3;
  if (unzOpenCurrentFile(m_uf) != UNZ_OK) return -2;
  VkZipTarget t;
  if (vkzip_open_parent(base, rel, !junk, &t) != 0 || t.last.empty()) {
    unzCloseCurrentFile(m_uf);
    return -3;
  }
  struct stat st {};
  if ((options & VKZIP_KEEP_EXISTING) != 0 && fstatat(t.parent_fd, t.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    unzCloseCurrentFile(m_uf);
    return 0;
  }
  FdCloser out{create_target(t)};
  if (out.fd < 0) {
    unzCloseCurrentFile(m_uf);
    return -3;
  }
  if (int rc = copy_member(m_uf, out.fd, m_buf.get(), VKZIP_READ_BUF); rc != 0) return rc;
  struct timespec ts[2];
  set_times(ts, info.tmu_date);
  futimens(out.fd, ts);
  int fd = out.fd;
  out.fd = -1;
  return close(fd) == 0 ? 0 : -5;
}

int UnZipFile::extractZip(int options, const char* base) {
  if (!m_ok || unzGoToFirstFile(m_uf) != UNZ_OK) return -1;
  for (;;) {
    if (int rc = extractCurrentFile(options, base); rc < 0) return rc - 10;
    int next = unzGoToNextFile(m_uf);
    if (next == UNZ_END_OF_LIST_OF_FILE) return 0;
    if (next != UNZ_OK) return -1;  // a partial extraction is not a success
  }
}

int UnZipFile::extractFileFromZip(const char* name, int options, const char* base) {
  if (!m_ok) return -1;
  if (name == nullptr) return -2;
  if (unzLocateFile(m_uf, name, 1) != UNZ_OK) return -3;
  int rc = extractCurrentFile(options, base);
  return rc < 0 ? rc - 10 : 0;
}

int UnZipFile::nextFileName(char* name, int size, int position) {
  if (!m_ok || name == nullptr || size <= 0) return 0;
  if ((position == 0 ? unzGoToFirstFile(m_uf) : unzGoToNextFile(m_uf)) != UNZ_OK) return 0;
  unz_file_info64 info{};
  uLong cap = static_cast<uLong>(size - 1);
  if (unzGetCurrentFileInfo64(m_uf, &info, size > 1 ? name : nullptr, cap, nullptr, 0, nullptr, 0) != UNZ_OK) return 0;
  name[info.size_filename < cap ? info.size_filename : cap] = '\0';
  return 1;
}

vku64 UnZipFile::getSingleFileUncompressedSize(const char* name) {
  if (!m_ok || name == nullptr || unzLocateFile(m_uf, name, 1) != UNZ_OK) return 0;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(m_uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return 0;
  return info.uncompressed_size;
}

char* UnZipFile::getGlobalComment(char* buffer, int* size) {
  if (!m_ok || buffer == nullptr || size == nullptr || *size <= 0) return nullptr;
  int n = unzGetGlobalComment(m_uf, buffer, static_cast<uLong>(*size - 1));
  if (n < 0) return nullptr;
  buffer[n] = '\0';
  *size = n;
  return buffer;
}

int UnZipFile::endUnZip() {
  if (m_uf == nullptr) return 1;
  int rc = unzClose(m_uf);
  m_uf = nullptr;
  m_ok = false;
  return rc == UNZ_OK ? 1 : 0;
}

int UnZipFile::makedir(const char* dir, const char* base) {
  if (dir == nullptr || *dir == '\0') return -1;
  std::string d = dir;
  if (d.back() == '/') d.pop_back();
  VkZipTarget t;
  return vkzip_open_parent(base, d + "/", true, &t) == 0 ? 0 : -2;
}

int UnZipFile::mymkdir(const char* base, const char* name) {
  if (name == nullptr) return -1;
  std::string n = name;
  while (!n.empty() && n.back() == '/') n.pop_back();
  VkZipTarget t;
  if (vkzip_open_parent(base, n, false, &t) != 0 || t.last.empty()) return -1;
  return mkdirat(t.parent_fd, t.last.c_str(), 0775) == 0 ? 0 : -1;
}

void UnZipFile::change_file_date(const char* path, const tm_unz& date) {
  struct timespec ts[2];
  set_times(ts, date);
  utimensat(AT_FDCWD, path, ts, 0);
}

int unzipFileWrapper(const char* archive, const char* base, int options) {
  bool ok = false;
  UnZipFile uz(archive, &ok);
  if (!ok) return 2;
  return uz.extractZip(options, base) != 0 ? 1 : 0;
}

int unzip_to_file(const char* archive, const char* name, const char* output) {
  if (archive == nullptr) return -1;
  zlib_filefunc64_def ff;
  vkzip_file_functions(&ff);
  std::unique_ptr<void, UnzCloser> uf(unzOpen2_64(archive, &ff));
  if (uf == nullptr) return -1;
  if (name == nullptr || unzLocateFile(uf.get(), name, 1) != UNZ_OK) return -2;
  if (unzOpenCurrentFile(uf.get()) != UNZ_OK) return -3;
  char* temp = nullptr;
  int fd = output != nullptr ? vk_open_temp(output, &temp) : -1;
  if (fd < 0) {
    unzCloseCurrentFile(uf.get());
    return -4;
  }
  std::unique_ptr<char, decltype(&std::free)> temp_name(temp, &std::free);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[1024]);
  int rc = 0;
  if (buf == nullptr) {
    unzCloseCurrentFile(uf.get());
    rc = -5;
  } else {
    for (;;) {
      int n = unzReadCurrentFile(uf.get(), buf.get(), 1024);
      if (n < 0) rc = n;
      if (n <= 0) break;
      if (!write_all(fd, buf.get(), static_cast<size_t>(n))) {
        rc = -6;
        break;
      }
    }
    if (int c = unzCloseCurrentFile(uf.get()); c != UNZ_OK && rc == 0) rc = c;  // UNZ_CRCERROR: damaged data
  }
  if (safe_close(fd) != 0 && rc == 0) rc = -6;
  if (rc == 0 && safe_rename(temp, output) != 0) rc = -6;
  if (rc != 0) unlink(temp);
  return rc;
}
