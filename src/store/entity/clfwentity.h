// The entity table: /vekmar/config/firewall/entidades-600.tab (the gzip
// container of the entities document, sorted by name), merged on every load
// with the internal entities of internal_ents/pat_search_ents.xml and given
// a host entity for every cluster member address that has none.  A
// process-wide cache hands out deep copies; lookups search by halving.
//
// A table handed out is released with fw_destroy_ents or libera_entidade.
#pragma once

#include <cstdio>

#include "records/core/entity.h"
#include "records/system/params.h"
#include "store/cluster/clfwpulse_info.h"

// The files the table is built from.
constexpr const char* kEntityFile = "/vekmar/config/firewall/entidades-600.tab";
constexpr const char* kInternalEntityFile = "/vekmar/config/firewall/internal_ents/pat_search_ents.xml";
constexpr const char* kPatSearchDir = "/vekmar/config/firewall/pat_search";

// ---- reading and the cache

// A deep copy of the cached table, reloaded first when either file changed
// (modification time to the nanosecond, inode or size).  0, or 1 when it
// cannot be loaded or copied.  An empty table gives no array and count 0.
// Thread-safe.
int fw_recebe_entity(Entity** table, int* count);

// Loads the table without the cache.  0 (a missing entity file is an empty
// table); -1 the entity file unreadable; -2 the internal file unreadable; -3
// the entity document does not unpack; -4 the merge fails; -5 the merged
// document does not unpack; -6 the cluster hosts cannot be added.
int fw_recebe_entity_ex(Entity** table, int* count);

// Adds a host entity (IPv4 or IPv6) for every address of every cluster
// member that no host entity of the table has, named "FW_CL_<address>-<n>"
// with the smallest free n, and sorts the table again.  0, or -1 (the table
// is then as it was).
int adjust_fw_entities(Entity** table, int* count);
// The same with the members given.
int adjust_fw_entities_with(Entity** table, int* count, const fwpulse_info* info, int n_info);

// ---- saving

// The temporary file the table is saved through.
constexpr const char* kEntityTempFile = "/vekmar/config/firewall/entidades.tmp";

// Saves the table (fw_grava_entity_ex with the kernel kept in step).
int fw_grava_entity(Entity* table, int count, int lockNum);
// Saves the table: sorts it by name (the caller keeps it, whole); rewrites
// the pattern files; installs the CA of every CA entity (its file name goes
// into the saved copy's `cert_file`); keeps the old internal certificate-name
// entities; writes the file (mode 0640, root:daemon); removes the CA files
// and RADIUS user files no entity names; with `kernelOk`, takes changed
// pipes and counters out of kernel tables 30 and 31 and sends the new and
// changed ones (a kernel failure stops the kernel updates, not the save);
// records the change under `lockNum`; signals the daemons that read the
// table; asks the IPsec daemon to reload its credentials.
// 0; 1 the pattern directory, the packing or the file failed (the old file
// untouched); 2 the change not recorded.
int fw_grava_entity_ex(Entity* table, int count, int lockNum, int kernelOk);

// ---- lookup

// The entity of that name (the first 37 bytes compared), or null.  The table
// must be sorted by name.
Entity* fw_procura_entity_bin(const Entity* table, int count, const char* name);
// The sort order: strncmp over the 37-byte names.
int comparaEnts(const void* a, const void* b);
// Does nothing: tables are sorted when saved and when cluster hosts are added.
void fw_ordena_entity(Entity* table, int count);

// Member `i` of a group's member array, whichever form the members take.
const char* fw_ent_member_name(const Entity* e, int i);
// 1 when an entity has that name or a group (type 2) has it as a member.
int fw_find_ent(const Entity* table, int count, const char* name);
// 1 when a group (type 2) of the table has that member.
int fw_find_ent_in_set(const Entity* table, int count, const char* name);
// 1 when `e` is a group (type 2) with that member.
int check_if_ent_belong_in_set(const Entity* e, const char* name);

// Clears `out`, then copies by value the entity that `log_remoto_ent` names.
// 0 found; 1 the name empty, the table unreadable or the name absent.
int fw_getremoteent(Entity* out, const parametro_reg* p);
// A new deep copy of the named entity (released with fw_destroy_ents(e, 1)),
// or null.
Entity* fwGetSingleEnt(const char* name);

// ---- copies and release

// Clears the pointers of what the entity's type owns, releasing nothing: for
// a record whose pointers mean nothing here (read from a file image, or a
// by-value copy whose parts belong to another).
void fw_ent_detach(Entity* e);
// Whether the entity's type owns memory through its pointers.
bool fw_ent_owns_data(const Entity* e);

// Deep copy: 0, or 1 when memory runs out (`to` then owns nothing).
int fw_copy_entity(const Entity* from, Entity* to);
// Deep copy of a whole table; null for count 0 or on failure.
Entity* fw_clone_entity_table(const Entity* table, int count);
// Releases what the entities own, then the array, and gives freed heap back
// to the system.  Whoever keeps an entity of the table takes a deep copy.
void fw_destroy_ents(Entity* table, int count);

// Appends a copy of a search-pattern entity (name, flags, type, icon and its
// pattern list) and raises the count.  0, or 1 when memory runs out (the
// table and count unchanged).
int fw_internal_vekmar_entities_add(Entity** table, vku16* count, const Entity* e);
// Removes, compacting in place, every internal entity (flag 0x10) and every
// entity of flags 0 named "Excecoes Vekmar", releasing their pattern lists.
void fw_internal_vekmar_entities_clean(Entity* table, int* count);

// ---- pattern files

// Replaces the pattern directory whole: the new set, one "<name>.tab" per
// entity of type 25 or 27 with a line "<length>-<text>-<op>" per pattern, is
// written in a new directory beside it (owner daemon:daemon) and swapped in,
// so a reader, or a save killed on the way, sees the old set or the new one.
// The old set stays beside it until the next save.  An entity whose name is
// empty or holds a "/" gets no file, nor does one whose file cannot be
// created.  `kernelOk` is the writer's and changes nothing here.  0, or 1
// when the directory cannot be made or swapped in (the old set kept).
int fw_save_entity_pat_search(const Entity* table, int count, int kernelOk);
// One search-pattern entity (type 25, flags 0) per file of the directory,
// sorted by name.  0 (an empty directory gives no array); -1 the directory
// cannot be opened; -2 memory.
int fw_recebe_entity_pat_search(Entity** table, int* count);
// The patterns of one file's bytes, in order, into a new list (null for
// none).  0, or -2 for memory.
int fw_parse_pat_search(const char* data, size_t len, ent_search_pat** out);

// ---- name lists and whole files

// Expands a name list (names each ended by a zero byte, closed by an empty
// name), replacing each group (type 2 or 22) by its members in member order,
// into a new list with an extra zero byte at its end (released with free).
// 0 (null input: null output); -1 memory; -2 a name not in the table; -3 a
// member not in the table; -4 a member neither host nor network.
int fw_expande_ents(const char* names, char** out, const Entity* table, int count);
// Writes a name list with its closing empty name; null or empty: two zero
// bytes.  0; -1 a name not written; -3 the two zero bytes not written.
int fw_grava_ents(const char* names, FILE* f);
// Reads up to and including two consecutive zero bytes into a new buffer
// (released with free).  0; -1 memory; -2 a read failure, the end of the
// stream, or a list longer than 16 MiB.
int fw_le_ents(char** names, FILE* f);
// A whole file in a new buffer with a zero byte after it (released with
// free).  0 (a missing or empty file: no buffer, size 0); -1 other failures;
// -2 memory.
int fw_recebe_arquivo(const char* path, char** buf, int* size);
// Reads an entity file of the older binary form (a 32-bit count, 208-byte
// records, each group followed by its 37-byte member names).  0 (a missing
// file: empty table); 1 a short or inconsistent file; 2 memory.
int fw_carrega_entidade_generica(const char* path, Entity** table, int* count);
// The same over the file's bytes.
int fw_parse_entidade_generica(const void* data, size_t len, Entity** table, int* count);
