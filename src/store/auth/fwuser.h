// The administrators file usuarios.tab: the accounts allowed to administer
// the firewall, a plain sequence of 72-byte records in the order they were
// added.  Deleted records stay in place (level -1) until the file is
// compacted.  Every change replaces the file atomically, so a crash leaves
// the old list or the new one.  Changed only by the configuration daemon,
// one request at a time; no lock guards it.
#pragma once

#include <cstddef>
#include <vector>

#include "records/core/users.h"
#include "runtime/types/vktypes.h"

constexpr const char* FW_USERS_FILE = "/vekmar/config/firewall/usuarios.tab";
constexpr const char* FW_USERS_TMP = "/vekmar/config/firewall/usuarios.tmp";

// One administrator as stored.
struct tipo_usuario {
  signed char nivel;  // level of rights; -1 a deleted record
  char login[15];     // at most 14 characters
  char nome[40];      // at most 39 characters
  vku8 hash[16];      // MD5 of the password (unsalted)
};
static_assert(sizeof(tipo_usuario) == 72);
static_assert(offsetof(tipo_usuario, login) == 1 && offsetof(tipo_usuario, nome) == 16);
static_assert(offsetof(tipo_usuario, hash) == 56);

// Reads the records of a file's content (a trailing piece shorter than a
// record is not one), their texts terminated within their fields.
void fwuser_parse(const void* buf, size_t len, std::vector<tipo_usuario>* out);

// The first record whose login equals `login` ignoring case; NULL when
// none, when that record is deleted, or when the file cannot be read.  The
// result belongs to the calling thread and is overwritten by its next call.
tipo_usuario* fw_get_user(const char* login);

// The next record that is not deleted, from a process-wide iterator that
// opens the file on its first call; NULL at the end, and the next call
// starts again.  The same kind of result as fw_get_user.
tipo_usuario* fw_get_next_user();

// Adds or replaces an administrator.  With `hash` 0 the hash field holds the
// password as text (up to 16 bytes, NUL-terminated when shorter) and is
// replaced, in the caller's record too, by its MD5 digest.  The first record
// with the same login ignoring case, deleted or not, is overwritten in
// place; otherwise the record is appended.  0; 1 the file cannot be read or
// saved; 2 the change report failed.
int fw_add_user(int hash, tipo_usuario* usuario, vku32 lockNum);

// Marks deleted the first record whose login equals `login` ignoring case
// (level -1, name and digest zeroed, login kept).  0; 1 the file cannot be
// read or saved, no record matches, or the first match is already deleted;
// 2 the change report failed.
int fw_del_user(const char* login, vku32 lockNum);

// Drops the deleted records, keeping the order, and resets the iterator.
// The file keeps its mode and owner.  0 or 1.
int compact_user();

// Every administrator that is not deleted, as User_def records (84 bytes
// each, pass_flag 2, next NULL), last record of the file first, in a new
// buffer the caller frees; `*t_dados` is its length in bytes.  0 (NULL and
// 0 when there are none or the file is missing), -2 when memory runs out, -3
// when the file cannot be read or is larger than 100000 records.
int fw_recebe_users(void** dados, int* t_dados);

// Replaces the whole file with the User_def records of `dados` (`t_dados`
// bytes); 0 bytes removes the file and reports nothing.  Mode 0640,
// root:daemon.  0; -1 not a whole number of records; -2 the new file cannot
// be created; -3 writing or replacing it fails; -4 the report fails.
int fw_grava_users(const void* dados, int t_dados, vku32 lockNum);

// The first of `user_size` records whose login equals `login` exactly, or
// NULL.
User_def* fw_search_user(const char* login, User_def* user_def, int user_size);
