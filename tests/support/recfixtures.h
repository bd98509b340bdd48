// Fully populated record fixtures for the release tests: every pointer a
// record can own is set, so a release that forgets one shows up as a leak.
#pragma once

#include <cstring>
#include <initializer_list>

#include "records/engine/entlist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"

template <typename T>
T* new_rec() {
  return static_cast<T*>(rec_calloc(1, sizeof(T)));
}

// An entity-name list of the given names.
char* make_list(std::initializer_list<const char*> names);
// `n` bytes of owned buffer.
vku8* make_buf(size_t n);

// A host entity with its address.
Entity make_host(const char* name, const char* ip);
// One entity of each kind that owns something, and plain ones around them.
// Returns the array and stores its count.
Entity* make_entities(int* count);
// `n` filter rules whose three entity arrays are full.
Rule* make_rules(int n);
// A profile with every list, array and buffer it can own.
acl_def* make_acl(int* priv_calls);
contexto_smtp* make_smtp();
contexto_pop3* make_pop3(size_t size, int n);
