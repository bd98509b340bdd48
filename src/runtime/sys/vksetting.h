// Numeric settings kept one to a file under the sandbox root: a decimal
// number, with blanks and a line end around it allowed.  A setting that is
// absent, unreadable or out of its range gives its default, so a damaged
// file never takes a limit away.
#pragma once

#include <cstddef>

// The number in `text` (`len` bytes): optional blanks, decimal digits,
// optional blanks (a line end included); false for anything else, a sign
// or a value past 2^63 - 1 included.
bool vk_parse_setting_number(const char* text, size_t len, long long* value);

// The setting stored at the system path `sys_path` (under the sandbox
// root) when it holds a number from `lo` to `hi`, else `def`.
long long vk_setting_number(const char* sys_path, long long def, long long lo, long long hi);
