// What the captive-portal and single-sign-on units share: their settings
// documents as record-engine tables of fixed-room entity names, the stored
// container (root:daemon, 0640), and the pieces they apply to the running
// system (the service's local account, its session timeout in the kernel,
// the bypass rule of a server address).
#pragma once

#include "records/engine/recfield.h"
#include "runtime/types/vktypes.h"

// The repeated "ent" element of a name list ("hosts_ents/ent"), each holding
// its 37-byte name in "name".
extern const RecTable kClfwmodEntNameTable;

// Appends a copy of a non-empty name, cut to its 37-byte room, to such a
// list: 0; -1 no name; -2 no memory (the list as it was).
int clfwmod_add_name(char*** names, int* n, const char* name);
// Frees the list and its names, and zeroes both.
void clfwmod_free_names(char*** names, int* n);
// Whether the list holds `name` (compared over an entity name's width).
bool clfwmod_name_listed(char** names, int n, const char* name);

// Saves `len` bytes as the container at `sys_path` through `sys_temp`, mode
// 0640, owner root:daemon.  0, or -1 when nothing was written.
int clfwmod_store_doc(const char* sys_path, const char* sys_temp, const char* text, int len);

// The stored document into a new buffer (freed with std::free): 0 read; 1 no
// file (no buffer); -1 the file cannot be read.
int clfwmod_load_text(const char* sys_path, char** text, int* len);

// The packed document of a record through `spec` into a new buffer (freed
// with std::free): 0, or the engine's code.
int clfwmod_pack_doc(const RecDocSpec* spec, char** text, int* len, const void* rec);

// The service's account: `login` in group daemon with home
// /vekmar/bin/firewall (not created) and the password, which reaches the
// account tools only on their standard input.  0 or vkuseradd's code.
int clfwmod_add_service_user(const char* login, const char* password);
// Deletes the account, forced; a missing one is no error to the callers.
void clfwmod_del_service_user(const char* login);

// Sends a session timeout as kernel parameter `param`: 0 or non-zero.
int clfwmod_send_timeout(int param, vki32 timeout);

// A bypass rule that lets `ip` (network order) reach the SSH port over TCP.
int clfwmod_add_ssh_bypass(vku32 ip);
