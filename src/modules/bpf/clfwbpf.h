// Application-filter and IDS rules: their files, the kernel load of their
// address pairs (table 39 for the application filter, table 44 for the IDS),
// the administrator's own IDS filters, filter groups and classifications,
// the built-in filters masked for the administration client, the IDS rules
// resolved for the IDS engine, the signature download status, the update
// package and the application-filter document.
//
// Filter ids from CLFWBPF_USER_FILTER_ID up are the administrator's; lower
// ids are built-in filters, which come from the signature rule files.
#pragma once

#include <minizip/unzip.h>

#include "records/core/entity.h"
#include "records/filters/bpf.h"
#include "records/filters/sigmatch.h"
#include "runtime/types/vktypes.h"

constexpr const char* CLFWBPF_RULES_FILE = "/vekmar/config/firewall/bpf_rules_672.dat";
constexpr const char* CLFWBPF_RULES_TEMP = "/vekmar/config/firewall/bpf_rules_672.tmp";
constexpr const char* CLFWBPF_IDS_RULES_FILE = "/vekmar/config/firewall/bpf_ids_rules_672.dat";
constexpr const char* CLFWBPF_IDS_RULES_TEMP = "/vekmar/config/firewall/bpf_ids_rules_672.tmp";
constexpr const char* CLFWBPF_IDS_FILTERS_FILE = "/vekmar/config/firewall/bpf_ids_filters_672.dat";
constexpr const char* CLFWBPF_IDS_FILTERS_TEMP = "/vekmar/config/firewall/bpf_ids_filters_672.tmp";
constexpr const char* CLFWBPF_GROUPS_FILE = "/vekmar/config/firewall/bpf_filters_groups.dat";
constexpr const char* CLFWBPF_GROUPS_TEMP = "/vekmar/config/firewall/bpf_filters_groups.tmp";
constexpr const char* CLFWBPF_IDS_GROUPS_FILE = "/vekmar/config/firewall/bpf_ids_filters_groups.dat";
constexpr const char* CLFWBPF_IDS_GROUPS_TEMP = "/vekmar/config/firewall/bpf_ids_filters_groups.tmp";
constexpr const char* CLFWBPF_IDS_CLASSES_FILE = "/vekmar/config/firewall/bpf_ids_filters_classifications.dat";
constexpr const char* CLFWBPF_IDS_CLASSES_TEMP = "/vekmar/config/firewall/bpf_ids_filters_classifications.tmp";
constexpr const char* CLFWBPF_STATUS_FILE = "/vekmar/config/firewall/bpf_update.dat";
constexpr const char* CLFWBPF_STATUS_TEMP = "/vekmar/config/firewall/bpf_update.temp";
constexpr const char* CLFWBPF_APP_FILTER_FILE = "/vekmar/config/firewall/app_filter_conf.xml";

// The update package: its two encrypted filter files, the new archive made
// beside it and the file each entry is extracted to on its way.
constexpr const char* CLFWBPF_UPDATE_FILTERS = "bpf_vk_filters_610.dat";
constexpr const char* CLFWBPF_UPDATE_IDS_FILTERS = "bpf_vk_ids_filters_610.dat";
constexpr const char* CLFWBPF_UPDATE_ZIP_TEMP = "/var/spool/firewall/bpf_zip.temp";
constexpr const char* CLFWBPF_UPDATE_ENTRY_TEMP = "/vekmar/config/firewall/bpf_update.temp";
// Neither filter file comes near this; a package claiming more is refused
// before anything is written.
constexpr vku64 CLFWBPF_UPDATE_MAX_ENTRY = vku64{64} << 20;

constexpr int CLFWBPF_APP_TABLE = 39;
constexpr int CLFWBPF_IDS_TABLE = 44;

// Set in the `flags` of a built-in filter shown without its patterns.
constexpr vku32 CLFWBPF_FLAG_PROTECTED = 1;

// A resolved address: the entity's address AND its mask, and the mask.
typedef struct clfwbpf_net_ {
  vku32 ip;  // network order
  vku32 mask;
} clfwbpf_net;

typedef struct clfwbpf_serv_ {
  vku32 proto;
  vku16 port_first;
  vku16 port_last;
} clfwbpf_serv;

// An IDS rule as the IDS engine takes it (clfwbpf_free_easy_ids).
typedef struct clfwbpf_easy_ids_rule_ {
  vku32 priv;
  struct clfwbpf_easy_ids_rule_* next;
  clfwbpf_net* src;
  vki32 n_src;
  clfwbpf_net* dst;
  vki32 n_dst;
  clfwbpf_serv* srv;  // none
  vki32 n_srv;
  clfwbpf_ids_filter* flt;  // copies, each with its own operations
  vki32 n_flt;
  vku32 actions;
  vku32 pipe_nr;
  vki32 peso;
  vki32 accept;
  vki32 n_refs;
  vki32 block_timeout;
  vki32 n_rule;  // the source rule's place in its list, from 1
} clfwbpf_easy_ids_rule;

// ---- rule lists

// The stored lists (released with libera_app_rules / libera_ids_rules): 0
// (no file: an empty list); load_gz_file's code; -11 the document does not
// read; -1 a null argument.
int clfwbpf_load_rules(clfwbpf_rule** p_r);
int clfwbpf_load_ids_rules(clfwbpf_ids_rule** p_r);

// With `salva`: packs (-11), saves (the save's code, and nothing else
// happens), sets the owner, signals fwsigmatchd (SIGHUP) and fwwebproxd
// (SIGTSTP) when `send_signal_to_daemon` is set, records the change (-4).
// Then flushes table 39 (-5), loads the entity table (-6) and sends the
// rules under profile 0: clfwbpf_envia_rules's result.
int __clfwbpf_save_rules(const clfwbpf_rule* r, int salva, int lockNum, int send_signal_to_daemon);
int clfwbpf_save_rules(const clfwbpf_rule* r, int salva, int lockNum);

// With `salva`: packs (-11), saves (the save's code), sets the owner,
// SIGUSR2 to fwsigmatchd when `send_signal` is set, records the change (-4).
// Then loads the entity table (-10), flushes table 44 (-1) and sends, for
// each enabled rule, each source with each destination under profile 0:
// an expansion code c gives c - 50 (sources) or c - 52 (destinations), a
// name that is no host or network -111, a refused send -115.  A rule
// without sources sends nothing.
int __clfwbpf_save_ids_rules(const clfwbpf_ids_rule* r, int salva, int lockNum, int send_signal);
int clfwbpf_save_ids_rules(const clfwbpf_ids_rule* r, int salva, int lockNum);

// Sends the address pairs of the enabled rules to table 39 under
// `prof_id`, destination by destination and each with every source (one
// pair 0/0 to the destination without sources).  0; fw_expande_ents's code;
// -11 a name that is no host or network; -15 a refused send.  The first
// failure stops, the pairs sent so far stay.
int clfwbpf_envia_rules(const clfwbpf_rule* r, vku32 prof_id, const Entity* ents, int n_ents);

// ---- groups and classifications (arrays released with rec_free)

// Loads: 0; load_gz_file's code (a missing file too); the reader's code.
// Saves: 0; -11 not packed; the save's code.
int clfwbpf_load_filters_groups(clfwbpf_group** groups, int* n);
int clfwbpf_save_filters_groups(const clfwbpf_group* groups, int n);
int clfwbpf_load_ids_filters_groups(clfwbpf_group** groups, int* n);
int clfwbpf_save_ids_filters_groups(const clfwbpf_group* groups, int n);
int clfwbpf_load_ids_filters_classifications(clfwbpf_ids_classification** classes, int* n);
int clfwbpf_save_ids_filters_classifications(const clfwbpf_ids_classification* classes, int n);

// ---- the administrator's IDS filters (released with libera_ids_filters)

// 0 (no file: none); load_gz_file's code; -11 the document does not read.
int clfwbpf_load_ids_user_filters(clfwbpf_ids_filter** p_flts, int* p_n_flts);
// Stores the administrator's filters of the given ones, by id: 0; -12 not
// copied or packed; the save's code; -4 the change not recorded.
int clfwbpf_save_ids_filters(const clfwbpf_ids_filter* flts, int n_flts, int lockNum);

// Built-in filters lose their patterns (64 'Z' bytes, length, depth and
// offset 0) and get CLFWBPF_FLAG_PROTECTED; the administrator's stay.
void clfwbpf_protect_ids_filters(clfwbpf_ids_filter* flts, int n_flts);
void clfwbpf_protect_filters(clfwbpf_filter* flts, int n_flts);

// ---- the IDS engine's rules

// The enabled rules with sources, destinations and filter ids, resolved.
// 0; 1 some filter id is no built-in filter (the rule keeps those found);
// -1 no entity table; -1201 no rule files; -5 no memory for a rule; an
// expansion code less 10 (sources) or 20 (destinations): -1 failed, -2 no
// memory, -3 no host or network, -4 no such entity; -41/-42 a filter or its
// operations not copied.  Only 0 and 1 hand a list back.
int clfwbpf_ids2easy_ids(clfwbpf_easy_ids_rule** p_easy, const clfwbpf_ids_rule* rules);
void clfwbpf_free_easy_ids(clfwbpf_easy_ids_rule** head);

// ---- the signature download status

// Saves the status (-11 not packed, else the save's code); with a cluster
// state socket (0 or more) it is then committed as cluster state 45 and
// the commit's result returned.
int clfwbpf_set_download_status(const clfwbpf_download_status* st, int st_sock);
// 0 (no file: all zero); load_gz_file's code; -11 the document does not read.
int clfwbpf_get_download_status(clfwbpf_download_status* st);

// ---- the update package

// For each of the `size` paths, the entry data of the archive's entry named
// like the path's last component.  0; -1 the archive cannot be opened; -2 a
// path without '/'; -3 no such entry; -4 its entry data cannot be read.
int clfwbf_get_file_info(const char* filename, unz_file_info64* info, const char* const* files, int size);

// Rewrites the package with its two filter files deciphered with `key`:
// 0; -11 not opened; -13 an entry missing; -14 entry data unreadable; -2 the
// new archive not created; -4 an entry not extracted (also over
// CLFWBPF_UPDATE_MAX_ENTRY); -5 not deciphered; -6 the new entry not added;
// -7 its data not written; -8 the new archive not closed or not put in
// place.  On failure the package is left as it was.
int clfwbpf_decrypt_updates(const char* old_zip_fn, const char* key);

// ---- the application-filter document

// Stores the document as received (0600, root:daemon): 0; -1 not saved; -2
// the change not recorded.
int fw_write_app_filter(const char* buffer, int buffer_size, int locknum);
// 0 with a new buffer (free()) holding the document and a NUL, its length
// counting the NUL; no file: no buffer and 0; -1 any other failure.
int fw_read_app_filter(char** buffer, int* buffer_size);
