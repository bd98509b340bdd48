// Documents of application filtering and IDS: the IDS registration
// (`ids_reg`), application-filter rules (`app_rules`), IDS rules
// (`ids_rules`), filter groups (`bpf_groups`), IDS classifications
// (`bpf_ids_classifications`) and IDS filters (`ids_filters`).
//
// The readers of rules, groups, classifications and filters take no input as
// empty: a missing text fails with -3 and an empty one with -2.  They are
// all or nothing, a negative count reads as none, and some failures carry
// these documents' own results: a rule node that cannot be allocated -1, a
// rule's id array that cannot be allocated (or has a negative count) 1, a
// negative entity-list length -4; a group or classification array -1; an
// IDS-filter array -2, a filter's `ops` array 1, and a missing or unreadable
// `n_filters` -1.
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/bpf.h"

// For the access profile, which embeds its application rules, and the
// release functions.
extern const RecDocSpec kAppRulesDoc;
extern const RecDocSpec kIdsRulesDoc;
extern const RecDocSpec kIdsFiltersDoc;

// A missing record gives no document.  The reader leaves the caller's
// record as it was for empty input; a document without the IDS agent entity
// (or whose entity document holds none) reads as IDS off with a zero entity.
int empacota_ids_reg(char** text, int* len, const ids_reg* reg);
int desempacota_ids_reg(const char* text, int len, ids_reg* reg);

// Rules in list order; the readers keep document order (released with
// libera_app_rules and libera_ids_rules).  An absent list gives a document
// with no rule.
int empacota_app_rules(char** text, int* len, const clfwbpf_rule* first);
int desempacota_app_rules(const char* text, int len, clfwbpf_rule** list);
int empacota_ids_rules(char** text, int* len, const clfwbpf_ids_rule* first);
int desempacota_ids_rules(const char* text, int len, clfwbpf_ids_rule** list);

// Arrays: groups and classifications are released with rec_free, filters
// with libera_ids_filters.
int empacota_bpf_groups(char** text, int* len, const clfwbpf_group* groups, int count);
int desempacota_bpf_groups(const char* text, int len, clfwbpf_group** groups, int* count);
int empacota_ids_classifications(char** text, int* len, const clfwbpf_ids_classification* classes, int count);
int desempacota_ids_classifications(const char* text, int len, clfwbpf_ids_classification** classes, int* count);
int empacota_ids_filters(char** text, int* len, const clfwbpf_ids_filter* filters, int count);
int desempacota_ids_filters(const char* text, int len, clfwbpf_ids_filter** filters, int* count);
