// Documents of link balancing: the balanced links (`bal_links`), the
// balancing policies (`bal_policies`) and the link monitor's probing timers
// (`probing`).  The link and policy documents have no count element: the
// reader counts the items, and a document without any fails with -5, so an
// empty configuration travels as no text, which both packers give for a
// count of 0.
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/ballink.h"

extern const RecDocSpec kBalLinkDoc;
extern const RecDocSpec kBalPoliciesDoc;

// A count of 0 gives no document; -3 for a missing output, or for a count
// that is not 0 without an array.
int empacota_ballink(char** text, int* len, const BalLink* links, int count);
// A link missing a required element (or holding an unreadable one) is
// dropped and its slot reused; the document still reads.  When every link
// is dropped no array is handed out, with count 0.  The array is released
// with freeBallink.
int desempacota_ballink(const char* text, int len, BalLink** links, int* count);

// As empacota_ballink; a policy without members is refused with -6, the
// code its reader gives the empty `links` element it would otherwise write.
int empacota_balpolicies(char** text, int* len, const group_policies* policies, int count);
// All or nothing: every element is required and a policy needs a member
// (-6).  Members come as a doubly linked list in document order.  The array
// is released with libera_balpolicies.
int desempacota_balpolicies(const char* text, int len, group_policies** policies, int* count);

// No record gives no document.
int empacota_ballink_probe_param(char** text, int* len, const probe_parameters* par);
// Absent or unreadable timers take 5, 3, 3 and 5.  No input, or a text that
// does not parse (its code), leaves the caller's record as it was.
int desempacota_ballink_probe_param(const char* text, int len, probe_parameters* par);
