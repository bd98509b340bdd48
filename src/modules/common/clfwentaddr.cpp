/*
 * Turns an entity's dotted texts into binary addresses and looks entities up by name, copying
 * fixed-width text into a terminated buffer first.
 */
#include "modules/common/clfwentaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "store/entity/clfwentity.h"

namespace {

// A fixed text field that need not be terminated.
template <size_t N>
bool dotted(const char (&field)[N], vku32* out) {
  // One byte longer than the field, so a field filled to its last character still ends in a zero
  // for inet_pton.
  char text[N + 1] = {};
  std::memcpy(text, field, N);
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

}  // namespace

bool clfw_ent_addr(const Entity& e, vku32* addr, vku32* mask) {
  if (e.type != ENT_NETWORK && e.type != ENT_HOST) return false;
  if (!dotted(e.u.net.ip, addr)) return false;
  if (e.type == ENT_HOST) {
    *mask = 0xFFFFFFFFu;
    return true;
  }
  // By now *addr is already written, even if the mask turns out to be bad.
  return dotted(e.u.net.mask, mask);
}

const Entity* clfw_find_ent(const Entity* table, int count, const char* name) {
  char key[ENT_NAME_SIZE + 1] = {};
  std::strncpy(key, name, ENT_NAME_SIZE);
  return fw_procura_entity_bin(table, count, key);
}

ClfwEntTable::~ClfwEntTable() { fw_destroy_ents(ents, count); }

int ClfwEntTable::load() { return fw_recebe_entity(&ents, &count); }
