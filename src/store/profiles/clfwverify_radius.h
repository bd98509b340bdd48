// The user lists of the RADIUS groups: one plain file per group,
// /vekmar/config/firewall/fwaaad_users_<id>, exchanged with the
// configuration daemon's handlers as a bundle of records, each a 32-bit
// content length and a 32-bit group id (both in network order) followed by
// the content, with no padding between records.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

constexpr const char* kRadiusGroupDir = "/vekmar/config/firewall";
constexpr const char* kRadiusGroupPrefix = "fwaaad_users_";

// One record of a bundle, pointing into the bundle.
struct RadiusGroupRec {
  vku32 id;
  const char* content;
  vku32 len;
};

// Walks a bundle, calling `each` for every record in order until it returns
// non-zero.  0 when the whole bundle was walked (an empty bundle too); -1
// when a record's header or content runs past the end, or its id is above
// 65535 (no record is handed on then when `check_first` is set); otherwise
// the callback's non-zero result.
int clfwverify_radius_walk(const char* bundle, size_t len, bool check_first, int (*each)(const RadiusGroupRec&, void*),
                           void* arg);

// Every group file in one new bundle (free()).  No group file gives no
// buffer, length 0 and 0.  -1 the directory cannot be read; -2 no memory;
// -3 a file name carries no id from 0 to 65535; -4 a file cannot be opened;
// -5 a file cannot be read whole (also when it changed size meanwhile).
int fw_recebe_todos_grupos_radius(char** bundle, int* len);
// One group's file behind its id (16 bits, network order), in a new buffer
// (free()); a missing file reads as empty.  0; -10 no memory; or the
// whole-file reader's negative code.
int fw_recebe_grupos_radius(char** buf, int* len, vku16 id);
// Writes every group of a bundle, then records the change under `lockNum`.
// A malformed bundle writes nothing.  0; -1 malformed; -2 a write failed
// (the groups written before stay); -3 the change could not be recorded.
// Group files whose id is not in the bundle are left as they are.
int fw_grava_todos_grupos_radius(const char* bundle, int len, int lockNum);
// Writes one group's file (0640, root:daemon).  0 or -1.
int fw_grava_grupos_radius(const char* content, int len, vku16 id);
