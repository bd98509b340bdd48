// The filter-rule document (collection `rules`: `n_rule`, `last_serial` and
// `cksum_ok` first, then one `rule` per rule with its three embedded entity
// documents) and the hash document that carries a digest beside it.
#pragma once

#include "records/core/rule.h"
#include "records/engine/recfield.h"

extern const RecTable kRuleTable;
extern const RecDocSpec kRuleDoc;

// Packs `count` rules in array order, with the last serial handed out and
// the checksum flag.
int empacota_rule(char** text, int* len, const Rule* rules, int count, vku32 last_serial, int cksum_ok);

// Unpacks into a new array released with libera_rule.  `last_serial` is
// required; `cksum_ok` may be NULL, and `cksum_ok` in the document is then
// not looked for.  Empty input or a count of 0 give no rules, a last serial
// of 0 and a checksum flag of 1.  A text whose first byte is NUL does not
// parse (-2).  Each rule's entity counts are those of its embedded documents.
int desempacota_rule(const char* text, int len, Rule** rules, int* count, vku32* last_serial, int* cksum_ok);

// The hash document: `value` (Base64 of the digest) and `length`.  A NULL
// digest or a count of 0 gives no document.
int empacota_hash(char** text, int* len, const vku8* digest, int count);
// A new buffer of `length` bytes (NULL and 0 for a length of 0 or less).
int desempacota_hash(const char* text, int len, vku8** digest, int* count);
