// The IPv4 address and mask of a host or network entity, as the module
// clients hand them to the kernel: the dotted texts at the start of the
// entity's data and 16 bytes further (a host's mask is all ones).
#pragma once

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// Network byte order.  False for an entity of another type or a text that is
// not a dotted IPv4 address.
bool clfw_ent_addr(const Entity& e, vku32* addr, vku32* mask);

// The entity of a name in the table, the name looked at for no more than an
// entity name's width.  Null when absent.
const Entity* clfw_find_ent(const Entity* table, int count, const char* name);

// The entity table, released when it goes.
struct ClfwEntTable {
  Entity* ents = nullptr;
  int count = 0;
  ClfwEntTable() = default;
  ClfwEntTable(const ClfwEntTable&) = delete;
  ClfwEntTable& operator=(const ClfwEntTable&) = delete;
  ~ClfwEntTable();
  // fw_recebe_entity's result.
  int load();
  const Entity* find(const char* name) const { return clfw_find_ent(ents, count, name); }
};
