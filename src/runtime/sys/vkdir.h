// Directory helpers on absolute paths: a syntax check, an existence test that
// walks the directory listings, creation of a whole path, recursive removal
// and a depth-first walk with callbacks.
//
// Paths are used exactly as given (callers build system paths with
// vk_root_path()).  Paths and components longer than kVkDirMaxPath bytes are
// refused as if absent or not openable.
#pragma once

#include <cstddef>

constexpr size_t kVkDirMaxPath = 4096;

// Callbacks of the walk: the entry's name, the path of the directory holding
// it (ending in "/"), and the caller's data.  Their results are not used.
typedef int (*work_file)(const char* name, const char* path, void* data);
typedef int (*work_dir_before_open)(const char* name, const char* path, void* data);
typedef int (*work_dir_after_close)(const char* name, const char* path, void* data);

// 1 when `path` is absolute and has no empty component (a leading "//" is
// accepted); with `cleanMode` non-zero every other character must also be an
// ASCII letter or digit.  Else 0.
int vkCheckPath(const char* path, int cleanMode);

// 1 when every component of `path` is found, by name, as a directory entry of
// type directory in its parent's listing (a symbolic link does not count);
// else 0, also for an absent or ill-formed path.  "/" exists.
int vkPathExists(const char* path);

// Creates every missing directory of `path` (mode 0777 less the umask).
// 1 when the path exists afterwards; 0 when ill-formed or a creation failed.
int vkCreatePath(const char* path);

char getDirectorySeparator();

// 1 when `path` is empty or does not begin with "/", 0 when it does, -1 when
// it is absent.
int vkIsRelativePath(const char* path);

// Removes the directory `path` and everything below it.  Symbolic links met
// inside are removed, never followed; `path` itself must not be a link.
// 0 when the walk completed (single entries that could not be removed are
// left); 1 when the path is absent or empty, a directory could not be opened
// or a subdirectory's removal failed.
int removePathRecursive(const char* path);

// Walks the tree below `path` depth first in listing order: for a directory
// entry `f_work_dir_bo`, its own walk, then `f_work_dir_ac`; for any other
// entry (symbolic links included) `f_work_file`.  Any callback may be null.
// 0 when completed; 1 when the path is absent or empty or a directory of the
// tree could not be opened (the walk stops there).
int vkPercorrePathWorkingFiles(const char* path, work_file f_work_file, work_dir_before_open f_work_dir_bo,
                               work_dir_after_close f_work_dir_ac, void* data);
