// The entity provider over a table file in a fresh root: rendering as
// address text, its errors, and when it reloads.
#include "store/entity/entity_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/core/entity_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/entity/clfwentity.h"
#include "support/testroot.h"

namespace {

// Fills the net part of u whatever the type is, so a helper that needs another part of u clears it
// first. Both texts are cut to the size of their field.
Entity ent(const char* name, int type, const char* ip = "", const char* mask = "") {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = static_cast<vku8>(type);
  std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "%s", ip);
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "%s", mask);
  return e;
}

Entity iface(const char* name, const char* device) {
  Entity e = ent(name, ENT_INTERFACE);
  std::memset(&e.u, 0, sizeof e.u);
  std::snprintf(e.u.interf.device, sizeof e.u.interf.device, "%s", device);
  return e;
}

// The member names go into one block of ENT_SET_NAME_SIZE slots, name i at i * ENT_SET_NAME_SIZE,
// and the entity owns that block until save releases it. With no members, set_size stays 0 and
// set_name null.
Entity group(const char* name, std::vector<const char*> members) {
  Entity e = ent(name, ENT_GROUP);
  std::memset(&e.u, 0, sizeof e.u);
  e.u.set.set_size = static_cast<vku16>(members.size());
  if (!members.empty()) e.u.set.set_name = static_cast<char*>(rec_calloc(members.size(), ENT_SET_NAME_SIZE));
  for (size_t i = 0; i < members.size(); i++)
    std::snprintf(e.u.set.set_name + i * ENT_SET_NAME_SIZE, ENT_SET_NAME_SIZE, "%s", members[i]);
  return e;
}

// Packs before releasing the parts, because the packer still reads the groups' name blocks. A
// failed ASSERT here leaves only save, so the calling test would run on without a new table.
void save(std::vector<Entity> ents) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, ents.data(), static_cast<vki32>(ents.size()), 1), 0);
  for (Entity& e : ents) libera_entity_parts(&e);
  // The temporary file goes into this directory, which a fresh root may not have yet; creating it
  // again on a later save does nothing.
  std::filesystem::create_directories(vk_root_path("/vekmar/config/firewall"));
  ASSERT_EQ(save_gz_file(vk_root_path(kEntityFile).c_str(), vk_root_path("/vekmar/config/firewall/e.tmp").c_str(), 0640,
                         text, len),
            0);
  RecDoc::_xmlFree(text);
}

// Other exception types pass through and fail the test. A call that succeeds gives a fixed text
// that matches none of the expected errors.
std::string error_of(const std::string& name) {
  try {
    EntityProvider::getInstance()->formatAsCIDR(name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(EntityProvider, RendersEntitiesAsAddressText) {
  TestRoot root;
  // Members are found by name and not by position: withsvc names svc and loop names loop2, and
  // both come later in the table.
  save({
      ent("net16", ENT_NETWORK, "10.1.0.0", "255.255.0.0"),
      ent("net32", ENT_NETWORK, "192.0.2.9", "255.255.255.255"),
      ent("net0", ENT_NETWORK, "0.0.0.0", "0.0.0.0"),
      ent("holed", ENT_NETWORK, "10.0.0.0", "255.0.255.0"),
      ent("badmask", ENT_NETWORK, "10.0.0.0", "255.0.x"),
      ent("h1", ENT_HOST, "192.0.2.1"),
      ent("n24", ENT_NETWORK, "192.0.2.0", "255.255.255.0"),
      group("pair", {"h1", "n24"}),
      group("nested", {"pair", "net16"}),
      group("empty", {}),
      group("withsvc", {"h1", "svc"}),
      group("withlost", {"lost"}),
      group("loop", {"h1", "loop2"}),
      group("loop2", {"loop"}),
      ent("svc", ENT_SERVICE),
      iface("lo-if", "lo"),
      iface("nosuch-if", "nosuch0"),
  });
  EntityProvider* p = EntityProvider::getInstance();
  // The provider is one instance for all the tests here and may still hold an earlier test's
  // table, so each test makes it look at its own root's file before using it.
  p->checkReload();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"net16", "10.1.0.0/16"},
      {"net32", "192.0.2.9/32"},
      {"net0", "0.0.0.0/0"},
      {"holed", "10.0.0.0/8"},
      {"h1", "192.0.2.1"},
      {"pair", "192.0.2.1,192.0.2.0/24"},
      {"nested", "192.0.2.1,192.0.2.0/24,10.1.0.0/16"},
      {"empty", ""},
      {"lo-if", "127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(p->formatAsCIDR(c.name), c.text) << c.name;

  // One bad member fails the whole group, even after h1 has rendered in withsvc. The error names
  // the entity that is missing, so withlost reports lost and not itself.
  struct Bad {
    const char* name;
    std::string error;
  } bad[] = {
      {"absent", "entidade nao encontrada: absent"},
      {"withlost", "entidade nao encontrada: lost"},
      {"svc", "tipo de entidade nao tratado"},
      {"withsvc", "tipo de entidade nao tratado"},
      {"badmask", "mascara invalida (inet_aton falhou): 255.0.x"},
      {"nosuch-if", "falha ao obter dados de interface"},
  };
  for (const Bad& b : bad) EXPECT_EQ(error_of(b.name), b.error) << b.name;
  // A group that names itself through another ends with an error, not a
  // recursion without end.
  EXPECT_NE(error_of("loop").find("loop"), std::string::npos);
}

// Groups that name the next level several times: the depth bound lets them
// through, the bound on the text stops them early.
TEST(EntityProvider, FanOutPastTheTextBoundFails) {
  TestRoot root;
  std::vector<Entity> ents = {ent("g0", ENT_HOST, "192.0.2.1")};
  std::vector<std::string> names = {"g0"};
  // Each level names the one below four times, so level n expands to 4^n hosts: 4 for g1, 1024 for
  // g5 and over 16 million for g12.
  for (int level = 1; level <= 12; level++) {
    names.push_back("g" + std::to_string(level));
    // Taken after the push_back, which may move the strings. group copies the text, so the pointer
    // need not outlive this round.
    const char* below = names[names.size() - 2].c_str();
    ents.push_back(group(names.back().c_str(), {below, below, below, below}));
  }
  save(ents);
  EntityProvider* p = EntityProvider::getInstance();
  p->checkReload();
  const std::string setting = kEntityTextMaxFile;
  // A host takes 9 characters and a comma joins it to the next, so k hosts take 10k - 1: 39 for g1
  // and 10239 for g5. The bound itself is still allowed, hence 39 passes and 38 fails.
  struct Case {
    const char* what;
    const char* setting;  // null: no setting file
    const char* name;
    size_t length;  // 0: fails
  } cases[] = {
      {"4^12 hosts under the default", nullptr, "g12", 0},
      {"4^5 hosts fit the default", nullptr, "g5", 1024 * 10 - 1},
      {"exactly the setting", "39\n", "g1", 39},
      {"one byte past it", "38\n", "g1", 0},
      {"a damaged setting gives the default", "much", "g5", 1024 * 10 - 1},
  };
  for (const Case& c : cases) {
    // Drops the previous case's setting, and is no error when there is none. The provider is not
    // reloaded between cases, so each rendering has to pick up the current setting by itself.
    std::filesystem::remove(vk_root_path(setting));
    if (c.setting != nullptr) root.write(setting, c.setting);
    if (c.length == 0) {
      EXPECT_NE(error_of(c.name).find("texto das entidades passa de"), std::string::npos) << c.what;
    } else {
      const std::string text = p->formatAsCIDR(c.name);
      EXPECT_EQ(text.size(), c.length) << c.what;
      EXPECT_EQ(text.substr(0, 20), "192.0.2.1,192.0.2.1,") << c.what;
    }
  }
}

TEST(EntityProvider, ReloadsOnlyWhenTheFileChanges) {
  TestRoot root;
  EntityProvider* p = EntityProvider::getInstance();
  EXPECT_THROW(p->checkReload(), std::runtime_error);  // no file: its status cannot be read
  save({ent("h", ENT_HOST, "192.0.2.1")});
  p->checkReload();
  Entity_* first = p->find("h");
  ASSERT_NE(first, nullptr);
  p->checkReload();
  // Only the pointers are compared. After the next reload the entity is looked up again, since
  // first may belong to a table that is gone.
  EXPECT_EQ(p->find("h"), first);  // the same copy: not loaded again
  save({ent("h", ENT_HOST, "192.0.2.2")});
  p->checkReload();
  ASSERT_NE(p->find("h"), nullptr);
  EXPECT_STREQ(p->find("h")->u.net.ip, "192.0.2.2");
  EXPECT_EQ(p->find("other"), nullptr);
}

}  // namespace
