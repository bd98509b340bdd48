// The single-sign-on integration's settings as fwpersonad reads them: the
// stored document (a gzip container) unpacked into fwxsg.
#pragma once

#include "records/system/fwcaptive_xsg.h"

constexpr const char* kXsgFile = "/vekmar/config/firewall/xsg.conf.gz";

// The stored settings into the caller's record (cleared first).  No stored
// file gives the all-zero record.  0; -1 null record; -2 the file cannot be
// read; -4 the document does not parse (the record then holds nothing).
// The holder frees the names with clfwxsg_release.
int clfwxsg_load_conf(fwxsg* conf);

// Unpacks a document: 0; -2 not well formed or a number that is not one;
// -3 a null argument; -4 no memory.  On failure the record holds nothing.
int desempacota_xsg(const char* doc, int len, fwxsg* conf);

// Frees each name of `auth_ents` and the array, and zeroes the count.
void clfwxsg_release(fwxsg* conf);
