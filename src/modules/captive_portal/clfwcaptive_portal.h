// The captive portal's settings: the stored document (a gzip container)
// packed from and unpacked into fwcaptive_portal_conf, and a save that
// applies them to the running system while the web proxy's captive-portal
// switch is on: a bypass rule for every address of the portal's host (SSH
// over TCP), the local account "wlp" the portal logs in with, and the
// session timeout as a kernel parameter.
#pragma once

#include "records/core/entity.h"
#include "records/system/fwcaptive_xsg.h"

constexpr const char* kCaptivePortalFile = "/vekmar/config/firewall/captive_portal.conf.gz";
constexpr const char* kCaptivePortalTemp = "/vekmar/config/firewall/captive_portal.conf.gz.tmp";
constexpr int kCaptivePortalTimeoutParam = 50;

// Results of the unit (small positive codes).
enum {
  CLFWWLP_OK = 0,
  CLFWWLP_PACK = 1,    // the record cannot be packed (or no empty document can be built)
  CLFWWLP_UNPACK = 2,  // the stored document does not parse
  CLFWWLP_LOAD = 3,    // the stored file cannot be read
  CLFWWLP_SAVE = 4,    // the store was not written (the old one kept)
  CLFWWLP_CHANGELOG = 5,
  CLFWWLP_NULL_ARG = 6,
  CLFWWLP_BYPASS = 7,
  CLFWWLP_KERNEL = 8,
  CLFWWLP_ACCOUNT = 9,
  CLFWWLP_SSH = 11,
};

// The stored document into a new buffer (freed with std::free), or the
// document of the all-zero record when nothing is stored.  CLFWWLP_OK,
// CLFWWLP_NULL_ARG, CLFWWLP_LOAD, CLFWWLP_PACK.
int clfwcaptive_portal_load_buffer(char** buf, int* len);

// The stored settings into the caller's record (cleared first; its lists
// are new and released with fwwlp_conf_release).  No stored file gives the
// all-zero record.  CLFWWLP_OK, CLFWWLP_NULL_ARG, CLFWWLP_LOAD,
// CLFWWLP_UNPACK (the record then holds nothing).
int clfwcaptive_portal_load_conf(fwcaptive_portal_conf* conf);

// Packs the record and saves it as clfwcaptive_portal_save_buffer does.
// CLFWWLP_NULL_ARG for a null record or lock number 0 (nothing saved),
// CLFWWLP_PACK, else the save's code.
int clfwcaptive_portal_save_conf(const fwcaptive_portal_conf* conf, int lockNum);

// Replaces the settings: stores the document, records the change under the
// caller's lock and signals fwwebproxd and fwpersonad; only then are the old
// service host's bypass rules and the old account removed, so a save that
// fails keeps the old service whole.  With the captive-portal switch on the
// new rules, account and timeout are applied.  CLFWWLP_OK;
// CLFWWLP_NULL_ARG (null, empty or starting with a zero byte);
// CLFWWLP_SAVE; CLFWWLP_CHANGELOG (the new store stays, the old rules and
// account too); CLFWWLP_BYPASS; CLFWWLP_ACCOUNT; CLFWWLP_KERNEL.
int clfwcaptive_portal_save_buffer(const char* doc, int len, int lockNum);

// 1 when the entity's name is one of the stored host or authenticator
// entity names (it must not be deleted), else 0 (also when nothing is
// stored or readable).
int clfwwlp_check_ents(const Entity* e);

// Sends the stored timeout to the kernel: 0 (also when the settings cannot
// be read) or CLFWWLP_KERNEL.
int clfwwlp_send_timeout_to_kernel();

// Append a copy of a non-empty name (cut to an entity name) to the host or
// authenticator list: 0; -1 null or empty argument; -2 no memory (the list
// as it was).
int fwwlp_conf_add_host(fwcaptive_portal_conf* conf, const char* name);
int fwwlp_conf_add_auth(fwcaptive_portal_conf* conf, const char* name);

// Pack and unpack the document: 0 or the XML toolkit's negative code; -3 a
// null argument.  The packed text is freed with std::free.  Unpacking: -2
// not well formed or a number that is not one; -4 no memory; on failure the
// record holds nothing.
int empacota_captive_portal(char** buf, int* len, const fwcaptive_portal_conf* conf);
int desempacota_captive_portal(const char* doc, int len, fwcaptive_portal_conf* conf);

// Free both name lists, or one, and zero their counts; nothing for null.
void fwwlp_conf_release(fwcaptive_portal_conf* conf);
void fwwlp_hosts_release(fwcaptive_portal_conf* conf);
void fwwlp_auth_release(fwcaptive_portal_conf* conf);
