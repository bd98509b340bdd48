// Documents of the advanced routes (`clfwar_routes`: one `route` per route,
// then `n_routes`; each entity list as its Base64 then its byte size) and
// of the link-failover rules (`failover_rules`: `nRules`, then one `Rule`
// per rule with its VPN, NAT and filter rule ids, each list as its count
// and then one element per id).
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/advroute.h"

extern const RecDocSpec kAdvRoutesDoc;
extern const RecDocSpec kFailoverDoc;

// An empty list gives no document.
int empacota_clfwar_routes(char** text, int* len, const clfwar_route* head);
// All or nothing: every element but `policy_name` is required, `n_routes`
// must not exceed the routes present (-8) and a negative one is no routes;
// a list of size 0 is none whatever its data, a negative size fails with
// -4.  The list is released with libera_clfwar_routes.
int desempacota_clfwar_routes(const char* text, int len, clfwar_route** head);

// Always a document, also for no rules; -3 for a missing output, or for a
// count that is not 0 without an array.
int empacota_failover_rules(char** text, int* len, const failover_rule* rules, int count);
// All or nothing: `nRules` and each id count must not exceed the elements
// present (-8), and a negative one fails with -4 as its allocation would;
// `action` is 1 when absent.  The array is released with
// libera_failover_rule.
int desempacota_failover_rules(const char* text, int len, failover_rule** rules, int* count);
