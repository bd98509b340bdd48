// The system time zone: the list of zones offered (the zone database's
// zone.tab), the current zone (the target of the link /etc/localtime) and
// setting it.  Both paths are under the sandbox root.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

struct fw_zones {
  char code[3];    // country code, two letters
  char coord[16];  // coordinates as zone.tab writes them
  char name[64];   // "Area/City"
};
static_assert(sizeof(fw_zones) == 83);
static_assert(offsetof(fw_zones, coord) == 3 && offsetof(fw_zones, name) == 19);

constexpr const char* FW_ZONEINFO_DIR = "/usr/share/zoneinfo";
constexpr const char* FW_LOCALTIME = "/etc/localtime";

// Reads zone.tab into a new array (released with free).  0 with the records
// (none and a null array for a table of comments only); -1 the table cannot
// be opened; -2 memory; -3 read error or a line over 1023 characters; -4 a
// line whose first column is not exactly 2 characters; -5 a line with fewer
// than three columns, a zone name without "/", or a coordinate or name too
// long for its field.  Lines starting with "#" are skipped.  No records on
// any failure.
int fw_list_zones(fw_zones** out, int* count);

// The reader of those lines from a given path (the fuzz target's entry).
int fw_list_zones_from(const char* path, fw_zones** out, int* count);

// The current zone's name in a new 128-byte buffer (released with free) and
// length 128; no name (null) and length 0 when /etc/localtime is not a
// symbolic link, does not resolve, or resolves outside the zone database.
// 0, or -1 when the buffer cannot be allocated.
int fw_get_zone(char** name, int* len);

// Sets the zone `name` ("Area/City").  Null or empty removes /etc/localtime
// and gives 0 (nothing is recorded).  -1 the name is absolute, holds a ".."
// component, is too long, or names no readable regular zone file; -2 the link
// cannot be made (the old one stays: the new link is made under a temporary
// name and renamed over it); -3 the change cannot be recorded.  SIGUSR2 then
// goes to fwpulsed; 0.
int fw_set_zone(const char* name, int lockNum);
