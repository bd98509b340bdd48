// Atomic replacement of a small system file in two steps, so that a caller can
// check the new content with the program that reads it before it goes live:
// the text is written and synced to a temporary file beside the target, then
// renamed over it and the directory synced.  A reader sees the old file or the
// whole new one, never a part.
// Built on the durable-save primitives of vkfile.h; used where the new file
// must pass a check (sshd -t, rsyslogd -N1) before it replaces the old one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// One temporary file on its way to replacing its target.  The temporary file
// stays marked as in use (see vk_open_temp) until the commit or the discard,
// so the stale-file cleanup of a concurrent save of the same target leaves it
// alone; one not committed is discarded when the record goes.
struct VkTempSave {
  std::string target;
  std::string temp;  // empty when no temporary file exists
  int hold = -1;     // a descriptor of the temporary file, keeping its lock

  VkTempSave() = default;
  VkTempSave(const VkTempSave&) = delete;
  VkTempSave& operator=(const VkTempSave&) = delete;
  ~VkTempSave();
};

// Creates the temporary file for a save of `target` and returns a descriptor
// open for writing (never 0), which the caller writes, syncs and closes.
// With `temp` null or naming the target, a unique file beside the target
// (vk_open_temp_mode); otherwise the caller's path, created afresh and
// exclusively: whatever lay there (a file left by a crash, possibly with a
// wider mode, or a link) is removed first and never followed.  Created with
// `mode`, the umask applying.  -1 when the file cannot be created.
int vk_tempsave_open(VkTempSave* save, const std::string& target, const char* temp, mode_t mode);

// Creates `target`'s unique temporary file in the target's directory with
// `mode` (and `uid`, `gid` unless they are -1), writes `data` and syncs it.
// 0 on success; -1 when the temporary file cannot be created; -2 when
// writing, syncing or setting its properties fails (the temporary file is
// then removed).
int vk_tempsave_write(VkTempSave* save, const std::string& target, std::string_view data, mode_t mode,
                      uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// Renames the temporary file over the target and syncs the directory.  0; -2
// when the rename fails (temporary file removed, target untouched); -3 when
// the new content is in place but the directory could not be synced, so it
// may not survive a power loss.
int vk_tempsave_commit(VkTempSave* save);

// Removes the temporary file, if any.
void vk_tempsave_discard(VkTempSave* save);

// Reads the whole file into `out` when it holds at most `max_bytes`.  0; -1
// when it cannot be opened (errno kept, so ENOENT tells a missing file); -2
// on a read error or when the file is larger than `max_bytes`.
int vk_read_bounded(const std::string& path, size_t max_bytes, std::string* out);
// The same for `path` taken from the open directory `dirfd`.
int vk_read_bounded_at(int dirfd, const std::string& path, size_t max_bytes, std::string* out);
