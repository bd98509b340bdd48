// The captive portal's settings as fwpersonad reads them: the stored
// document (a gzip container) unpacked into fwcaptive_portal_conf.
#pragma once

#include "records/system/fwcaptive_xsg.h"

constexpr const char* kCaptivePortalFile = "/vekmar/config/firewall/captive_portal.conf.gz";

// Results of the unit (small positive codes).
enum {
  CLFWWLP_OK = 0,
  CLFWWLP_UNPACK = 2,  // the stored document does not parse
  CLFWWLP_LOAD = 3,    // the stored file cannot be read
  CLFWWLP_NULL_ARG = 6,
};

// The stored settings into the caller's record (cleared first; its lists
// are new and released with fwwlp_conf_release).  No stored file gives the
// all-zero record.  CLFWWLP_OK, CLFWWLP_NULL_ARG, CLFWWLP_LOAD,
// CLFWWLP_UNPACK (the record then holds nothing).
int clfwcaptive_portal_load_conf(fwcaptive_portal_conf* conf);

// Unpacks a document: 0; -2 not well formed or a number that is not one;
// -3 a null argument; -4 no memory.  On failure the record holds nothing.
int desempacota_captive_portal(const char* doc, int len, fwcaptive_portal_conf* conf);

// Frees both name lists and zeroes their counts; nothing for null.
void fwwlp_conf_release(fwcaptive_portal_conf* conf);
