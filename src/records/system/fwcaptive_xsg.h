// The settings records of the two outside login services whose users
// fwpersonad accepts as request types of their own: the captive portal
// (type 4) and the single-sign-on integration (type 2).  Filled by the module
// clients' loaders; fwpersonad reads only `timeout`, `default_acl` and the
// `auth_ents` names.  An all-zero record is the default of each.
//
// Every name list is an array of `n_...` pointers, each to a separately
// allocated 37-byte entity name; the record owns the array and the names.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum { FWCAPTIVE_ENT_NAME = 37, FWCAPTIVE_URL = 256, FWCAPTIVE_PASSWORD = 32, FWCAPTIVE_ACL = 64 };

typedef struct fwcaptive_portal_conf_ {
  char** hosts_ents;  // the portal's host entities
  int n_hosts_ents;
  char url[FWCAPTIVE_URL];            // the portal server's host name or address
  vki32 timeout;                      // idle timeout of portal sessions in seconds; 0: the profile's
  char password[FWCAPTIVE_PASSWORD];  // of the local account the portal logs in with (a secret)
  char default_acl[FWCAPTIVE_ACL];    // profile of a portal user no access rule names; "": the global default
  char oauth_acl[FWCAPTIVE_ACL];      // profile of users signed in through OAuth
  char** auth_ents;                   // the authenticators whose users the portal logs in
  int n_auth_ents;
} fwcaptive_portal_conf;
static_assert(sizeof(fwcaptive_portal_conf) == 448);
static_assert(offsetof(fwcaptive_portal_conf, url) == 12 && offsetof(fwcaptive_portal_conf, timeout) == 268 &&
              offsetof(fwcaptive_portal_conf, password) == 272 && offsetof(fwcaptive_portal_conf, default_acl) == 304 &&
              offsetof(fwcaptive_portal_conf, oauth_acl) == 368 && offsetof(fwcaptive_portal_conf, auth_ents) == 432 &&
              offsetof(fwcaptive_portal_conf, n_auth_ents) == 440);

typedef struct fwxsg_ {
  int enable;                         // non-zero: the integration is on
  char password[FWCAPTIVE_PASSWORD];  // of the local account the server logs in with (a secret)
  vki32 timeout;                      // idle timeout of its sessions in seconds; 0: the profile's
  char default_acl[FWCAPTIVE_ACL];    // profile of a user no access rule names; "": the global default
  char** auth_ents;                   // the authenticators whose users the server reports
  int n_auth_ents;
  char ip[FWCAPTIVE_ENT_NAME];  // the entity name of the single-sign-on server
} fwxsg;
static_assert(sizeof(fwxsg) == 160);
static_assert(offsetof(fwxsg, password) == 4 && offsetof(fwxsg, timeout) == 36 && offsetof(fwxsg, default_acl) == 40 &&
              offsetof(fwxsg, auth_ents) == 104 && offsetof(fwxsg, n_auth_ents) == 112 && offsetof(fwxsg, ip) == 116);
