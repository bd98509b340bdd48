// The single-sign-on integration's settings: the stored document (a gzip
// container) packed from and unpacked into fwxsg, and a save that applies
// them while the integration is enabled: the session timeout as a kernel
// parameter, a bypass rule for the server's host entity (SSH over TCP), the
// local account "xsg" the server logs in with, and that account's SSH
// access.
#pragma once

#include "records/core/entity.h"
#include "records/system/fwcaptive_xsg.h"

constexpr const char* kXsgFile = "/vekmar/config/firewall/xsg.conf.gz";
constexpr const char* kXsgTemp = "/vekmar/config/firewall/xsg.conf.gz.temp";
constexpr int kXsgTimeoutParam = 51;

// Results of the unit (negative codes).
enum {
  CLFWXSG_OK = 0,
  CLFWXSG_NULL_ARG = -1,
  CLFWXSG_LOAD = -2,
  CLFWXSG_PACK = -3,  // also: no empty document can be built
  CLFWXSG_UNPACK = -4,
  CLFWXSG_KERNEL = -5,
  CLFWXSG_NO_IP = -6,     // the settings name no server entity
  CLFWXSG_NO_TABLE = -7,  // the entity table cannot be read
  CLFWXSG_NOT_HOST = -8,  // no such entity, or not an IPv4 host
  CLFWXSG_BYPASS = -9,    // the bypass rule step failed (any of -6 to -9 while saving)
  CLFWXSG_SSH = -10,
  CLFWXSG_ACCOUNT = -11,
  CLFWXSG_SAVE = -13,  // the store was not written (the old one kept)
  CLFWXSG_CHANGELOG = -14,
};

// The stored document into a new buffer (freed with std::free), or the
// document of the all-zero record when nothing is stored.  0, -1, -2, -3.
int clfwxsg_load_buffer(char** buf, int* len);

// The stored settings into the caller's record (cleared first).  No stored
// file gives the all-zero record.  0; -1 null record; -2 the file cannot be
// read; -4 the document does not parse (the record then holds nothing).
// The holder frees the names with clfwxsg_release.
int clfwxsg_load_conf(fwxsg* conf);

// Packs the record and saves it as clfwxsg_save_buffer does: -1 null
// record, -3 pack error, else the save's code.
int clfwxsg_save_conf(const fwxsg* conf, int lockNum);

// Replaces the settings: stores the document, records the change under the
// caller's lock and signals fwpersonad; only then are the old server's
// bypass rule and the old account removed, so a save that fails keeps the
// old service whole.  With `enable` set the new settings are applied
// (timeout, bypass rule, account, SSH access), the first failure giving its
// code.  0; -1 null or empty; -13; -14; -5; -9; -11; -10.
int clfwxsg_save_buffer(const char* doc, int len, int lockNum);

// 1 when the entity's name is the stored server entity or one of the
// authenticator names, else 0.
int clfwxsg_check_ents(const Entity* e);

// Sends the stored timeout to the kernel: 0, the load code, or -5.
int clfwxsg_send_timeout_to_kernel();

// Pack and unpack the document: 0 or the XML toolkit's negative code; -3 a
// null argument.  The packed text is freed with std::free.  Unpacking: -2
// not well formed or a number that is not one; -4 no memory; on failure the
// record holds nothing.
int empacota_xsg(char** buf, int* len, const fwxsg* conf);
int desempacota_xsg(const char* doc, int len, fwxsg* conf);

// Frees each name of `auth_ents` and the array, and zeroes the count.
void clfwxsg_release(fwxsg* conf);
