// Documents of the anti-spoofing rules (`antispoof`: the switch `ativo`,
// `n_netRule`, then one `netRule` per rule) and of the connection-control
// rules (`CtrlConnRules`: one `CtrlConnRule` per rule, then
// `n_CtrlConnRule`; each entity list as `length` and `data`).
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/antispoof.h"

// The switch and the rule array together, as the anti-spoofing document
// holds them.
struct AntispoofSet {
  vki8 ativo;
  NetRule* rules;
  vki32 n_rules;
};

extern const RecDocSpec kAntispoofDoc;
extern const RecDocSpec kCtrlConnDoc;

// Always a document, as it carries the switch; -3 for a missing output, a
// negative count or rules counted but missing.
int empacota_antispoof(char** text, int* len, const NetRule* rules, int count, vki8 ativo);
// Reads leniently: a rule without an interface name is dropped, `n_netRule`
// is trusted only up to the `netRule` elements present (a negative one
// reads as no rules), and a list that does not read leaves its rule with no
// list.  The array is released with libera_netrule.
int desempacota_antispoof(const char* text, int len, NetRule** rules, int* count, vki8* ativo);

// An empty list gives no document.
int empacota_ctrlconn(char** text, int* len, const CtrlConnRule* head);
// Reads leniently: a rule missing a required element, or whose list does
// not read, is dropped and the others are kept in document order.  The list
// is released with libera_ctrlconn.
int desempacota_ctrlconn(const char* text, int len, CtrlConnRule** head);
