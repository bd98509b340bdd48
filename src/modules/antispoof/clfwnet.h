// Anti-spoofing: which networks may appear as source addresses behind which
// interface.  The rules are kept in nets-500.tab and loaded into the kernel
// module's interface tables (33: interfaces, 34: networks of an interface).
//
// nets-500.tab, little-endian: the active flag (1 byte), the rule count
// (signed 32-bit), then each rule's 52-byte image (its list pointer written
// as zero) followed at once by its `netEntsSize` bytes of name list.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "records/filters/antispoof.h"
#include "store/kernel/fwcarga.h"

constexpr const char* kNetsFile = "/vekmar/config/firewall/nets-500.tab";
constexpr const char* kNetsTemp = "/vekmar/config/firewall/nets.temp";

// The stored rules into a new array (released with clfwnet_destroy_nets).
// 0 (a missing file: no rules, flag 0); -1 the file cannot be opened or
// read; -2 a short read, a count or list length the file does not hold, a
// name list without its end, or no memory for a list; -3 no memory for the
// array.  On failure the caller gets no rules and flag 0.
int clfwnet_recebe_nets(NetRule** rules, int* count, vki8* ativo);
// The same over a file's bytes.
int clfwnet_parse_nets(const void* data, size_t len, NetRule** rules, int* count, vki8* ativo);

// With `salva` set, saves the rules (mode 0600) and records the change;
// then, unless the change log refused it, loads the kernel: parameter 34
// (the flag), table 33 flushed, the external interfaces, then each internal
// interface with its networks, each network also sent for every external
// interface.
// 0; save: -1 the temporary file not created, -2 a later write failed (the
// old file kept), -8 the change log refused (the new file stays, the kernel
// is not loaded); load: -3 an external interface lists networks, -5 the
// entity table, -6 an entity missing, -7 a network name neither network nor
// host (nor a group of them), -4 memory; a refused kernel request gives its
// step's base minus errno: -1000 the parameter, -2000 the flush, -3000 an
// external interface, -4000 an internal one, -5000 a network of an
// interface, -6000 that network for an external interface.
int clfwnet_grava_nets(const NetRule* rules, int count, vki8 ativo, int salva, int lockNum);

// Frees every list and the array; the array becomes null and the count 0.
void clfwnet_destroy_nets(NetRule** rules, int* count);

// 1 when a stored rule is for that interface entity or lists the entity, else
// 0 (also when the file cannot be read).
int clfwnet_check_ents(const Entity* e);
// 1 when the rule's own list names `name`.
int check_net_ents(const NetRule* r, const char* name);

// Networks as the kernel takes them, address and mask in host order.
struct NetList {
  fwfiltra_rede rede;
  NetList* next;
};

// Puts the network or host `name` of the entity table at the front of
// `*list` (a host with mask 255.255.255.255).  0; -6 no such entity; -7
// neither network (type 0) nor host (type 1), or its address or mask not a
// dotted IPv4 text; -4 no memory.
int adiciona_net(NetList** list, const Entity* table, int count, const char* name);
// Frees a list of adiciona_net and sets it null.
void clfwnet_free_list(NetList** list);
