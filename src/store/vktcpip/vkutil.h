// The TCP/IP configuration library's KEY=value files: the interface files
// under /etc/sysconfig/network-scripts, which the network scripts read by
// sourcing them with the shell.
//
// A file is read into a list of its lines.  An assignment line KEY=value
// (the key a shell name, the value one shell word of plain characters,
// single- and double-quoted parts and backslash escapes, optionally followed
// by a comment) is an entry with its key and its value as the shell sees it;
// blank lines and comments are kept as they stand, and any other line (one
// the shell would run, or whose open quote would swallow the lines after it)
// is kept as a comment.  Saving writes unchanged lines back as they were
// read, so only what a caller set changes in the file.
#pragma once

#include <cstddef>

typedef struct vkutil_tag_ {
  char* key;    // null for a line that is no assignment
  char* value;  // the value as the shell sees it (null with no key)
  char* line;   // the line as written back, without its newline; null once set
  struct vkutil_tag_* next;
} vkutil_tag;

typedef struct vkutil_list_ {
  vkutil_tag* first;
  vkutil_tag* last;
} vkutil_list;

// Reads `path` into `list` (emptied first, without releasing what it held).
// 0; INVALID_ARG a null argument; CANT_READ_FILE the file is missing,
// unreadable, longer than 1 MiB or holds a zero byte (the list then empty);
// MEMORY_ERROR.
int vkutil_read_file(const char* path, vkutil_list* list);

// Sets `key` to `value`: the last assignment of the key when the list has
// one (the one the shell keeps), else a new line at the end.  0;
// INVALID_ARG a null argument, a key that is not a shell name, or a value
// holding a line break (it would start another line of the file);
// MEMORY_ERROR.
int vkutil_modify_tag(vkutil_list* list, const char* key, const char* value);

// The value of the last assignment of `key`, or null.
const char* vkutil_get_tag(const vkutil_list* list, const char* key);

// Writes the list to `path` through a temporary file and a rename (mode
// 0644).  A set entry is written KEY=value, the value in single quotes when
// it holds anything beyond letters, digits and "_.,:/@%+-=" (nothing after
// the "=" for an empty value).  0; INVALID_ARG; CANT_SAVE_FILE (the old file
// untouched).
int vkutil_save_file(const char* path, const vkutil_list* list);

// Releases every line of the list and empties it.
void vkutil_free_list(vkutil_list* list);
