// Port-scan detection: the settings of the kernel module's detector and of
// fwscanwatchd, which blocks the sources it reports.  The settings are kept
// in parametros.pscan; the switch goes to kernel parameter 39, the protected
// and excluded networks to tables 42 and 43 as merged address ranges.
//
// parametros.pscan, little-endian: the 32-byte record (its last 16 bytes
// written as zero and ignored), then the protected list and the excluded
// list, each closed by an empty name.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "records/filters/pscan.h"

constexpr const char* kPscanFile = "/vekmar/config/firewall/parametros.pscan";
constexpr const char* kPscanTemp = "/vekmar/config/firewall/parametros_pscan.tmp";

// The stored settings into `par` (its lists released with libera_pscan_par).
// Whatever keeps the file from reading whole (missing, cut, a list without
// its end) gives the defaults: off, 6 scans, 12 hosts, 86400 and 86400
// seconds, empty lists.  Always 0.
int fw_recebe_par_pscan(pscan_par* par);
// The same over a file's bytes: 0, or -2 with the defaults in `par`.
int fw_parse_par_pscan(const void* data, size_t len, pscan_par* par);

// With `save` set, saves the settings (mode 0640, root:daemon), records the
// change and sends SIGHUP to fwscanwatchd.  Then sends parameter 39 and
// empties tables 42 and 43; with detection on, sends the protected ranges to
// 42 and the excluded ones to 43.
// 0; -1 the file not saved (the old one kept); -2 the change log refused
// (the new file stays; no signal, the kernel not loaded); -6 the parameter
// or a flush refused; -3 the entity table; then fw_envia_nets_pscan's codes.
int fw_grava_par_pscan(const pscan_par* par, int save, int lockNum);

// The hosts and networks a list names (groups by their members) as ranges
// sorted by start, each range that lies inside the one before it dropped,
// sent to table 42 or 43; an empty list sends nothing.  0; -4 a name that
// does not expand or is neither host nor network; -5 no memory; -6 the
// kernel refused the list.
int fw_envia_nets_pscan(int tabela, const char* names, const Entity* table, int count);

// The sources the kernel blocks now, as a new array (released with
// rec_free).  0 (none: no array and count 0); -1 the device or a request
// failed.
int fw_pscan_get_blocked_list(regra_block** list, int* count);

// Ask fwscanwatchd to release one source (network order) or every source.
// 0, or 1 when the request could not be sent whole.
int fw_pscan_remove_blocked_ip(vku32 ip);
int fw_pscan_flush_blocked_ip();
