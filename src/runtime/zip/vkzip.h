// Zip archives over minizip: ZipFile writes an archive member by member,
// UnZipFile extracts a whole archive or single members into a directory, a
// set of plain functions wraps them for callers that want opaque contexts,
// and unzip_to_file copies one member to a file.
//
// Archives created here and files extracted here are not readable by others
// (mode 0600 less the umask; an existing file that is overwritten loses its
// bits for others).  Extraction refuses member names that are absolute or
// hold a ".." component, and never follows a symbolic link that already
// exists below the base directory: a member that would pass through one, or
// land on one, is refused.
//
// Archives come from the administration client and from cluster peers and
// are extracted as root, so extraction is bounded (VkZipLimits) and whole:
// each file is written to a temporary file beside its target (".vkzip.*")
// and all are moved into place only once every member was extracted.  A
// failed or refused extraction leaves the destination as it was, with the
// directories it made removed again.
#pragma once

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <memory>

#include "runtime/types/vktypes.h"

class VkZipStage;

// Extraction options, a bit set.
constexpr int VKZIP_JUNK_PATHS = 1;     // members go under their last name component; directories ignored
constexpr int VKZIP_KEEP_EXISTING = 2;  // a member whose target exists is skipped

constexpr int VKZIP_WRITE_BUF = 16384;
constexpr int VKZIP_READ_BUF = 8192;
constexpr int VKZIP_MAX_NAME = 512;  // member names, with their terminating NUL
constexpr int VKZIP_MAX_PATH = 512;  // base directory and member name, with the NUL

// What one extraction may write.  Sizes are of uncompressed data; checked
// against what the archive declares before anything is written, and against
// what is actually written.
struct VkZipLimits {
  vku64 member_bytes;  // one member
  vku64 total_bytes;   // all members of one call
  vku64 members;       // members of the archive, directories included
};
// Far above any configuration archive, and far below what fills a disk.
constexpr VkZipLimits VKZIP_DEFAULT_LIMITS = {vku64{256} << 20, vku64{1} << 30, 10000};

// Results of extractions over a limit.
constexpr int VKZIP_MEMBER_TOO_BIG = -6;                  // extractCurrentFile: over the member or the total limit
constexpr int VKZIP_TOO_BIG = VKZIP_MEMBER_TOO_BIG - 10;  // extractZip, extractFileFromZip
constexpr int VKZIP_TOO_MANY = -2;                        // extractZip: more members than the limit
constexpr int VKZIP_WRAPPER_OVER_LIMIT = 3;               // unzipFileWrapper
constexpr int VKZIP_TO_FILE_TOO_BIG = -7;                 // unzip_to_file

class ZipFile {
 public:
  // append: 0 create or replace, 1 create after existing data, 2 add to an
  // existing archive.  `ok` is true when the archive is open and the buffer
  // exists; a missing path leaves it false.
  ZipFile(const char* path, bool* ok, int append = 0);
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  // Adds `source` as a deflated member named `name` (the source path when
  // null), dated with the source's modification time.  0; -1 not open or no
  // source; -2 the source's time cannot be read; -3 the member cannot be
  // started; -4 the source cannot be opened (an empty member remains); -5
  // read error on the source; -6 write error into the archive.
  int addToZip(const char* source, const char* name = nullptr);

  // Writes the central directory with `comment` (may be null) and closes.
  // 1 closed or already closed; 0 the close failed (the archive is then
  // released all the same: minizip frees it on every path).
  int endZip(const char* comment = nullptr);

  // 1 with the file's modification time in local time; 0 when it cannot be examined.
  static int filetimeUnix(const char* path, tm_zip* date);

 private:
  bool m_ok = false;
  zipFile m_zf = nullptr;
  std::unique_ptr<char[]> m_buf;
};

class UnZipFile {
 public:
  // `ok` is true when the archive is open, its global information read and
  // the buffer allocated.
  UnZipFile(const char* path, bool* ok);
  ~UnZipFile();
  UnZipFile(const UnZipFile&) = delete;
  UnZipFile& operator=(const UnZipFile&) = delete;

  // The limits of the extractions that follow (VKZIP_DEFAULT_LIMITS until set).
  void setLimits(const VkZipLimits& limits) { m_limits = limits; }
  const VkZipLimits& limits() const { return m_limits; }

  // Extracts every member in order, all or nothing.  The base directory is
  // joined to member names without a separator, so it ends in '/'; null
  // means the current directory.  0; -1 not open, no first member, or a
  // member cannot be reached; VKZIP_TOO_MANY; VKZIP_TOO_BIG (a member or the
  // total over its limit; refused before anything is written); the first
  // failing member's code less 10 (-11 to -16).
  int extractZip(int options, const char* base);

  // 0; -1 not open; -2 no name; -3 no member of exactly that name; the
  // member's code less 10.
  int extractFileFromZip(const char* name, int options, const char* base);

  // The current member, whole or not at all.  0 (also when skipped, or a
  // directory member that could not be created); -1 its information cannot
  // be read; -2 it cannot be opened; -3 the target cannot be created, or the
  // name is refused; -4 read error or damaged data (checksum) in the member;
  // -5 write error; VKZIP_MEMBER_TOO_BIG.
  int extractCurrentFile(int options, const char* base);

  // Position 0 goes to the first member, any other to the next one.  1 with
  // the member's name (cut to fit, always terminated); 0 past the last
  // member or on error.
  int nextFileName(char* name, int size, int position);

  // The uncompressed size of the member with exactly that name; 0 when none.
  vku64 getSingleFileUncompressedSize(const char* name);

  // The archive comment into `buffer` (capacity *size, terminated); *size
  // becomes its length.  The buffer, or null on failure.
  char* getGlobalComment(char* buffer, int* size);

  // 1 closed or already closed; 0 the close failed (released all the same).
  int endUnZip();

  // Creates `dir` and every missing parent below `base` (trailing '/'
  // dropped), following no symbolic link below the base.  0; -1 empty path;
  // -2 a creation failed.
  static int makedir(const char* dir, const char* base);
  // Creates the directory base + name, mode 0775.  0 or -1.
  static int mymkdir(const char* base, const char* name);
  // Sets access and modification time of `path` from a member's date, read
  // as local time.
  static void change_file_date(const char* path, const tm_unz& date);

 private:
  int checkLimits();
  int extractOne(int options, const char* base);
  int extractMember(int options, const char* base, VkZipStage& stage, vku64* total_left);

  bool m_ok = false;
  unzFile m_uf = nullptr;
  unz_global_info64 m_gi{};
  std::unique_ptr<char[]> m_buf;
  VkZipLimits m_limits = VKZIP_DEFAULT_LIMITS;
};

// 0 every member extracted; 1 an extraction error (nothing extracted); 2 the
// archive cannot be opened; 3 the archive is over the limits (the defaults
// when `limits` is null; nothing extracted).
int unzipFileWrapper(const char* archive, const char* base, int options, const VkZipLimits* limits = nullptr);

// Creates a ZipFile (create or replace) and stores it in *ctx in every case.
// 0 open; 1 failed (*ctx still goes to deleteZipFileWrapper).
int initZipCtx(void** ctx, const char* archive);
// addToZip's result; 1 without a context.
int addFileToZip(const char* source, const char* name, void* ctx);
// 0 closed without a comment; 1 no context or the close failed.
int endZipFileWrapper(void* ctx);
// 0; destroys the ZipFile, closing the archive if still open.
int deleteZipFileWrapper(void* ctx);

// Adds the regular files of `dir` and its subdirectories as members named
// under the member prefix: `prefix` when it equals the directory's own name,
// else prefix/name.  Links and other entries are passed over.  0; 1 the
// directory cannot be opened; 2 a file cannot be added; 3 a subdirectory
// failed.
int compactZipDir(void* ctx, const char* dir, const char* prefix);

// Copies the member with exactly `name` to `output` through a temporary file
// beside it that is renamed into place (mode 0600 less the umask), so the
// output is either untouched or complete.  0; -1 archive not openable; -2 no
// such member; -3 member not openable; -4 output not creatable; -5 no memory;
// -6 write error (also when the output cannot be synced or put in place);
// -7 the member is over the member limit (the default when `limits` is
// null); a negative read error of the zip library (damaged data included)
// passed through.
int unzip_to_file(const char* archive, const char* name, const char* output, const VkZipLimits* limits = nullptr);
