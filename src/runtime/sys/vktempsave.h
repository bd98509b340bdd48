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

struct VkTempSave {
  std::string target;
  std::string temp;  // empty when no temporary file exists
};

// Creates `target`_XXXXXX in the target's directory with `mode` (and `uid`,
// `gid` unless they are -1), writes `data` and syncs it.  0 on success; -1
// when the temporary file cannot be created; -2 when writing, syncing or
// setting its properties fails (the temporary file is then removed).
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
