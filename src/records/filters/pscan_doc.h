// Documents of the port-scan detector: its parameters (`pscan_par`), the
// blocked sources the kernel lists (`block_rules`) and one address (`ip`).
// Addresses are written as the unsigned number their four network-order
// bytes make when read little-endian (10.0.0.1 is 16777226).
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/pscan.h"

// The blocked-source array and its count, as the document holds them.
struct BlockRules {
  regra_block* rules;
  vki32 n_rules;
};

extern const RecDocSpec kPscanDoc;
extern const RecDocSpec kBlockRulesDoc;

// An absent list is written with size 1 and empty data, and reads back as
// a list holding only its final empty name.  -3 for any missing argument.
int empacota_pscan(char** text, int* len, const pscan_par* par);
// No input gives the defaults (off, 6, 12, 86400, 86400, no lists); a text
// that does not parse, or a list that does not read (a negative size gives
// -4), gives the code with the record zero.  Lists are released with
// libera_pscan_par.
int desempacota_pscan(const char* text, int len, pscan_par* par);

// No array or a count of 0 gives no document.
int empacota_regra_block(char** text, int* len, const regra_block* rules, int count);
// All or nothing: `n_rules` is required and must not exceed the rules
// present (-8); a negative count gives -4 as an allocation of it would; a
// rule needs `ip_origem`.  The array is released with rec_free.
int desempacota_regra_block(const char* text, int len, regra_block** rules, int* count);

// `ip` is in network byte order.
int empacota_ip(char** text, int* len, vku32 ip);
// No input, a text that does not parse or holds no address gives a code and
// leaves `ip` as it was.
int desempacota_ip(const char* text, int len, vku32* ip);
