// The NAT-rule document: collection `convRules`, `n_convRule` first, one
// `convRule` per rule with its embedded source, destination, virtual and
// service entity documents and its balancing targets.
#pragma once

#include "records/core/conv.h"
#include "records/engine/recfield.h"

extern const RecTable kConvTable;
extern const RecDocSpec kConvDoc;

int empacota_conv(char** text, int* len, const Conv_rule_def* rules, int count);
// A new array released with libera_conv.  An entity count that differs from
// what its embedded document holds fails the unpack (-2).
int desempacota_conv(const char* text, int len, Conv_rule_def** rules, int* count);
