// Remote log hosts of the firewall's own syslog facilities local0 to local7,
// kept as forwarding rules in the rsyslog include file
// /etc/rsyslog.d/vekmar.conf.  The configuration daemon loads and saves the
// whole table; the syslog-host document reads and sets single slots.
//
// A host is a host name or address, optionally with ":port", with a second
// '@' in front for TCP: letters, digits and ". - _ : [ ]" only, so that no
// text an administrator types can add rsyslog directives to the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum {
  VKSYSLOG_LOCAL0 = 0,
  VKSYSLOG_LOCAL1,
  VKSYSLOG_LOCAL2,
  VKSYSLOG_LOCAL3,
  VKSYSLOG_LOCAL4,
  VKSYSLOG_LOCAL5,
  VKSYSLOG_LOCAL6,
  VKSYSLOG_LOCAL7,
  VKSYSLOG_LOCALMAX
};

constexpr size_t VKSYSLOG_SLOT_SIZE = 128;

// Slot n: the hosts of facility local n separated by ';', NUL-terminated, at
// most 127 characters; empty when the facility is not forwarded.
struct vksyslog_conf {
  char host[VKSYSLOG_LOCALMAX][VKSYSLOG_SLOT_SIZE];
};
static_assert(sizeof(vksyslog_conf) == VKSYSLOG_LOCALMAX * VKSYSLOG_SLOT_SIZE);

// Reads the file: 0 with the table filled (all slots empty when the file does
// not exist); -2 it exists but cannot be opened; -3 read error or a file
// larger than 1 MiB.  The table is cleared on every path.
int vksyslog_getconf(vksyslog_conf* conf);

// Writes the rules atomically, then restarts the system logger (the restart's
// outcome is not checked).  0; -1 the file cannot be created; -2 it cannot be
// written whole; -3 a slot holds a text that is not a host list (nothing is
// written).
int vksyslog_setconf(const vksyslog_conf* conf);

// The slot's text; null for a facility outside 0 to 7 or no table.
const char* vksyslog_gethost(const vksyslog_conf* conf, int facility);

// Copies the 128-byte field into the slot, cut to 127 characters.  0; -1 for
// a facility outside 0 to 7, no table or field, or a field that is not a host
// list (the slot is then unchanged).
int vksyslog_sethost(vksyslog_conf* conf, int facility, const char host[VKSYSLOG_SLOT_SIZE]);

// Building blocks, public for their tests and the fuzzer.

// 1 when `host` is one forwarding host as described above.
int vksyslog_valid_host(std::string_view host);

// Fills the table from the file's text; lines that do not parse, hosts that
// are not valid and hosts that do not fit their slot are passed over.
void vksyslog_parse(std::string_view text, vksyslog_conf* conf);

// The file's text for the table: 0, or -3 when a slot is not a host list.
int vksyslog_format(const vksyslog_conf* conf, std::string* out);
