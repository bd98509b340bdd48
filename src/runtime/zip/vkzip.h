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
#pragma once

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <memory>

#include "runtime/types/vktypes.h"

// Extraction options, a bit set.
constexpr int VKZIP_JUNK_PATHS = 1;     // members go under their last name component; directories ignored
constexpr int VKZIP_KEEP_EXISTING = 2;  // a member whose target exists is skipped

constexpr int VKZIP_WRITE_BUF = 16384;
constexpr int VKZIP_READ_BUF = 8192;
constexpr int VKZIP_MAX_NAME = 512;  // member names, with their terminating NUL
constexpr int VKZIP_MAX_PATH = 512;  // base directory and member name, with the NUL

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

  // Extracts every member in order.  The base directory is joined to member
  // names without a separator, so it ends in '/'; null means the current
  // directory.  0; -1 not open, no first member, or the next member cannot
  // be reached; the first failing member's code less 10 (-11 to -15).
  int extractZip(int options, const char* base);

  // 0; -1 not open; -2 no name; -3 no member of exactly that name; the
  // member's code less 10.
  int extractFileFromZip(const char* name, int options, const char* base);

  // The current member.  0 (also when skipped, or a directory member that
  // could not be created); -1 its information cannot be read; -2 it cannot
  // be opened; -3 the target cannot be created, or the name is refused; -4
  // read error or damaged data (checksum) in the member; -5 write error.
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
  bool m_ok = false;
  unzFile m_uf = nullptr;
  unz_global_info64 m_gi{};
  std::unique_ptr<char[]> m_buf;
};

// 0 every member extracted; 1 an extraction error; 2 the archive cannot be opened.
int unzipFileWrapper(const char* archive, const char* base, int options);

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
// -6 write error (also when the output cannot be synced or put in place); a
// negative read error of the zip library (damaged data included) passed
// through.
int unzip_to_file(const char* archive, const char* name, const char* output);
