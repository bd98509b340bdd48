// Security associations of the encrypted client channels: the records of
// crypt_ex-450.tab (84 bytes each, written elsewhere) loaded into kernel
// tables 6 (direction non-zero) and 7 (direction 0).
#pragma once

#include <cstddef>
#include <vector>

#include "store/kernel/fwcarga.h"

constexpr const char* kCryptExFile = "/vekmar/config/firewall/crypt_ex-450.tab";
// Kernel parameter 12 is 1 while a load is under way.
constexpr int kCryptLoadingParam = 12;

// The whole records of a file's bytes (a remainder is ignored).
std::vector<crypt_expand> clfw_parse_crypt_expand(const void* data, size_t len);

// Loads the file's associations.  With `replace` the tables are emptied and
// filled again; otherwise `prev` (what the kernel holds, in order) is brought
// to the file's content: associations no longer in the file are removed and
// new ones sent at their position, equal ones left in place.  0 when the
// kernel took the load (SIGHUP then goes to fwsamgrd); 1 when the file cannot
// be read, the loading flag cannot be set or a flush fails; otherwise the
// kernel's failure (a failed removal fails the load too, since the kernel
// would no longer hold what the caller believes).  The loading flag is
// always cleared again.
int fw_envia_crypt_expand_ex(int replace, const crypt_expand* prev, int n_prev);

// 0 when two associations are the same, else non-zero (the first differing
// field decides).
int fw_compare_crypt_expand(const crypt_expand* a, const crypt_expand* b);
