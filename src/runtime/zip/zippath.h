// What the zip unit shares between writing and extracting: the minizip file
// functions that create archives private to their owner, and the checked walk
// from a base directory to a member's target.
#pragma once

#include <minizip/ioapi.h>

#include <string>

// minizip's stdio file functions, except that a created or rewritten archive
// gets no permission bits for others.
void vkzip_file_functions(zlib_filefunc64_def* def);

// A member name is refused when it is absolute ('/' or '\' first) or has ".."
// as a component between separators ('/' or '\') or at either end.
bool vkzip_name_refused(const char* name);

// The text after the last '/' or '\' (empty for a directory member).
const char* vkzip_last_component(const char* name);

// The directory that holds a target, open, and the target's own name.
struct VkZipTarget {
  int parent_fd = -1;
  std::string last;
  VkZipTarget() = default;
  VkZipTarget(const VkZipTarget&) = delete;
  VkZipTarget& operator=(const VkZipTarget&) = delete;
  ~VkZipTarget();
};

// The target is `base` followed directly by `rel` (no separator added).  The
// base up to its last '/' (or "." without one) is trusted and opened as
// given; every directory after it is opened without following a symbolic
// link, and created (mode 0775) when missing and `create` is set.  The last
// component of the joined path (empty when `rel` ends in '/') goes to
// `t->last`.  0, or -1 when a directory is missing, is a link or cannot be
// opened or created.
int vkzip_open_parent(const char* base, const std::string& rel, bool create, VkZipTarget* t);
