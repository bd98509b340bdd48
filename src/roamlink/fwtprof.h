// The remote-access VPN server's access profiles as it receives them: the
// record FWT_Prof, the binary form of one profile and the length-prefixed
// binary list of profiles, and the profiles file.
//
// The server daemon is built apart from this system, so every layout here is
// the daemon's: addresses are held in network order, and the binary form's
// counts are big-endian while its verdicts stay little-endian.
#pragma once

#include <cstddef>

#include "roamlink/flt.h"
#include "roamlink/fwtd_conf.h"
#include "runtime/sys/vkplatform.h"
#include "runtime/types/vktypes.h"

// One route: the network and its gateway, all network order.
struct FWT_Rt {
  FWT_Net net;
  vku32 gw;
};
static_assert(sizeof(FWT_Rt) == 12);

struct FWT_Security_Rule_Item {
  vku32 id;
  vku32 state;
};
static_assert(sizeof(FWT_Security_Rule_Item) == 8);

constexpr int FWT_WEEK_DAYS = 7;
constexpr int FWT_WEEK_HOURS = 24;

struct FWT_Security_Rule {
  VkPlatform plat;
  char plat_str_filter[100];
  vku16 n_itens;
  FWT_Security_Rule_Item* itens;
  vku8 valid_now;
  vku8 log;
  vku8 accept;
  vku8 enabled;
  // One byte per hour of the week, day by day, 1 where the rule applies.
  vku8 week[FWT_WEEK_DAYS][FWT_WEEK_HOURS];
};
static_assert(sizeof(FWT_Security_Rule::week) == 168);

struct FWT_Security_Prof {
  vku32 flags;
  vku16 n_rules;
  FWT_Security_Rule* rules;
};

struct FWT_Prof {
  char name[64];
  FLT_rule* rules;
  vki32 n_rules;
  vku32 flags;
  vku32 dns[3];
  char domain[64];
  vku32 wins[3];
  vku32 gateway;
  FWT_Rt* routes;
  int n_routes;
  FLT_action act_to_cli;
  FLT_action act_from_cli;
  FWT_Net* addr_pool;
  vki32 addr_pool_len;
  FWT_Security_Prof security;
};

// The fixed part of the binary form, followed by n_routes FWT_Rt as held and
// then the rule block of flt_pack_rules.
struct FWT_Prof_bin {
  char name[64];
  vku32 filler1;  // FLT_FILLER
  vku32 n_rules;  // big-endian
  vku32 flags;    // big-endian
  vku32 dns[3];   // network order
  char domain[64];
  vku32 wins[3];
  vku32 gateway;
  vku32 filler2;       // FLT_FILLER
  vku32 n_routes;      // big-endian
  vki32 act_to_cli;    // little-endian
  vki32 act_from_cli;  // little-endian
};
static_assert(sizeof(FWT_Prof_bin) == 184);
static_assert(offsetof(FWT_Prof_bin, filler1) == 64 && offsetof(FWT_Prof_bin, n_rules) == 68);
static_assert(offsetof(FWT_Prof_bin, flags) == 72 && offsetof(FWT_Prof_bin, dns) == 76);
static_assert(offsetof(FWT_Prof_bin, domain) == 88 && offsetof(FWT_Prof_bin, wins) == 152);
static_assert(offsetof(FWT_Prof_bin, gateway) == 164 && offsetof(FWT_Prof_bin, filler2) == 168);
static_assert(offsetof(FWT_Prof_bin, n_routes) == 172 && offsetof(FWT_Prof_bin, act_to_cli) == 176);
static_assert(offsetof(FWT_Prof_bin, act_from_cli) == 180);

class RecDoc;

// The profiles document: root "VekmarRoamlinkOnline", one "ProfilesList",
// one "ProfileInfo" per profile.  Adds the list and the profiles under the
// root of `doc` (creating the root when there is none): 0, or -1 when there
// is no document or an element cannot be added.
int fwt_pack_prof(RecDoc* doc, const FWT_Prof* profs, int n_profs);
// The document as text in a new buffer (free() it): 0; -21 without `buf` or
// `buf_len`; -22 when no document can be created; -1 from the packer; -23
// when serialising gives nothing.
int fwt_pack_prof_ex(const FWT_Prof* profs, int n_profs, char** buf, int* buf_len);
// Every "ProfileInfo" into a new array (fwt_destroy_profs_ex): 0 with the
// array and its count, none and 0 for a document without profiles; -1 when
// there is no document or a profile does not read, with no array.  A profile
// without a name stays an empty record in its place.
int fwt_unpack_prof(RecDoc* doc, FWT_Prof** profs, int* n_profs);
// Parses the text (its bytes taken as ISO-8859-1) and unpacks it; -1 when it
// does not parse.
int fwt_unpack_prof_ex(const char* buf, int buf_len, FWT_Prof** profs, int* n_profs);

// Frees each profile's routes, address pool, filter rules (only when `rules`
// is not 0) and security rules with their items, then the array, which is
// set to null.
void fwt_destroy_profs_ex(FWT_Prof** profs, int n_profs, int rules);

// Saves a serialised profiles document as the profiles file (gzip container,
// mode 0600, replaced atomically): 0, or the container writer's code.
int fwtd_prof_write(const char* prof_data, int prof_data_len);
// Loads the profiles file into a new buffer (free() it): 0; 0 with no buffer
// and length 0 when there is no file; the container reader's code minus 10.
int fwtd_prof_read(char** prof_data, int* prof_data_len);

// One profile in the binary form, in a new buffer (free() it).  0; -1 without
// memory (or a form beyond an int); -21 when the rule block cannot be built.
int fwt_pack_prof_bin(const FWT_Prof* prof, vku8** buf, int* buf_len);
// Fills *prof (zeroed first) from the binary form.  0; -1 shorter than 184
// bytes or than its routes, or a negative count; -2 without memory for the
// routes; the rule block's code minus 10.  On failure nothing is held.
int fwt_unpack_prof_bin(const vku8* buf, int buf_len, FWT_Prof* prof);

// A list of profiles, each as a 4-byte little-endian length and its binary
// form, in a new buffer (free() it).  0; -1 without memory; the code of
// fwt_pack_prof_bin minus 10.  On failure no buffer is left.
int fwtd_prof_write_mem(const FWT_Prof* profs, int n_profs, vku8** bufsend, int* size);
// Reads such a list into a new array (fwt_destroy_profs_ex).  No data gives
// no array, 0 profiles and 0; -1 without memory; the code of
// fwt_unpack_prof_bin minus 20, where a length prefix that is negative or
// passes the end of the data counts as a short profile (-21).  On failure no
// array is left.
int fwtd_prof_read_mem(FWT_Prof** profs, int* n_profs, const vku8* data, int data_len);
