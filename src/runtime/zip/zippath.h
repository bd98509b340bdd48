// What the zip unit shares between writing and extracting: the minizip file
// functions that create archives private to their owner, and the checked walk
// from a base directory to a member's target.
#pragma once

#include <minizip/ioapi.h>

#include <string>
#include <vector>

// minizip's stdio file functions, except that a created or rewritten archive
// gets no permission bits for others.
void vkzip_file_functions(zlib_filefunc64_def* def);

// A member name is refused when it is absolute ('/' or '\' first) or has ".."
// as a component between separators ('/' or '\') or at either end.
bool vkzip_name_refused(const char* name);

// The text after the last '/' or '\' (empty for a directory member).
const char* vkzip_last_component(const char* name);

// Where `base` followed directly by `rel` (no separator added) leads: the
// base up to its last '/' is the anchor, trusted and opened as given ("./"
// when the base has none); the rest is split at '/' into the directories
// below it (empty and "." components dropped) and the last component (empty
// when the joined path ends in '/').
struct VkZipPath {
  std::string anchor;
  std::vector<std::string> dirs;
  std::string last;
};
VkZipPath vkzip_split(const char* base, const std::string& rel);

// The directory that holds a target, open, and the target's own name.
struct VkZipTarget {
  int parent_fd = -1;
  std::string last;
  VkZipTarget() = default;
  VkZipTarget(const VkZipTarget&) = delete;
  VkZipTarget& operator=(const VkZipTarget&) = delete;
  ~VkZipTarget();
};

// Opens the anchor of `base` + `rel` and every directory after it without
// following a symbolic link, creating (mode 0775) those that are missing when
// `create` is set; each one created is added to `created` (when given) as its
// path below the anchor, parents first.  The last component goes to
// `t->last`.  0, or -1 when a directory is missing, is a link or cannot be
// opened or created.
int vkzip_open_parent(const char* base, const std::string& rel, bool create, VkZipTarget* t,
                      std::vector<std::string>* created = nullptr);
