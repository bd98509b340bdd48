// Makes libxml2's allocator fail on a chosen call, to drive the toolkit's
// out-of-memory paths with real documents.
#pragma once

#include <libxml/globals.h>
#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <cstring>

namespace failing_libxml {

inline long g_countdown = -1;  // allocations left before one fails; -1: never

inline bool should_fail() { return g_countdown >= 0 && g_countdown-- == 0; }
inline void* failing_malloc(size_t n) { return should_fail() ? nullptr : std::malloc(n); }
inline void* failing_realloc(void* p, size_t n) { return should_fail() ? nullptr : std::realloc(p, n); }
inline char* failing_strdup(const char* s) { return should_fail() ? nullptr : strdup(s); }

// Installs the failing allocator for its lifetime; set g_countdown to arm it.
struct Hook {
  xmlFreeFunc f;
  xmlMallocFunc m;
  xmlReallocFunc r;
  xmlStrdupFunc s;
  Hook() {
    xmlMemGet(&f, &m, &r, &s);
    xmlMemSetup(std::free, failing_malloc, failing_realloc, failing_strdup);
  }
  ~Hook() {
    g_countdown = -1;
    xmlMemSetup(f, m, r, s);
  }
};

}  // namespace failing_libxml
