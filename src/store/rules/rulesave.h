// The save that the small configuration tables share: the whole content
// through the table's own temporary file, renamed over the target only when
// every byte is written and synced, so a failure leaves the old file.
#pragma once

#include <sys/types.h>

#include <string_view>

// `path` and `temp` are system paths (put under the sandbox root here).
// With `root_daemon` the file is given to root:daemon before the rename.
// 0 saved; -1 the temporary file cannot be created; -2 a later step failed.
int clfw_save_table(const char* path, const char* temp, std::string_view data, mode_t mode, bool root_daemon);

// The same, the file given to `owner` and `group` before the rename (a null
// name leaves that id as the creator's).  A failed change of owner is no
// error: the mode already keeps others out.
int clfw_save_table_as(const char* path, const char* temp, std::string_view data, mode_t mode, const char* owner,
                       const char* group);
