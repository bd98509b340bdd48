// Extracting archives: UnZipFile, unzipFileWrapper and unzip_to_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/zip/vkzip.h"
#include "runtime/zip/zippath.h"
#include "runtime/zip/zipstage.h"

namespace {

// A member's date, read as local time; the system decides daylight saving.
time_t member_time(const tm_unz& date) {
  struct tm t {};
  t.tm_sec = static_cast<int>(date.tm_sec);
  t.tm_min = static_cast<int>(date.tm_min);
  t.tm_hour = static_cast<int>(date.tm_hour);
  t.tm_mday = static_cast<int>(date.tm_mday);
  t.tm_mon = static_cast<int>(date.tm_mon);
  // minizip delivers a full year while struct tm counts from 1900, so 2024 becomes 124; a value up
  // to 1900 is taken as an offset already.
  t.tm_year = date.tm_year > 1900 ? static_cast<int>(date.tm_year) - 1900 : static_cast<int>(date.tm_year);
  t.tm_isdst = -1;
  return mktime(&t);
}

// Fills the pair in the order futimens and utimensat expect: access time first, then modification
// time, both from the member's one date.
void set_times(struct timespec ts[2], const tm_unz& date) {
  ts[0].tv_sec = member_time(date);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
}

// Owns a descriptor until fd is set to -1, which hands the closing back to the caller.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct UnzCloser {
  void operator()(void* uf) const { unzClose(uf); }
};

// Copies the open current member to `fd`, at most `budget` bytes, counted in
// *written: 0, -4 read error or bad checksum, -5 write error,
// VKZIP_MEMBER_TOO_BIG.  The member is closed on every path.
int copy_member(unzFile uf, int fd, char* buf, int size, vku64 budget, vku64* written) {
  int rc = 0;
  for (;;) {
    int n = unzReadCurrentFile(uf, buf, static_cast<unsigned>(size));
    if (n < 0) rc = -4;
    if (n <= 0) break;
    // Compared before writing, so fd does not receive more than budget bytes. *written stays at or
    // below budget, which keeps the subtraction from wrapping. With budget 10000 and chunks of
    // 8192, the second chunk exceeds the 1808 left and stops the copy.
    if (static_cast<vku64>(n) > budget - *written) {
      rc = VKZIP_MEMBER_TOO_BIG;
      break;
    }
    if (!vk_write_all(fd, buf, static_cast<size_t>(n))) {
      rc = -5;
      break;
    }
    *written += static_cast<vku64>(n);
  }
  // Closing is what reports a wrong checksum of a fully read member, so its result counts, but it
  // does not replace an earlier error.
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
    // The archive may be open while m_ok is false, for example when the buffer could not be
    // allocated; the destructor tests m_uf and closes it even then.
    m_ok = m_uf != nullptr && unzGetGlobalInfo64(m_uf, &m_gi) == UNZ_OK && m_buf != nullptr;
  }
  if (ok != nullptr) *ok = m_ok;
}

UnZipFile::~UnZipFile() {
  if (m_uf != nullptr) unzClose(m_uf);
}

// Extracts the member under the archive's cursor into the stage; nothing appears under its final
// name until the caller commits. *total_left is shared by the members of one call and shrinks by
// the bytes really written.
int UnZipFile::extractMember(int options, const char* base, VkZipStage& stage, vku64* total_left) {
  if (!m_ok) return -1;
  char name[VKZIP_MAX_NAME];
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(m_uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return -1;
  // The length test must come first: a name that does not fit is cut without a terminator and
  // cannot be read as a C string.
  if (info.size_filename >= sizeof name || vkzip_name_refused(name)) return -3;
  const char* last = vkzip_last_component(name);
  bool junk = (options & VKZIP_JUNK_PATHS) != 0;
  if (*last == '\0') {  // a directory member (an empty name makes nothing)
    std::string dir = name;
    VkZipTarget t;
    // The trailing '/' makes the whole path count as parent directories, so that they are created.
    // A failure here is ignored.
    if (!junk && !dir.empty()) stage.open_parent(dir.back() == '/' ? dir : dir + "/", true, &t);
    return 0;
  }
  std::string rel = junk ? last : name;
  // Base and name together must leave room for the NUL within 512: a base of 12 characters accepts
  // a name of 499 but not of 500.
  if ((base != nullptr ? std::strlen(base) : 0) + rel.size() >= VKZIP_MAX_PATH) return -3;
  const vku64 budget = std::min(m_limits.member_bytes, *total_left);
  // An early refusal by the declared size; copy_member applies the same budget to the actual
  // bytes, since the declaration may differ from the data.
  if (info.uncompressed_size > budget) return VKZIP_MEMBER_TOO_BIG;
  if (unzOpenCurrentFile(m_uf) != UNZ_OK) return -2;
  VkZipTarget t;
  int fd = -1;
  // The order matters: t is filled by open_parent before stage_file uses it. The member is already
  // open, so the exits before copy_member must close it.
  if (stage.open_parent(rel, !junk, &t) != 0 || t.last.empty() ||
      (fd = stage.stage_file(rel, t, (options & VKZIP_KEEP_EXISTING) != 0)) == -1) {
    unzCloseCurrentFile(m_uf);
    return -3;
  }
  // kSkip is a marker, not a descriptor, so it has to be sorted out before FdCloser takes
  // ownership.
  if (fd == VkZipStage::kSkip) {
    unzCloseCurrentFile(m_uf);
    return 0;
  }
  FdCloser out{fd};
  vku64 written = 0;
  if (int rc = copy_member(m_uf, out.fd, m_buf.get(), VKZIP_READ_BUF, budget, &written); rc != 0) return rc;
  *total_left -= written;
  struct timespec ts[2];
  // Set after the last write, because a later write would move the modification time to now.
  set_times(ts, info.tmu_date);
  futimens(out.fd, ts);
  // The file replaces its target only after this, so a crash never leaves
  // an emptied file in its place.
  if (fsync(out.fd) != 0) return -5;
  // Ownership is dropped first so the destructor does not close the descriptor twice; closing by
  // hand lets a late write error be returned.
  out.fd = -1;
  return close(fd) == 0 ? 0 : -5;
}

// Gives a single member a stage and a total budget of its own. After an error the commit is left
// out, so the file is not moved into place.
int UnZipFile::extractOne(int options, const char* base) {
  VkZipStage stage(base);
  vku64 total_left = m_limits.total_bytes;
  int rc = extractMember(options, base, stage, &total_left);
  if (rc == 0 && stage.commit() != 0) rc = -5;
  return rc;
}

int UnZipFile::extractCurrentFile(int options, const char* base) { return extractOne(options, base); }

// What the archive declares, against the limits, before anything is
// written: 0, VKZIP_TOO_MANY, VKZIP_TOO_BIG, -1 a member cannot be reached,
// -11 its information cannot be read.
int UnZipFile::checkLimits() {
  if (m_gi.number_entry > m_limits.members) return VKZIP_TOO_MANY;
  vku64 count = 0, total = 0;
  for (int rc = unzGoToFirstFile(m_uf); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(m_uf)) {
    if (rc != UNZ_OK) return -1;
    // The count read at opening may be a marker for "many"; count them.
    if (++count > m_limits.members) return VKZIP_TOO_MANY;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(m_uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return -11;
    // total stays within total_bytes because each size is checked before it is added, so the
    // subtraction cannot wrap. With a total limit of 100 and 70 counted, a member of 31 is
    // refused.
    if (info.uncompressed_size > m_limits.member_bytes || info.uncompressed_size > m_limits.total_bytes - total)
      return VKZIP_TOO_BIG;
    total += info.uncompressed_size;
  }
  return 0;
}

int UnZipFile::extractZip(int options, const char* base) {
  if (!m_ok || unzGoToFirstFile(m_uf) != UNZ_OK) return -1;
  if (int rc = checkLimits(); rc != 0) return rc;
  // checkLimits has walked the cursor to the end of the archive, so extraction must go back to the
  // first member.
  if (unzGoToFirstFile(m_uf) != UNZ_OK) return -1;
  VkZipStage stage(base);
  vku64 total_left = m_limits.total_bytes;
  for (;;) {
    // Shifting by 10 keeps member codes apart from this method's own: -1 becomes -11, and
    // VKZIP_MEMBER_TOO_BIG, -6, becomes -16, which is VKZIP_TOO_BIG. Returning here skips the
    // commit for the earlier members as well.
    if (int rc = extractMember(options, base, stage, &total_left); rc < 0) return rc - 10;
    int next = unzGoToNextFile(m_uf);
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    if (next != UNZ_OK) return -1;
  }
  return stage.commit() == 0 ? 0 : -15;
}

int UnZipFile::extractFileFromZip(const char* name, int options, const char* base) {
  if (!m_ok) return -1;
  if (name == nullptr) return -2;
  // The 1 asks for a case-sensitive comparison. A hit leaves the cursor on the member, which is
  // where extractOne reads.
  if (unzLocateFile(m_uf, name, 1) != UNZ_OK) return -3;
  int rc = extractOne(options, base);
  return rc < 0 ? rc - 10 : 0;
}

// Start with position 0 and go on with any other value. The cursor is shared with the other
// methods, so a lookup or extraction by name between two calls changes which member comes next.
int UnZipFile::nextFileName(char* name, int size, int position) {
  if (!m_ok || name == nullptr || size <= 0) return 0;
  if ((position == 0 ? unzGoToFirstFile(m_uf) : unzGoToNextFile(m_uf)) != UNZ_OK) return 0;
  unz_file_info64 info{};
  uLong cap = static_cast<uLong>(size - 1);
  if (unzGetCurrentFileInfo64(m_uf, &info, size > 1 ? name : nullptr, cap, nullptr, 0, nullptr, 0) != UNZ_OK) return 0;
  // minizip terminates the name only if it fits with room to spare. With size 5, cap is 4: a name
  // of 10 characters is cut and ended at name[4], one of 2 is ended at name[2].
  name[info.size_filename < cap ? info.size_filename : cap] = '\0';
  return 1;
}

// An empty member also gives 0, the same as a missing one, and a successful lookup moves the
// cursor.
vku64 UnZipFile::getSingleFileUncompressedSize(const char* name) {
  if (!m_ok || name == nullptr || unzLocateFile(m_uf, name, 1) != UNZ_OK) return 0;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(m_uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return 0;
  return info.uncompressed_size;
}

char* UnZipFile::getGlobalComment(char* buffer, int* size) {
  if (!m_ok || buffer == nullptr || size == nullptr || *size <= 0) return nullptr;
  // One byte is held back for the terminator, so a capacity of 10 returns at most 9 characters of
  // comment.
  int n = unzGetGlobalComment(m_uf, buffer, static_cast<uLong>(*size - 1));
  if (n < 0) return nullptr;
  buffer[n] = '\0';
  *size = n;
  return buffer;
}

int UnZipFile::endUnZip() {
  if (m_uf == nullptr) return 1;
  int rc = unzClose(m_uf);
  // Cleared whatever the close returned, so the destructor does not close the handle again; with
  // m_ok false, later reads and extractions fail at their first check.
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

// Unlike makedir, this passes the path without a final '/' and does not ask for missing parents,
// so the last component is left for mkdirat. A directory that already exists gives -1.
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

int unzipFileWrapper(const char* archive, const char* base, int options, const VkZipLimits* limits) {
  bool ok = false;
  UnZipFile uz(archive, &ok);
  if (!ok) return 2;
  if (limits != nullptr) uz.setLimits(*limits);
  int rc = uz.extractZip(options, base);
  // VKZIP_TOO_BIG arrives both from the declared sizes and from a member that outgrew its budget
  // while being copied, so either case is reported as over the limit.
  if (rc == VKZIP_TOO_MANY || rc == VKZIP_TOO_BIG) return VKZIP_WRAPPER_OVER_LIMIT;
  return rc != 0 ? 1 : 0;
}

int unzip_to_file(const char* archive, const char* name, const char* output, const VkZipLimits* limits) {
  const vku64 limit = (limits != nullptr ? *limits : VKZIP_DEFAULT_LIMITS).member_bytes;
  if (archive == nullptr) return -1;
  zlib_filefunc64_def ff;
  vkzip_file_functions(&ff);
  std::unique_ptr<void, UnzCloser> uf(unzOpen2_64(archive, &ff));
  if (uf == nullptr) return -1;
  if (name == nullptr || unzLocateFile(uf.get(), name, 1) != UNZ_OK) return -2;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(uf.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return -3;
  if (info.uncompressed_size > limit) return VKZIP_TO_FILE_TOO_BIG;
  if (unzOpenCurrentFile(uf.get()) != UNZ_OK) return -3;
  char* temp = nullptr;
  int fd = output != nullptr ? vk_open_temp(output, &temp) : -1;
  if (fd < 0) {
    unzCloseCurrentFile(uf.get());
    return -4;
  }
  // Owns just the name's memory; temp stays usable until return, and the file itself is renamed or
  // unlinked below.
  std::unique_ptr<char, decltype(&std::free)> temp_name(temp, &std::free);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[1024]);
  int rc = 0;
  if (buf == nullptr) {
    unzCloseCurrentFile(uf.get());
    rc = -5;
  } else {
    for (vku64 written = 0;;) {
      int n = unzReadCurrentFile(uf.get(), buf.get(), 1024);
      if (n < 0) rc = n;
      if (n <= 0) break;
      // written does not exceed limit, so the subtraction cannot wrap, and an oversized chunk is
      // refused before it reaches the file.
      if (static_cast<vku64>(n) > limit - written) {
        rc = VKZIP_TO_FILE_TOO_BIG;
        break;
      }
      if (!vk_write_all(fd, buf.get(), static_cast<size_t>(n))) {
        rc = -6;
        break;
      }
      written += static_cast<vku64>(n);
    }
    if (int c = unzCloseCurrentFile(uf.get()); c != UNZ_OK && rc == 0) rc = c;  // UNZ_CRCERROR: damaged data
  }
  // Reached on success and failure alike once the temporary file exists. The rename needs both a
  // good copy and a good close; otherwise the temporary file is removed and output is left as it
  // was.
  if (safe_close(fd) != 0 && rc == 0) rc = -6;
  if (rc == 0 && safe_rename(temp, output) != 0) rc = -6;
  if (rc != 0) unlink(temp);
  return rc;
}
