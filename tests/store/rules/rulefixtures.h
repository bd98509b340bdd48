// Shared pieces of the rule-table tests: entities, rules that own their
// entity lists as the rule reader makes them, the entity table saved as the
// writer saves it, and the kernel stand-in on a fresh root.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/kernelstandin.h"
#include "records/core/entity_doc.h"
#include "records/core/rule_doc.h"
#include "records/engine/recdoc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "support/testroot.h"

// The record layouts of the kernel API and of the filter records both name a
// blocked-source record, so these tests release records through the engine.
inline void libera_entity_parts(Entity* e) { rec_release_fields(&kEntityTable, e); }
// Frees the array together with the entity lists its rules own, then clears the caller's pointer
// and count so that no stale array stays reachable.
inline void libera_rule(Rule** r, int* n) {
  rec_release(&kRuleDoc, *r, *n);
  *r = nullptr;
  *n = 0;
}

// Has to stand outside rulefix: std::vector's comparison finds it by argument-dependent lookup,
// which searches the namespace of fwsubnet4 and not that of the tests.
inline bool operator==(const fwsubnet4& a, const fwsubnet4& b) { return a.begin == b.begin && a.end == b.end; }

namespace rulefix {

// The base of the entity builders below. Everything but name and type is zero, so unset texts are
// empty and unset pointers null; a name too long for its field is cut and still terminated.
inline Entity typed(const char* name, int type) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = static_cast<vku8>(type);
  return e;
}

inline Entity host(const char* name, const char* ip) {
  Entity e = typed(name, ENT_HOST);
  std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "%s", ip);
  return e;
}

inline Entity network(const char* name, const char* ip, const char* mask) {
  // host supplies the name and address, then the type is replaced. The mask is kept as text, and
  // host bits in the address are not cleared here.
  Entity e = host(name, ip);
  e.type = ENT_NETWORK;
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "%s", mask);
  return e;
}

// A negative prefix means a single host and is stored as 128; host6("x", "2001:db8::", 64) gives a
// network with prefix 64 instead.
inline Entity host6(const char* name, const char* ip, int prefix = -1) {
  Entity e = typed(name, prefix < 0 ? ENT_IPV6_HOST : ENT_IPV6_NETWORK);
  std::snprintf(e.u.net_ipv6.ipv6, sizeof e.u.net_ipv6.ipv6, "%s", ip);
  e.u.net_ipv6.prefix = static_cast<vku16>(prefix < 0 ? 128 : prefix);
  return e;
}

// lo and hi are both stored, so a single port is given twice, as in 80, 80. proxy_context and
// timeout are the same in each service built here; a test that needs others must set them
// afterwards.
inline Entity service(const char* name, int protocol, int lo, int hi, int proxy_id = 0) {
  Entity e = typed(name, ENT_SERVICE);
  e.u.serv.protocol = static_cast<vku8>(protocol);
  e.u.serv.serv_0 = static_cast<vku16>(lo);
  e.u.serv.serv_1 = static_cast<vku16>(hi);
  e.u.serv.proxy_id = static_cast<vku16>(proxy_id);
  e.u.serv.proxy_context = 7;
  e.u.serv.timeout = 60;
  return e;
}

inline Entity geo(const char* name, std::vector<const char*> codes) {
  Entity e = typed(name, ENT_GEO);
  // No terminator is copied, since the slots are already zero. A code must fit its slot, and there
  // must be no more codes than slots.
  for (size_t i = 0; i < codes.size(); i++) std::memcpy(e.u.geo[i], codes[i], std::strlen(codes[i]));
  return e;
}

inline Entity fqdn(const char* name, const char* host_name) {
  Entity e = typed(name, ENT_FQDN);
  std::snprintf(e.u.fqdn, sizeof e.u.fqdn, "%s", host_name);
  return e;
}

inline Entity pipe_ent(const char* name, int nr) {
  Entity e = typed(name, ENT_PIPE);
  e.u.pipe.pipe_nr = nr;
  return e;
}

// An address list owning its entries.
inline Entity addr_list(const char* name, std::vector<const char*> entries) {
  Entity e = typed(name, ENT_ADDR_LIST);
  for (const char* a : entries) {
    // Allocated with rec_calloc because the record engine releases the nodes; the zeroed memory
    // also leaves next null at the tail.
    auto* n = static_cast<addrs_list*>(rec_calloc(1, sizeof(addrs_list)));
    std::snprintf(n->addrs, sizeof n->addrs, "%s", a);
    // The old tail is read before it is replaced. The first node becomes first and last at once; a
    // second gets prev pointing to the first, becomes its next, and then takes over as last.
    n->prev = e.u.alist.last;
    (e.u.alist.last != nullptr ? e.u.alist.last->next : e.u.alist.first) = n;
    e.u.alist.last = n;
  }
  return e;
}

// A group owning its member names.
inline Entity group(const char* name, std::vector<const char*> members, int type = ENT_GROUP) {
  Entity e = typed(name, type);
  e.u.set.set_size = static_cast<vku16>(members.size());
  // One block of fixed-size slots, with member i at i times ENT_SET_NAME_SIZE. The extra slot
  // keeps the allocation above zero bytes for an empty group.
  e.u.set.set_name = static_cast<char*>(rec_calloc(members.size() + 1, ENT_SET_NAME_SIZE));
  for (size_t i = 0; i < members.size(); i++)
    std::snprintf(e.u.set.set_name + i * ENT_SET_NAME_SIZE, ENT_SET_NAME_SIZE, "%s", members[i]);
  return e;
}

// Takes over what the entities own.
inline Entity* own_list(std::vector<Entity> v) {
  // The entities are copied byte by byte, so the pointers inside them move to the returned array
  // and the originals must not be released as well. An empty list becomes null, matching a count
  // of 0.
  if (v.empty()) return nullptr;
  auto* p = static_cast<Entity*>(rec_calloc(v.size(), sizeof(Entity)));
  std::memcpy(p, v.data(), v.size() * sizeof(Entity));
  return p;
}

// Defaults to an enabled rule with serial 1 and no entities, pipe or counter. The entities'
// allocations pass to Rules, while the pipe and counter texts are copied and need only last until
// then.
struct RuleSpec {
  std::vector<Entity> src, dst, services;
  vku32 serial = 1;
  int enabled = 1;
  const char* pipe = "";
  int peso = 0;
  const char* counter = "";
};

// A rule array as the reader hands it out (released with libera_rule).
struct Rules {
  Rule* r = nullptr;
  int n = 0;
  explicit Rules(std::vector<RuleSpec> specs) {
    n = static_cast<int>(specs.size());
    // Zeroed memory leaves the fields not set below at 0, and the extra element keeps the
    // allocation above zero bytes when there are no specs.
    r = static_cast<Rule*>(rec_calloc(specs.size() + 1, sizeof(Rule)));
    for (int i = 0; i < n; i++) {
      RuleSpec& s = specs[i];
      Rule& x = r[i];
      x.n_source_ents = static_cast<int>(s.src.size());
      x.source_ents = own_list(s.src);
      x.n_dest_ents = static_cast<int>(s.dst.size());
      x.dest_ents = own_list(s.dst);
      x.n_services = static_cast<unsigned short>(s.services.size());
      x.services = own_list(s.services);
      x.enabled = static_cast<unsigned char>(s.enabled);
      x.serial_num = s.serial;
      x.action = 1;
      x.peso = static_cast<unsigned char>(s.peso);
      std::snprintf(x.pipe, sizeof x.pipe, "%s", s.pipe);
      std::snprintf(x.counter_name, sizeof x.counter_name, "%s", s.counter);
    }
  }
  ~Rules() { libera_rule(&r, &n); }
  // A copy would hold the same array, and both destructors would release it.
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;
};

// Saves the entity table as the writer does; the entities' parts are released.
inline void save_table(std::vector<Entity> ents) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, ents.data(), static_cast<vki32>(ents.size()), 1), 0);
  std::string doc(text != nullptr ? text : "", static_cast<size_t>(len));
  // The text was allocated by the XML code and goes back through its own free, after doc has taken
  // a copy.
  RecDoc::_xmlFree(text);
  // The vector came by value, but its entities share their pointers with the caller's, so the
  // caller must not use or release them after this call.
  for (Entity& e : ents) libera_entity_parts(&e);
  std::filesystem::create_directories(vk_root_path("/vekmar/config/firewall"));
  ASSERT_EQ(save_gz_file(vk_root_path(kEntityFile).c_str(), vk_root_path("/vekmar/config/firewall/ent.tmp").c_str(),
                         0640, doc.data(), static_cast<int>(doc.size())),
            0);
}

// IPv4 ranges in network order, as the range files hold them.
inline std::string ranges4(std::vector<std::pair<vku32, vku32>> v) {
  std::string s;
  for (auto [b, e] : v) {
    vku32 w[2] = {htonl(b), htonl(e)};
    s.append(reinterpret_cast<const char*>(w), sizeof w);
  }
  return s;
}

template <typename T>
std::vector<T> ref_of(const KernelEntry& e, size_t field_off) {
  // The entry keeps the data its pointers referred to under the pointer's offset in the request,
  // which is the field's offset plus 16. A field without such data gives an empty vector, so a
  // comparison fails instead of the lookup throwing.
  auto it = e.refs.find(static_cast<vku32>(16 + field_off));
  if (it == e.refs.end()) return {};
  // Whole elements only: 20 bytes of an 8-byte type give 2.
  std::vector<T> v(it->second.size() / sizeof(T));
  std::memcpy(v.data(), it->second.data(), v.size() * sizeof(T));
  return v;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel.start(root.path()), 0);
    ASSERT_EQ(fw_init(), 0);
  }
  void TearDown() override {
    fw_close();
    kernel.stop();
  }
  // The rules of a kernel table, as (rule, sources, destinations, ports).
  std::vector<regra_envio> rules(int table) const {
    std::vector<regra_envio> v;
    for (const KernelEntry& e : kernel.table(table)) v.push_back(e.as<regra_envio>());
    return v;
  }
  TestRoot root;
  KernelStandIn kernel;
};

}  // namespace rulefix
