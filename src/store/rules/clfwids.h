// The IDS agent parameters: the IDS-parameters document as plain text in
// parametros-400.ids (mode 0600).
#pragma once

#include "records/filters/bpf.h"

constexpr const char* kIdsParamFile = "/vekmar/config/firewall/parametros-400.ids";
constexpr const char* kIdsParamTemp = "/vekmar/config/firewall/parametros-400.ids.tmp";

// Packs and saves the record: 0; 1 not written (the old file kept); 2
// change-log failure; 3 packing failure.  On success SIGHUP to fwsentryd.
int fw_grava_par_ids(const ids_reg* reg, int lockNum);
// Saves packed text, taking ownership of it (released with free): 0, 1, 2.
int fw_grava_par_ids_empacotado(char* text, int len, int lockNum);
// Reads the record.  A missing file gives the zeroed record and is created
// holding it: 0, or 1 when it cannot be written.  An existing file that
// cannot be read: 1 (left untouched).  Otherwise the document reader's code.
int fw_recebe_par_ids(ids_reg* out);
