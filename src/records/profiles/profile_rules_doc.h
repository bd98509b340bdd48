// The client-security rule document (`rules_security`) and the SSL-rule
// document (`rules_ssl`) of an access profile: `n_rule` first, then one
// `rule` per rule; and the reader that turns SSL rules stored in the older
// form, as filter rules, into SSL rules.
#pragma once

#include "records/engine/recfield.h"
#include "records/profiles/profile_rules.h"

extern const RecDocSpec kRuleSecurityDoc;
extern const RecDocSpec kRuleSslDoc;

// A NULL array or a count of 0 gives no document.  A rule that counts items
// but has no item array fails with -11.
int empacota_rule_security(char** text, int* len, const security_rule* rules, vku16 count);
// The array is released with libera_rule_security.  A count that does not
// fit 16 bits fails with -2.
int desempacota_rule_security(const char* text, int len, security_rule** rules, vku16* count);

int empacota_rule_ssl(char** text, int* len, const Rule_ssl* rules, vki32 count);
// The array is released with libera_rule_ssl.
int desempacota_rule_ssl(const char* text, int len, Rule_ssl** rules, vki32* count);

// Reads a filter-rule document and gives one SSL rule per filter rule: on,
// of type 0, with the filter rule's action, log, inherited flag, hour grid,
// comment (at most 54 characters) and the names of its destination and
// service entities (an empty list, never NULL, when it has none).  -4 when
// memory runs out; the filter-rule reader's codes otherwise.
int desempacota_rule_ssl_compat(const char* text, int len, Rule_ssl** rules, vki32* count);
