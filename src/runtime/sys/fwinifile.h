// INI files: sections of name-value pairs read into a list, looked up with
// typed getters, edited and written back.
//
// File syntax, line by line: leading blanks are skipped; empty lines and lines
// beginning with "#" are ignored; trailing blanks and line ends are dropped.
// The first "[" or "=" decides the kind: "[name]" opens a section (text around
// the brackets ignored), "name = value" adds a pair to the current section.
// There is no quoting or escaping.  Names compare exactly; duplicates stay and
// lookups find the first.
//
// Paths are used exactly as given (callers build system paths with
// vk_root_path()).  A list belongs to one thread at a time.
#pragma once

#include "runtime/types/vktypes.h"

// Each node is one allocation holding its texts; release the whole list with
// fwini_destroy_tags.
struct fwini_value {
  fwini_value* p_next;
  char* name;
  char* value;
};

struct fwini_tag {
  fwini_tag* p_next;
  char* name;
  fwini_value* p_vals;
};

enum {
  FWINI_OK = 0,
  FWINI_NOT_FOUND = 1,  // getters and deletions: nothing matched
  FWINI_DUPLICATE = 1,  // setters: another pair of that name remains
  FWINI_ERR_NO_SECTION = -10,
  FWINI_ERR_IO = -11,  // a read, write, flush, sync or close failed
  FWINI_ERR_NO_MEMORY = -12,
  FWINI_ERR_OPEN = -13,
  // A text holds a line break or makes too long a line, or a name would not
  // read back as itself: a section name holding "]"; a pair name starting
  // with "#" or ";", holding "[" or "=", or with a blank at either end.
  FWINI_ERR_BAD_TEXT = -14,
};

// Longest line, line end included, that the reader takes.
constexpr int kFwiniMaxLine = 81919;

// Reads `path` into *list (set empty on entry; the caller must not pass a list
// it still holds).  FWINI_OK; FWINI_ERR_OPEN (the list stays empty);
// FWINI_ERR_NO_SECTION; FWINI_ERR_IO; FWINI_ERR_NO_MEMORY; or the number of
// the first bad line (from 1, every line counted), where the read stopped.
// On every result but FWINI_ERR_OPEN, the sections read so far are in *list.
int fwini_read_file(const char* path, fwini_tag** list);

// Writes the list: per section "[name]", one "name = value" line per pair and
// an empty line.  The file is replaced as a whole through a temporary file in
// the same directory and a rename; an existing file's mode is kept (a new one
// gets 0666 less the umask).  FWINI_OK; FWINI_ERR_OPEN (temporary file not
// created); FWINI_ERR_IO; FWINI_ERR_BAD_TEXT (a text or name that would not
// read back, see above; nothing is written).
int fwini_write_file(const char* path, const fwini_tag* list);

// The value inside the list (valid until the list changes), or null.
const char* fwini_get_val(const fwini_tag* list, const char* tag, const char* name);

// FWINI_OK with the number (decimal after optional blanks and sign; trailing
// text ignored); FWINI_NOT_FOUND when the pair is missing or empty, does not
// begin with a number or the number does not fit (*out unchanged).
int fwini_get_val_int(const fwini_tag* list, const char* tag, const char* name, int* out);
int fwini_get_val_long(const fwini_tag* list, const char* tag, const char* name, vki64* out);

// The comma-separated numbers of the value in a new array (free() it) and
// their count.  An item that is not a number reads as 0; empty items are
// skipped.  FWINI_OK; FWINI_NOT_FOUND when the pair is missing or empty;
// FWINI_ERR_NO_MEMORY.  On failure *out is null and *count 0.
int fwini_get_val_int_array(const fwini_tag* list, const char* tag, const char* name, int** out, int* count);

// Sets a pair: the first pair `name` of the first section `tag` is removed
// (with its section when that leaves it empty); the section is found again
// or made at the front of the list, and the new pair goes to the front of
// its section.  FWINI_OK; FWINI_DUPLICATE when a pair of that name remains
// (nothing added); FWINI_ERR_NO_MEMORY; FWINI_ERR_BAD_TEXT for a text or
// name that would not read back (the list is left unchanged).
int fwini_set_val(fwini_tag** list, const char* tag, const char* name, const char* val);
int fwini_set_val_int(fwini_tag** list, const char* tag, const char* name, int val);
int fwini_set_val_long(fwini_tag** list, const char* tag, const char* name, vki64 val);
// The numbers joined by ", "; an empty array sets an empty value.
int fwini_set_val_int_array(fwini_tag** list, const char* tag, const char* name, const int* vals, int count);

// Removes the first pair `name` of the first section `tag`, and the section
// when it is left without pairs.  FWINI_OK or FWINI_NOT_FOUND.
int fwini_del_val(fwini_tag** list, const char* tag, const char* name);
// Removes the first section `tag` with all its pairs.  FWINI_OK or
// FWINI_NOT_FOUND.
int fwini_del_tag(fwini_tag** list, const char* tag);
// Releases every section and pair; *list becomes null.
void fwini_destroy_tags(fwini_tag** list);
