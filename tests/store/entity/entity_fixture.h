// Entities and tables as the entity tests build and read them: records
// owning their parts as the reader hands them out, the packed document, and
// the table read back through the reader.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/core/entity_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/entity/clfwentity.h"

namespace entity_fixture {

inline Entity typed(const char* name, int type) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = static_cast<vku8>(type);
  return e;
}

// A host; `mask` empty leaves the mask as the reader gives an older file.
inline Entity host(const char* name, const char* ip, const char* mask = "") {
  Entity e = typed(name, ENT_HOST);
  std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "%s", ip);
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "%s", mask);
  return e;
}

// A group owning its member names (released with the table).
inline Entity group(const char* name, const std::vector<const char*>& members, int type = ENT_GROUP) {
  Entity e = typed(name, type);
  e.u.set.set_size = static_cast<vku16>(members.size());
  if (!members.empty()) {
    e.u.set.set_name = static_cast<char*>(rec_calloc(members.size(), ENT_SET_NAME_SIZE));
    for (size_t i = 0; i < members.size(); i++)
      std::snprintf(e.u.set.set_name + i * ENT_SET_NAME_SIZE, ENT_SET_NAME_SIZE, "%s", members[i]);
  }
  return e;
}

// One link of a search-pattern list, owned by the entity it is given to.
inline ent_search_pat* pattern(const char* text, ent_search_pat_op op, ent_search_pat* next = nullptr) {
  auto* p = static_cast<ent_search_pat*>(rec_calloc(1, sizeof(ent_search_pat) + std::strlen(text) + 1));
  std::strcpy(p->pattern, text);
  p->op = op;
  p->next = next;
  return p;
}

// The table's document as the writer packs it.
inline std::string pack(const Entity* t, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_entidade_ex(&text, &len, t, n, 1), 0);
  std::string s(text != nullptr ? text : "", static_cast<size_t>(len));
  std::free(text);
  return s;
}

inline std::vector<std::string> names_of(const Entity* t, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.emplace_back(t[i].name);
  return v;
}

// The table as the reader gives it now.
struct Table {
  Entity* t = nullptr;
  int n = 0;
  ~Table() { libera_entidade(&t, &n); }
  int read() {
    libera_entidade(&t, &n);
    return fw_recebe_entity(&t, &n);
  }
  std::vector<std::string> names() const { return names_of(t, n); }
};

}  // namespace entity_fixture
