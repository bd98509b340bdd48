// Durable file saves and the gzip container.
//
// Every configuration file is written so that a reader, a crash or a power cut
// sees either the old content or the whole new one: the data goes to a
// temporary file in the target's directory, which is flushed, synced and
// closed, renamed over the target, and the directory is synced.
//
// Paths are used as given: callers build the paths of system files with
// vk_root_path().  Descriptor 0 counts as no descriptor here: a function
// handed 0 fails without closing it.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>

// The gzip container: one gzip stream (level 9) whose content is the payload
// length as a 32-bit signed little-endian number followed by the payload.
//
// Saves `len` bytes of `buf` through the temporary path `temp` (in the
// target's directory), which is created afresh with `mode`, the umask
// applying: whatever lay at `temp` (a file left by a crash, a link) is
// removed first and never followed.  When `temp` names the target itself, a
// unique temporary file beside it is used instead, so the old content
// survives a crash.
// 0 saved; -1 bad arguments (no name or temp, negative length, no buffer with
// a non-zero length) or the temporary file not created; -2 any later failure,
// the temporary file removed and the target untouched.
int save_gz_file(const char* name, const char* temp, mode_t mode, const void* buf, int len);

// Reads a container into a new buffer the caller frees with free(); none
// (null) when the length is 0.  The buffer holds one zero byte past the
// payload, not counted in `len`.  Content after the declared length is
// ignored, but the gzip member must still end cleanly (its CRC and length
// checked), so a damaged or cut file never reads as good.  A file that is
// not gzip is read as is.
// 0 read; -1 not opened (errno as the open left it, ENOENT for a missing
// file); -2 fewer bytes than the length field or the payload, or damaged or
// cut gzip data; -3 negative length; -4 no memory.
int load_gz_file(const char* name, char** buf, int* len);

// The gzip container as a stream, for payloads too large to hold whole in
// memory.  The length leads the content, so the writer is told it first and
// the pieces written must add up to exactly that; the reader hands the
// payload out in pieces and checks the gzip member's end (CRC and length)
// at finish.  save_gz_file and load_gz_file are these streams run at once.
class VkGzSave {
 public:
  VkGzSave() = default;
  VkGzSave(const VkGzSave&) = delete;
  VkGzSave& operator=(const VkGzSave&) = delete;
  ~VkGzSave();  // a save not committed leaves the target untouched

  // Starts the save of a payload of `len` bytes, as save_gz_file does: 0;
  // -1 bad arguments or the temporary file not created; -2 the gzip stream
  // not started.
  int open(const char* name, const char* temp, mode_t mode, int len);
  // 0; -2 when writing fails or the pieces go past the length (the save is
  // then lost, and every later call fails).
  int write(const void* data, size_t n);
  // Finishes the stream, syncs and renames it over the target: 0; -2 when
  // the payload fell short of its length or a step failed (the temporary
  // file removed, the target untouched), or, as save_gz_file has always
  // said, when the new file is in place but its directory could not be
  // synced.
  int commit();

 private:
  void drop();
  struct VkTempSave* save_ = nullptr;
  gzFile gz_ = nullptr;
  int fd_ = -1;
  size_t left_ = 0;
  bool failed_ = false;
};

class VkGzContent;

class VkGzLoad {
 public:
  VkGzLoad() = default;
  VkGzLoad(const VkGzLoad&) = delete;
  VkGzLoad& operator=(const VkGzLoad&) = delete;
  ~VkGzLoad();

  // Opens the container and reads its length, with load_gz_file's results:
  // 0; -1 not opened (errno kept); -2 no whole length field; -3 negative
  // length; -4 no memory.
  int open(const char* name);
  // The payload's length.
  int length() const { return len_; }
  // Up to `n` payload bytes, fewer only at its end (0 there); -2 when the
  // file is cut short of the length or its gzip data is damaged.
  long read(void* out, size_t n);
  // After the payload: 0 when the gzip member ends cleanly, -2 otherwise.
  int finish();

 private:
  VkGzContent* in_ = nullptr;
  int len_ = 0;
  size_t left_ = 0;
};

// Creates a new temporary file beside `fname`, named "." followed by its
// name, ".vktmp." and six unique characters ("./" in front when it has no
// directory part), open for reading and writing with mode 0600, and removes
// the temporary files of `fname` that earlier saves, killed or crashed,
// left behind.  The descriptor holds an advisory lock on the file that marks
// it as in use until every descriptor of it is closed.  The descriptor and,
// in `name`, a new buffer with the file's name that the caller frees; -1 and
// no name on failure.
int vk_open_temp(const char* fname, char** name);

// The same, created with `mode` (the umask applying).
int vk_open_temp_mode(const char* fname, mode_t mode, char** name);

// Removes the temporary files of `target` (named as vk_open_temp names them)
// that no save holds any more.  Only regular files are removed, never
// through a link.  0, or 1 when the directory cannot be read.
int vk_remove_stale_temps(const char* target);

// A set of files replaced whole: a new directory named as vk_open_temp names
// its files is filled and then swapped in, so a reader that opens the
// target finds the old set or the new one, never part of either.
//
// Creates the directory beside `target` with `mode` (the umask applying),
// after removing the temporary files and directories of `target` that no
// save holds.  A descriptor of the directory, whose lock marks it as in use
// until every descriptor of it is closed, and its name in `name` (a new
// buffer the caller frees); -1 and no name on failure.
int vk_open_temp_dir(const char* target, mode_t mode, char** name);

// Puts the directory `temp` in the place of `target` in one step; the old
// directory takes `temp`'s name, where it stays whole (for a reader still
// listing it) until a later vk_open_temp_dir of the same target removes it.
// With no `target` yet, a rename.  On a file system that cannot exchange two
// names, the old directory is moved aside first, so the target is missing
// for the moment between.  0, or 1 when nothing was swapped.
int vk_swap_dir(const char* temp, const char* target);

// Makes `link` a symbolic link to `to` in one step: the new link is made as
// "<link>.new.<pid>.<n>" beside it and renamed over it, so `link` is never
// missing.  The links of that form that saves of `link` left behind when
// they were killed (their process gone) are removed first.  0; -1 the new
// link not made; -2 it could not be renamed (it is removed again).
int vk_save_link(const char* link, const char* to);

// Removes those stale links of `link` (never one of a process that runs).
// 0, or 1 when the directory cannot be read.
int vk_remove_stale_links(const char* link);

// vk_open_temp as a stream open for writing; null on failure, with no name given,
// nothing left open and no temporary file left behind.
FILE* vk_fopen_temp(const char* fname, char** name);

// Saves `buflen` bytes atomically through a unique temporary file beside the
// target, with the permission bits `mode` (0644 when 0) and, when given, the
// owner and group (by name) set before the rename.  A null buffer is allowed
// only with length 0 (an empty file).  0 saved; 1 on any failure, the
// temporary file removed and the target untouched.
int vk_save_file(const char* filename, const void* buffer, size_t buflen, mode_t mode, const char* owner,
                 const char* group);

// Formats the text (printf rules) and saves it with vk_save_file.  0 or 1.
int vk_savef_file(const char* filename, mode_t mode, const char* owner, const char* group, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Reads a whole file into a new zeroed buffer one byte longer than the file,
// which the caller frees with free(); `len` is the bytes read plus 1 (the
// terminating zero counts).  A file that grows meanwhile is cut at the size
// first seen.  0; -1 an argument absent; -2 the file cannot be examined
// (also when missing); -3 no memory; -4 not opened or a read failed (a
// directory, an I/O error), no buffer given.
int read_all_file(const char* filename, char** buf, size_t* len);

// MD5 of a file as 32 lowercase hexadecimal digits, in a buffer of the
// calling thread that its next call overwrites; null when the file cannot be
// opened or read.
const char* vk_md5sum_file(const char* path);

// Copies `source` to `target` in place (not atomically).  The target, new or
// existing, ends with the source's permission bits, so a private file never
// becomes readable by others through its copy.  Copying a file onto itself
// leaves it as it is.
// 0 copied; 1 source not opened; 2 target not opened; 3 reading the source
// failed; 4 writing the target failed.
int vk_copy_file(const char* source, const char* target);

// Writes all `len` bytes to `fd`, retrying short writes and EINTR; false on
// the first failing write.
bool vk_write_all(int fd, const void* data, size_t len);

// Flush, sync to disk and close; 0 when every step succeeds, 1 otherwise (and
// for no stream).  The stream is always closed.
int safe_fclose(FILE* f);

// Sync to disk and close; 0 when both succeed, 1 otherwise and for descriptors
// 0 or below (left alone).
int safe_close(int fd);

// Finishes a gzip stream written on descriptor `fd`, syncs the descriptor and
// closes the stream (and with it the descriptor).  0 when all succeed; 1
// otherwise, and for no stream or descriptor 0 (both then left alone).
int safe_gzclose(gzFile gz, int fd);

// Renames and then syncs the directory of `newpath`.  0, or non-zero for an
// absent path or a failed step.
int safe_rename(const char* oldpath, const char* newpath);

// Opens the directory part of `path` (or "." when it has none), syncs it and
// closes it, so a rename or creation in it survives a power cut.  0 or 1.
int sync_parent_dir(const char* path);
