// Three small documents of the configuration protocol: the timers of the
// address translation's load-balancing probes (`/data/monitoring`), the
// packet-capture request and identifier (`/data/sniffer_info`,
// `/data/sniffer_id`), and a list of numeric tags (`/data/exceptions`).
#pragma once

#include "runtime/types/vktypes.h"

// The balancing probes' timers, as the NAT configuration stores them.
typedef struct _nat_bal_reg {
  vki16 time_ping;          // interval of the ping probes
  vki16 time_ping_timeout;  // time limit of one ping probe
  vki16 time_ping_grace;    // grace value of the ping probes
  vki16 time_http;          // interval of the HTTP probes
  vki16 time_http_timeout;  // time limit of one HTTP probe
} nat_bal_reg;
static_assert(sizeof(nat_bal_reg) == 10);

// Where a capture takes its packets.
typedef enum position_ : vki32 {
  SNIF_IF = 0,   // on the interface named in `interf`
  SNIF_PRE = 1,  // before the firewall's filtering
  SNIF_POS = 2,  // after it
} position;

typedef struct fwadming_sniffer_info_ {
  position pos;
  vku32 max_pkts;    // the most packets to capture
  char interf[20];   // the interface, for SNIF_IF
  char filter[484];  // capture filter expression; empty for none
} fwadming_sniffer_info;
static_assert(sizeof(fwadming_sniffer_info) == 512);

// Packers give the text in *buffer (released with free) and its length; a
// NULL text or length pointer is REC_INVALID_PARAMETER.  Results are 0 or
// the XML toolkit's codes.

// A NULL record gives no document.
int empacota_monitoring(char** buffer, int* len, const nat_bal_reg* reg);
// Fills the caller's record: a timer missing or unreadable takes its default
// (1, 2, 1, 1 and 2), one present but empty reads as 0.  Empty input leaves
// the record as it was, and so does a text that does not parse.
int desempacota_monitoring(const char* buffer, int len, nat_bal_reg* reg);

// REC_INVALID_PARAMETER when any argument is null.
int empacota_snif_info(char** buffer, int* len, const fwadming_sniffer_info* info);
// Every element required.  A NULL text is REC_INVALID_PARAMETER, an empty
// one does not parse; on failure the request is zero.
int desempacota_snif_info(const char* buffer, int len, fwadming_sniffer_info* info);

int empacota_snif_id(char** buffer, int* len, vku32 id);
// A NULL text is REC_INVALID_PARAMETER, an empty one does not parse; a
// missing `sniffer_id` gives 0 and REC_XPATH_NOT_FOUND.
int desempacota_snif_id(const char* buffer, int len, vku32* id);

// The tags up to the first -1; a NULL array gives no document, one holding
// only -1 an empty list.
int pack_exceptions(char** buffer, int* len, const int* tags);
// A new array of the tags followed by -1, released with free.  Empty input,
// or a document without tags, gives 0 and leaves *tags as it was (callers
// set it to NULL first); on failure *tags is NULL.
int unpack_exceptions(const char* buffer, int len, int** tags);
