// The remote-access VPN server's settings: its INI file read into
// FWTD_Conf (with the IPsec part IPS_Config) and written back as a fresh
// file, and the names of the server's files.
//
// The server daemon reads the same file, so its layout stays as the daemon
// expects it: new keys and sections go in front (the file lists them in the
// reverse of the writing order), and the IPsec keys are never written, so
// after every write they fall back to the reader's defaults.
#pragma once

#include <cstddef>

#include "runtime/sys/fwinifile.h"
#include "runtime/types/vktypes.h"

// One IPv4 network, both words in network byte order.
struct FWT_Net {
  vku32 ip;
  vku32 mask;
};
static_assert(sizeof(FWT_Net) == 8);

// The callback slots belong to the server's own IPsec engine; nothing here
// calls them.
using ips_callback = void (*)();

struct IPS_ConfigPh1 {
  int mode;
  int responder;
  ips_callback destroy_func;
  ips_callback create_func;
  ips_callback id_check_func;
  ips_callback get_prof_func;
  ips_callback set_prof_func;
  vku32 c_algs[4];
  int c_algs_k_len[4];
  int n_c_algs;
  vku32 h_algs[2];
  int n_h_algs;
  vku32 auth_metds[2];
  int n_auth_metds;
  int min_group;
  int pref_group;
  vku64 min_secs, pref_secs, max_secs;
  vku64 min_kbytes, pref_kbytes, max_kbytes;
  char cert_file[256];
  char key_file[256];
  char shared_secret[256];
  int shared_secret_len;
  int id_type;
  union {
    vku32 addr;
    vku32 mask;
    char name[256];
  } id;
};

struct IPS_ConfigPh2 {
  IPS_ConfigPh2* prev;
  IPS_ConfigPh2* next;
  char name[21];
  vku32 proto_id;
  vku32 transf_id;
  vku32 auth_alg;
  vku32 key_len;
  vku64 min_secs, pref_secs, max_secs;
  vku64 min_kbytes, pref_kbytes, max_kbytes;
  int min_group;
  int pref_group;
  vku32 encap_mode;
  int pfs_desired;
};

struct IPS_ConfigPh2List {
  IPS_ConfigPh2* first;
  IPS_ConfigPh2* last;
};

struct IPS_Config {
  int n_refs;
  IPS_ConfigPh1 ph1;
  IPS_ConfigPh2List ph2;
  int n_proposalsPh2;
  ips_callback p2_create_func;
  ips_callback p2_destroy_func;
  ips_callback p2_get_remote_ip_func;
  ips_callback p2_add_vfy_func;
  vku32 p2_local_ip, p2_local_mask, p2_remote_ip, p2_remote_mask;
  vku32 local_ip, local_port;
  char conf_path[256];
  char* ca_files_list;
  void* pass;
};

// "auths_allowed" bit of certificate authentication: only with it does the
// file carry "certfile".
constexpr vku32 FWTD_AUTH_CERT = 2;

struct FWTD_Conf {
  vki32 max_num_clients;
  FWT_Net* addr_pool;
  vki32 addr_pool_len;
  FWT_Net* acl;
  vki32 acl_len;
  vku32 auths_allowed;
  vku32 security_level;
  char cert_name[13];
  vku16 bind_port_tcp;
  vku16 bind_port_udp;
  vki32 acl_action;
  vki32 compress;
  // Names each ended by a NUL, the list ended by an empty name; never null
  // after a successful read.
  char* ca_files_list;
  char def_prof[64];
  IPS_Config* ipsec;  // shared by reference count
};

enum {
  FWTD_ERR_OPEN = -99,
  FWTD_ERR_MAX_CLIENTS = -100,
  FWTD_ERR_AUTHS = -101,
  FWTD_ERR_UDP_PORT = -102,
  FWTD_ERR_TCP_PORT = -103,
  FWTD_ERR_ACL_CONTROL = -104,
  FWTD_ERR_DEF_PROFILE = -105,
  FWTD_ERR_N_ADDRESSES = -106,
  FWTD_ERR_N_ACLS = -107,
  FWTD_ERR_SECURITY = -110,
  FWTD_ERR_ADDRESSES = -120,
  FWTD_ERR_ACLS = -121,
  FWTD_ERR_CAS = -123,
  FWTD_ERR_IPSEC = -124,
  FWTD_ERR_PH2 = -126,
  FWTD_ERR_COMPRESSION = -133,
  FWTD_ERR_CERTFILE = -134,
  FWTD_CAS_BASE = -200,  // write: the code of write_cas plus this
};

// File kinds of fwtd_conf_filename.
enum {
  FWTD_FILE_CONF = 0,
  FWTD_FILE_PROFS = 2,
  FWTD_FILE_TMP_PROFS = 3,
  FWTD_FILE_LOGPATCH = 4,
  FWTD_FILE_TRANSLATION = 5,
};

// Type 0 reads the settings file; any other type is an in-memory form that
// is not served (0, nothing read).  The record is released first.  A missing
// file gives an empty record (empty CA list, no IPsec part) and 0; -99 when
// it cannot be opened otherwise; the INI reader's other failures as it
// reports them; else the result of fwtd_conf_read_data.
int fwtd_conf_read(FWTD_Conf* conf, int type, const void* data, int data_len);
// Fills the record from the parsed file and releases *tags in every case.
// On failure the record is as after fwtd_conf_destroy.
int fwtd_conf_read_data(fwini_tag** tags, FWTD_Conf* conf);
// Builds a new file from the record; type 0 writes it over the settings file
// (0, or -13 when it cannot be created).  A text holding a control character
// is refused with its key's code and nothing is written.
int fwtd_conf_write(const FWTD_Conf* conf, int type, const void* data, int data_len);
void fwtd_conf_destroy(FWTD_Conf* conf);
// Frees the part only once no reference remains.
void ipsec_config_destroy(IPS_Config* cfg);

// The "ip" and "mask" of the sections "<prefix>_1" to "<prefix>_<n_nets>".
// -5 for a negative count or more sections than the file holds; -1 without
// memory; -10 - i / -20 - i when section i (from 0) lacks "ip" / "mask".
int read_nets(const fwini_tag* tags, FWT_Net** nets, int n_nets, const char* prefix);
// 0; -1 when an "ip" cannot be set, or for a negative count or a count
// without its array; -2 when a "mask" cannot be set.
int write_nets(fwini_tag** tags, const FWT_Net* nets, int n_nets, const char* prefix);
// "CAs" of the main section into a NUL-separated list ended by an empty name.
// 0; -1 (empty list) when the key is absent; -3 / -11 without memory.
int read_cas(const fwini_tag* tags, char** list);
// 0; -1 without memory; FWINI_ERR_BAD_TEXT for a name holding a control
// character (it could add keys to the file).
int write_cas(fwini_tag** tags, const char* list);
// Appends n_proposals phase-2 proposals at the tail.  0; -1 without memory
// (what was read is released); -2 when more proposals are counted than the
// file has sections.
int read_ipsecPh2(const fwini_tag* tags, IPS_ConfigPh2List* list, int n_proposals, const char* prefix);

// The server's file of a kind under the sandbox root, or null for an unknown
// kind.  The text belongs to this thread and stays until its next call for
// the same kind.
const char* fwtd_conf_filename(int kind);
// "/vekmar/config/firewall/" (and "/vekmar/bin/firewall") under the root;
// texts of this thread, kept until the next call.
const char* fwtd_conf_path();
const char* vk_conf_path();
const char* fwtd_install_path();
