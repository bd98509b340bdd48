// The firewall's accounts: the administrators (User_def) and the local user
// base (fw_pwd, the content of `users.passwd`), as documents.
#pragma once

#include <cstddef>

#include "records/core/users.h"

// One local user.
typedef struct fw_pwd_ {
  char login[64];
  char name[64];
  char group[64];
  char pass[48];  // 4 salt characters then 32 lower-case hexadecimal digits
} fw_pwd;
static_assert(sizeof(fw_pwd) == 240);
static_assert(offsetof(fw_pwd, name) == 64 && offsetof(fw_pwd, group) == 128 && offsetof(fw_pwd, pass) == 192);

// Packs `n_users` records of the array (their `next` links are not
// followed).  -3 for NULL outputs, a negative count, or a count without a
// table; no table or a count of 0 gives a NULL text, length 0 and 0.  The
// text is released with free.
int empacota_users(char** buffer, int* bufLen, const User_def* mTable, int n_users);

// A new array, its records also chained through `next` in array order.
// `name`, `login` and `pass` are required; a missing `admin` or `pass_flag`
// is 0.  Empty input gives NULL and 0; any failure gives NULL and 0.  The
// array is released with free, as one block.
int desempacota_users(const char* buffer, int bufLen, User_def** mTable, int* mNumUsers);

// -3 for NULL outputs or a count without a table; a count of 0 gives a NULL
// text, length 0 and 0, so an empty base is an empty file.
int empacota_fw_pwd(char** buf, int* buf_len, const fw_pwd* pwds, int n_pwd);

// Every element of a user is required.  Empty input gives NULL and 0; any
// failure gives NULL and 0.  The array is released with free.
int desempacota_fw_pwd(const char* buf, int buf_len, fw_pwd** pwds, int* n_pwd);
