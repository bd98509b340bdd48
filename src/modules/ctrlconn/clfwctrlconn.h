// Connection control: how many connections one source address may hold
// towards a service.  The rules are kept in ctrlconn-500.dat and expanded,
// source by destination by service, into the kernel module's table 32.
//
// ctrlconn-500.dat, little-endian: for each rule its 40-byte image (pointer
// slots meaningless, `next` zero in the last one) followed by its source,
// destination and service lists, each closed by an empty name.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "records/filters/antispoof.h"

constexpr const char* kCtrlConnFile = "/vekmar/config/firewall/ctrlconn-500.dat";
constexpr const char* kCtrlConnTemp = "/vekmar/config/firewall/ctrlconn.tmp";

// The stored rules as a new list (released with clfwctrlconn_destroy).
// 0 (a missing file: no list); -1 the file cannot be opened or read, or no
// memory for a rule; -2 a rule image cut short; -3 a name list without its
// end or no memory for it.  On failure the caller gets no list.
int clfwctrlconn_le(CtrlConnRule** head);
// The same over a file's bytes.
int clfwctrlconn_parse(const void* data, size_t len, CtrlConnRule** head);

// With `salva` set, saves the list (mode 0600, root:wheel, or root's group
// where there is no wheel group) and records the change; then, unless the
// change log refused it, empties table 32 and sends every enabled rule's
// expansion.
// 0; save: -1 the temporary file not created, -2 a later write failed (the
// old file kept), -10 the change log refused (the new file stays, the kernel
// is not loaded); load: -3 the entity table, -4 the flush, -5 a source or
// destination list does not expand, -6 an entity missing, -7 a source or
// destination neither network nor host, a service not a service, or a
// service protocol the kernel has no number for, -8 an address that does
// not convert (255.255.255.255 included), -9 a record refused.
int clfwctrlconn_grava(const CtrlConnRule* head, int salva, int lockNum);

// Frees each rule with its three lists; the list becomes null.
void clfwctrlconn_destroy(CtrlConnRule** head);

// 1 when a stored rule, enabled or not, names the entity in a list, else 0
// (also when the file cannot be read).
int clfwctrlconn_check_ents(const Entity* e);
// The three lists of one rule, sources first.
int check_ctrl_all_ents(const CtrlConnRule* r, const char* name);
// One list.
int check_ctrl_ent(const char* list, const char* name);
