// X.509 pseudo-groups: groups_ca.tab holds fw_x509_group_ca records back to
// back; the session daemon turns a user's certificate subject into the names
// of the pseudo-groups it matches.
#pragma once

#include <cstddef>

#include "records/system/x509_group.h"

constexpr const char* kPseudoGroupFile = "/vekmar/config/firewall/groups_ca.tab";
constexpr const char* kPseudoGroupTemp = "/vekmar/config/firewall/groups_ca.tmp";

// Saves the records (0640, root:daemon), records the change and signals
// fwpersonad, fwtokend and fwtlsproxd (SIGUSR2).  0; 1 file failure (the old
// file kept); 2 change-log failure.
int fw_grava_pseudo_groups(const fw_x509_group_ca* groups, int count, int lockNum);
// The records in a new array (released with free): 0 (a missing or empty
// file gives none); 1 the file cannot be opened or read.
int fw_carrega_pseudo_groups(fw_x509_group_ca** groups, int* count);
// A copy of the first record of that CA id: 1; 0 none; -1 unreadable file.
int fw_carrega_pseudo_groups_by_id(fw_x509_group_ca* out, vku16 id);
// The whole records of a file's bytes into a new array (a remainder is
// ignored; every text terminated within its field).  0, or 1 for memory.
int clfw_parse_pseudo_groups(const void* data, size_t len, fw_x509_group_ca** groups, int* count);

// The names of the records that match `user` (same CA id; every non-empty
// subject field equal ignoring case), each ending in a zero byte, then an
// empty name.  Stops at the first name that does not fit with two bytes to
// spare.  Returns 0.
int fw_get_pseudo_grupos(const fw_x509_group_ca* groups, int count, const fw_x509_group* user, char* buf, size_t size);
