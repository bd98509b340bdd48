// String unit: case-insensitive comparison and search, Latin-1 upper case,
// packed multi-string lists, numbers in names and the natural order of
// network interface names.  Character classes are those of the "C" locale.
#pragma once

#include <cstddef>

// 0 when equal ignoring the case of ASCII letters, else the difference of the
// first differing bytes as written (unsigned).
int strnicmp(const char* a, const char* b, size_t n);
int stricmp(const char* a, const char* b);

// Upper case of an ASCII letter or of a Latin-1 small letter (0xE0-0xFE but 0xF7).
unsigned char exttoupper(unsigned char c);
// As stricmp, with exttoupper deciding equality.
int strextcmp(const char* a, const char* b);

void strlwr(char* s);
// Copies `src` upper-cased into `dst` (room for strlen(src) + 1); returns the length.
size_t strtoupper(const char* src, char* dst);

// First occurrence of `pattern` in `text` ignoring case; `text` for an empty
// pattern; null when none.  strnistr tries only the first `limit` positions.
char* stristr(const char* text, const char* pattern);
char* strnistr(const char* text, const char* pattern, size_t limit);

// Packed multi-string list: "a\0bc\0\0" has size 6; empty is (null, 0).
int insertString(char** list, int* size, const char* s);
int removeString(char** list, int* size, char* element);
// 1 when `s` equals one of the list's elements, else 0.
int find_str_in_array(const char* list, const char* s);

// The first run of decimal digits as a number; -1 when there is none.
int numeroString(const char* s);

// -1, 0 or 1: natural order of names like eth1, eth1:2, eth1.100, eth1.100:2.
int strnatcmp_itf(const char* a, const char* b);
