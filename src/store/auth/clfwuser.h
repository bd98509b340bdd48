// The local user base users.passwd: the accounts that the firewall itself
// authenticates, with salted password hashes.  Every read and write of the
// file holds an exclusive flock on users.lock, across processes.
#pragma once

#include "records/system/accounts.h"
#include "runtime/types/vktypes.h"

constexpr const char* FW_PWD_FILE = "/vekmar/config/firewall/users.passwd";
constexpr const char* FW_PWD_LOCK_FILE = "/vekmar/bin/firewall/run/users.lock";

// The local user table.  With the cache loaded, *pwd is the cache itself
// (not to be freed); otherwise a new array the caller frees (NULL and 0 for
// a file that cannot be opened or holds no users).  0; -1 an argument NULL;
// -2 the lock file cannot be opened or locked; -3 the size cannot be found
// or the file not read whole; -4 no memory; -5 the document does not unpack.
int fw_recebe_fw_pwd(fw_pwd** pwd, int* table_size);

// Packs the table and saves it with fw_grava_fw_pwd_empacotado; 3 when
// packing fails, else that result.
int fw_grava_fw_pwd(const fw_pwd* pwd, int table_size, vku32 lockNum);

// Under the lock, saves the packed document atomically (mode 0640,
// root:daemon), reports the change under `lockNum` and tells fwverifyd.
// 0; 1 the lock not taken or the save failed; 2 the change report failed
// (the file is saved and fwverifyd is not told).
int fw_grava_fw_pwd_empacotado(const char* buf, int buf_size, vku32 lockNum);

// Copies into *pwd the last record whose login equals `login` exactly; the
// login of *pwd is emptied first.  0 found, 2 none, or the reader's code.
int fw_get_pwd(fw_pwd* pwd, const char* login);

// The hash text of `senha` with the first 4 characters of `salt`: the salt,
// then the MD5 of salt and password in 32 lowercase hexadecimal digits (36
// characters).  A stored `pass` serves as the salt.  The buffer belongs to
// the calling thread and is overwritten by its next call.  A salt of fewer
// than 4 characters, or no password, gives an empty text, which matches no
// stored hash.
const char* fw_pwd_crypt(const char* senha, const char* salt);

// True when `senha` is the password of `pwd`; the hashes are compared in
// constant time, and a stored hash that is not 36 characters never matches.
bool fw_pwd_check(const char* senha, const fw_pwd* pwd);

// The cache of this process: loaded by fw_pwd_init_cache when not loaded (0,
// or -6 when the table cannot be read; a base with no users leaves it
// unloaded), reloaded by fw_pwd_update_cache (the reader's code), freed by
// fw_pwd_clear_cache.  Used by one thread at a time.
int fw_pwd_init_cache();
int fw_pwd_update_cache();
void fw_pwd_clear_cache();
