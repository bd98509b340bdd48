// Writing archives: ZipFile, the plain wrapper functions and compactZipDir.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "runtime/zip/vkzip.h"
#include "runtime/zip/zippath.h"

namespace {

// The limit counts bytes without the terminator: a path or member name of 4047 bytes passes and
// one of 4048 is refused.
constexpr size_t kMaxDirPath = 4047;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Copies the open source into the current member: 0, -5 or -6.
int copy_into_member(zipFile zf, FILE* in, char* buf) {
  for (;;) {
    size_t n = std::fread(buf, 1, VKZIP_WRITE_BUF, in);
    // fread gives a short count both at the end and on an error, so only a short block without the
    // end mark is -5. The last short block is still written; the next pass then reads 0 bytes and
    // returns 0.
    if (n < VKZIP_WRITE_BUF && !std::feof(in)) return -5;
    if (n == 0) return 0;
    if (zipWriteInFileInZip(zf, buf, static_cast<unsigned>(n)) < 0) return -6;
  }
}

// The member prefix of a directory: the prefix itself when it is the
// directory's own name, else prefix "/" name.
std::string member_prefix(const std::string& dir, const char* prefix) {
  size_t slash = dir.rfind('/');
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  std::string p = prefix != nullptr ? prefix : "";
  // With dir "/data/conf", prefix "conf" gives "conf" and prefix "bak" gives "bak/conf".
  return p == name ? p : p + "/" + name;
}

}  // namespace

ZipFile::ZipFile(const char* path, bool* ok, int append) {
  if (path != nullptr) {
    zlib_filefunc64_def ff;
    vkzip_file_functions(&ff);
    m_zf = zipOpen2_64(path, append, nullptr, &ff);
    // The nothrow form turns a lack of memory into a null buffer, which leaves m_ok false. The
    // destructor still closes the archive in that case.
    m_buf.reset(new (std::nothrow) char[VKZIP_WRITE_BUF]);
    m_ok = m_zf != nullptr && m_buf != nullptr;
  }
  if (ok != nullptr) *ok = m_ok;
}

ZipFile::~ZipFile() {
  if (m_zf != nullptr) zipClose(m_zf, nullptr);
}

// 0 when added; -1 archive not open or no source, -2 no file status or time, -3 member not opened,
// -4 source not opened, -5 read failed, -6 write or close failed.
int ZipFile::addToZip(const char* source, const char* name) {
  if (!m_ok || m_zf == nullptr || source == nullptr) return -1;
  zip_fileinfo zi{};
  struct stat st {};
  if (filetimeUnix(source, &zi.tmz_date) == 0 || stat(source, &st) != 0) return -2;
  // Sizes from 4294967295 up need the zip64 fields, since the 32-bit field uses that value as its
  // marker; 4294967294 still fits.
  int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
  if (zipOpenNewFileInZip64(m_zf, name != nullptr ? name : source, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK)
    return -3;
  std::unique_ptr<FILE, FileCloser> in(std::fopen(source, "rbe"));
  int rc = in == nullptr ? -4 : copy_into_member(m_zf, in.get(), m_buf.get());
  in.reset();
  // The open member is closed after a failed copy too, because minizip holds one open member at a
  // time. An earlier error code is kept over -6.
  if (zipCloseFileInZip(m_zf) != ZIP_OK && rc == 0) rc = -6;
  return rc;
}

int ZipFile::endZip(const char* comment) {
  if (m_zf == nullptr) return 1;
  int rc = zipClose(m_zf, comment);
  // zipClose frees the handle even when it fails, so it is dropped here whatever the result. The
  // destructor then does not close it twice, and a later addToZip returns -1.
  m_zf = nullptr;
  m_ok = false;
  return rc == ZIP_OK ? 1 : 0;
}

int ZipFile::filetimeUnix(const char* path, tm_zip* date) {
  struct stat st {};
  struct tm lt {};
  if (path == nullptr || date == nullptr || stat(path, &st) != 0 || localtime_r(&st.st_mtime, &lt) == nullptr) return 0;
  date->tm_sec = static_cast<uInt>(lt.tm_sec);
  date->tm_min = static_cast<uInt>(lt.tm_min);
  date->tm_hour = static_cast<uInt>(lt.tm_hour);
  date->tm_mday = static_cast<uInt>(lt.tm_mday);
  date->tm_mon = static_cast<uInt>(lt.tm_mon);
  // struct tm counts years from 1900 and minizip wants the full year: 124 becomes 2024. Months are
  // 0 to 11 in both.
  date->tm_year = static_cast<uInt>(lt.tm_year + 1900);
  return 1;
}

int initZipCtx(void** ctx, const char* archive) {
  if (ctx == nullptr) return 1;
  bool ok = false;
  *ctx = new ZipFile(archive, &ok, 0);
  // The object is handed out on failure too, so the caller must release it with
  // deleteZipFileWrapper in both cases.
  return ok ? 0 : 1;
}

int addFileToZip(const char* source, const char* name, void* ctx) {
  if (ctx == nullptr) return 1;
  return static_cast<ZipFile*>(ctx)->addToZip(source, name);
}

int endZipFileWrapper(void* ctx) {
  if (ctx == nullptr) return 1;
  return static_cast<ZipFile*>(ctx)->endZip(nullptr) == 1 ? 0 : 1;
}

int deleteZipFileWrapper(void* ctx) {
  delete static_cast<ZipFile*>(ctx);
  return 0;
}

int compactZipDir(void* ctx, const char* dir, const char* prefix) {
  if (ctx == nullptr) return 2;
  if (dir == nullptr || std::strlen(dir) > kMaxDirPath) return 1;
  std::string path = dir, members = member_prefix(path, prefix);
  if (members.size() > kMaxDirPath) return 1;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir));
  if (d == nullptr) return 1;
  while (const dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // A symbolic link is seen as the link itself and matches neither branch below, so links are
    // left out and cannot lead the walk into a loop.
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string source = path + "/" + e->d_name, member = members + "/" + e->d_name;
    if (S_ISREG(st.st_mode)) {
      if (source.size() > kMaxDirPath || member.size() > kMaxDirPath) return 2;
      if (addFileToZip(source.c_str(), member.c_str(), ctx) < 0) return 2;
    } else if (S_ISDIR(st.st_mode)) {
      // The child gets `members`, not `member`, because member_prefix adds the child's own name.
      // Any failure below becomes 3 here, and files added before it stay in the archive.
      if (compactZipDir(ctx, source.c_str(), members.c_str()) != 0) return 3;
    }
  }
  return 0;
}
