// The entity table's writer in a fresh root: the file checked with gzip and
// xmllint and read back through the reader; the caller's table after the
// save; kernel requests seen by the kernel stand-in; the change seen by the
// fwledgerd stand-in; signals seen by recording daemons.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "entity_fixture.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "records/core/entity_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/x509/fwx509.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"

namespace fs = std::filesystem;

namespace {

using entity_fixture::group;
using entity_fixture::names_of;
using entity_fixture::pack;
using entity_fixture::pattern;
using entity_fixture::Table;
using entity_fixture::typed;

Entity host(const char* name, const char* ip) { return entity_fixture::host(name, ip, "255.255.255.255"); }

Entity patterns(const char* name, int type, vku8 flags, ent_search_pat* list) {
  Entity e = typed(name, type);
  e.flags = flags;
  e.u.search_pat_list.patterns = list;
  return e;
}

Entity pipe_ent(const char* name, int nr, vki64 banda) {
  Entity e = typed(name, ENT_PIPE);
  e.u.pipe.pipe_nr = nr;
  e.u.pipe.banda = banda;
  e.u.pipe.banda_volta = banda;
  return e;
}

Entity counter(const char* name, int nr) {
  Entity e = typed(name, ENT_COUNTER);
  e.u.counter.counter_nr = nr;
  return e;
}

Entity radius(const char* name, vku16 id) {
  Entity e = typed(name, ENT_RADIUS);
  e.u.auth_radius.rad_id = id;
  return e;
}

// A self-signed CA made with the openssl command in `dir`; its PEM.
std::string self_signed_ca(const std::string& dir) {
  fs::create_directories(dir);
  EXPECT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", dir + "/ca.key", "-subj", "/CN=Save Test CA", "-days", "3650", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-out", dir + "/ca.pem"}),
            0);
  std::ifstream in(dir + "/ca.pem", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller's table as the tests hand it over: entities owning their parts.
struct Owned {
  std::vector<Entity> v;
  ~Owned() {
    for (Entity& e : v) libera_entity_parts(&e);
  }
  int save(int lock = 0, int kernel_ok = 1) {
    return fw_grava_entity_ex(v.data(), static_cast<int>(v.size()), lock, kernel_ok);
  }
};

class EntitySave : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "/vekmar/config/firewall"); }
  void TearDown() override { fw_close(); }
  std::vector<std::string> files_in(const std::string& sys_dir) const {
    std::vector<std::string> v;
    for (const auto& de : fs::directory_iterator(root / sys_dir)) v.push_back(de.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  TestRoot root;
};

TEST_F(EntitySave, SavedTableComesBackSortedAndTheContainerChecks) {
  Owned o{{host("charlie", "192.0.2.3"), group("bravo", {"alpha", "charlie"}), host("alpha", "192.0.2.1")}};
  ASSERT_EQ(o.save(), 0);
  // The caller's table comes back sorted.
  EXPECT_EQ(names_of(o.v.data(), 3), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
  Table t;
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"alpha", "bravo", "charlie"}));

  // Saved again within the same second: the next read sees it.
  std::snprintf(o.v[0].u.net.ip, sizeof o.v[0].u.net.ip, "198.51.100.1");
  ASSERT_EQ(o.save(), 0);
  ASSERT_EQ(t.read(), 0);
  EXPECT_STREQ(t.t[0].u.net.ip, "198.51.100.1");

  const std::string file = root / kEntityFile;
  EXPECT_EQ(run_tool({"gzip", "-t", file}), 0);
  std::string raw;
  ASSERT_EQ(run_tool({"gzip", "-dc", file}, &raw), 0);
  ASSERT_GT(raw.size(), 4u);
  const std::string doc = root / "/doc.xml";
  {
    FILE* f = std::fopen(doc.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(raw.data() + 4, 1, raw.size() - 4, f);
    std::fclose(f);
  }
  EXPECT_EQ(run_tool({"xmllint", "--noout", doc}), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const struct group* daemon = getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(st.st_gid, daemon->gr_gid);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(root / kEntityTempFile));
}

// The writer works on a shallow copy: the caller's parts are neither freed
// nor changed, and what the writer adds it frees (LeakSanitizer watches).
TEST_F(EntitySave, CallersTableStaysWholeAndNothingLeaks) {
  // An old internal certificate-name entity, kept by the save.
  Owned internal{
      {patterns("zz_internal", ENT_SSL_CERT_NAMES, ENT_FLAG_INTERNAL, pattern("*.internal.example", ENT_PAT_END))}};
  root.write(kInternalEntityFile, pack(internal.v.data(), 1));

  // With no entity file (or an empty one) the reader merges no internal
  // entities: the old table needs one.
  Owned first{{host("h1", "192.0.2.1")}};
  ASSERT_EQ(first.save(), 0);

  Owned o{{group("grp", {"h1"}), host("h1", "192.0.2.1"),
           patterns("words", ENT_SEARCH_PATTERNS, 0, pattern("abc", ENT_PAT_IS, pattern("x-y", ENT_PAT_REGEXP))),
           patterns("dropped", ENT_SEARCH_PATTERNS, ENT_FLAG_INTERNAL, pattern("gone", ENT_PAT_CONTAIN)),
           patterns("Excecoes Vekmar", ENT_SEARCH_PATTERNS, 0, pattern("exc", ENT_PAT_START)),
           patterns("a/b", ENT_SEARCH_PATTERNS, 0, pattern("slash", ENT_PAT_IS)), typed("cert-auth", ENT_CA)}};
  Entity& ca = o.v.back();
  const std::string pem = self_signed_ca(root / "/ca");
  ca.u.ca.cert = static_cast<vku8*>(rec_alloc(pem.size()));
  std::memcpy(ca.u.ca.cert, pem.data(), pem.size());
  ca.u.ca.certlen = static_cast<int>(pem.size());
  fs::create_directories(root / kX509CaDir);

  std::vector<Entity> sorted_before = o.v;
  std::stable_sort(sorted_before.begin(), sorted_before.end(),
                   [](const Entity& a, const Entity& b) { return std::strncmp(a.name, b.name, ENT_NAME_SIZE) < 0; });
  const std::string before = pack(sorted_before.data(), static_cast<int>(sorted_before.size()));

  ASSERT_EQ(o.save(), 0);
  EXPECT_EQ(pack(o.v.data(), static_cast<int>(o.v.size())), before);

  // The file: the dropped internal list is not in it, the old internal one
  // is; the caller's pattern lists are.
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(load_gz_file((root / kEntityFile).c_str(), &text, &len), 0);
  Entity* saved = nullptr;
  vki32 n = 0;
  ASSERT_EQ(desempacota_entidade(text, len, &saved, &n), 0);
  std::free(text);
  EXPECT_EQ(names_of(saved, n),
            (std::vector<std::string>{"Excecoes Vekmar", "a/b", "cert-auth", "grp", "h1", "words", "zz_internal"}));
  ASSERT_NE(saved[n - 1].u.ssl_cert_name_list.patterns, nullptr);
  EXPECT_STREQ(saved[n - 1].u.ssl_cert_name_list.patterns->pattern, "*.internal.example");
  // The CA's file name went into the file, not into the caller's table.
  EXPECT_EQ(std::string(saved[2].u.ca.cert_file), files_in(kX509CaDir).at(0));
  EXPECT_STREQ(o.v[2].u.ca.cert_file, "");
  int count = n;
  libera_entidade(&saved, &count);

  // Pattern files: "<length>-<text>-<op>" lines; none for a name with "/".
  EXPECT_EQ(root.read(std::string(kPatSearchDir) + "/words.tab"), "3-abc-2\n3-x-y-8\n");
  EXPECT_FALSE(fs::exists(root / (std::string(kPatSearchDir) + "/a")));
  EXPECT_TRUE(fs::exists(root / (std::string(kPatSearchDir) + "/dropped.tab")));
}

TEST_F(EntitySave, RadiusUserFilesAndCaFilesNoEntityNamesGo) {
  for (const char* f : {"fwaaad_users_3", "fwaaad_users_7", "fwaaad_users_", "other"})
    root.write(std::string("/vekmar/config/firewall/") + f, "x");
  for (const char* f : {".index", "kept.0", "stale.0"}) root.write(std::string(kX509CaDir) + "/" + f, "x");
  Entity ca = typed("ca", ENT_CA);
  std::snprintf(ca.u.ca.cert_file, sizeof ca.u.ca.cert_file, "kept.0");  // no certificate: nothing installed
  Owned o{{radius("rad", 3), ca}};
  ASSERT_EQ(o.save(), 0);
  EXPECT_EQ(files_in("/vekmar/config/firewall/x509/ca"), (std::vector<std::string>{".index", "kept.0"}));
  std::vector<std::string> left = files_in("/vekmar/config/firewall");
  EXPECT_EQ(std::count(left.begin(), left.end(), "fwaaad_users_3"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "fwaaad_users_7"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "fwaaad_users_"), 1);  // no number: left alone
  EXPECT_EQ(std::count(left.begin(), left.end(), "other"), 1);
}

class EntitySaveKernel : public EntitySave {
 protected:
  void SetUp() override {
    EntitySave::SetUp();
    ASSERT_EQ(kernel.start(root.path()), 0);
  }
  void TearDown() override {
    EntitySave::TearDown();
    kernel.stop();
  }
  // The positions of the removals from a table.
  std::vector<vku32> removed(int table) const {
    std::vector<vku32> v;
    for (const auto& s : kernel.requests_of(FW_IOC_REMOVE, table)) {
      tipo_cab_carga h;
      std::memcpy(&h, s.rq.record.data(), sizeof h);
      v.push_back(h.operador);
    }
    return v;
  }
  std::vector<fwcarga_inc> included(int table) const {
    std::vector<fwcarga_inc> v;
    for (const auto& s : kernel.requests_of(FW_IOC_INCLUI, table)) {
      fwcarga_inc inc;
      std::memcpy(&inc, s.rq.record.data(), sizeof inc);
      v.push_back(inc);
    }
    return v;
  }
  KernelStandIn kernel;
};

TEST_F(EntitySaveKernel, ChangedPipesAndCountersAreSentAgain) {
  Owned o{
      {pipe_ent("p1", 1, 1000), pipe_ent("p2", 2, 2000), counter("c1", 5), counter("c2", 6), pipe_ent("p3", 3, 3000)}};
  ASSERT_EQ(o.save(), 0);
  EXPECT_EQ(included(30).size(), 3u);
  EXPECT_EQ(included(31).size(), 2u);
  EXPECT_TRUE(removed(30).empty());
  kernel.clear_requests();

  // p1's bandwidth and c1's number change; p2's queue unit without a queue
  // size means nothing; p3 goes.
  o.v[2].u.pipe.banda = 1500;    // p1 (sorted: c1 c2 p1 p2 p3)
  o.v[3].u.pipe.queue_unit = 1;  // p2
  o.v[0].u.counter.counter_nr = 7;
  libera_entity_parts(&o.v[4]);
  o.v.pop_back();
  ASSERT_EQ(o.save(), 0);
  EXPECT_EQ(removed(30), (std::vector<vku32>{1, 3}));
  EXPECT_EQ(removed(31), (std::vector<vku32>{5}));
  const std::vector<fwcarga_inc> pipes = included(30), counters = included(31);
  ASSERT_EQ(pipes.size(), 1u);
  EXPECT_EQ(pipes[0].data.pipe.pipe_nr, 1u);
  EXPECT_EQ(pipes[0].data.pipe.bandwidth, 1500u * 1024);
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].operador, 7u);

  // A kernel that fails a removal gets nothing more, and the save succeeds.
  kernel.clear_requests();
  kernel.fail(FW_IOC_REMOVE, 30, EIO);
  o.v[2].u.pipe.banda = 1700;
  o.v[0].u.counter.counter_nr = 8;
  ASSERT_EQ(o.save(), 0);
  EXPECT_EQ(removed(31), (std::vector<vku32>{7}));  // the counters come first by name
  EXPECT_EQ(removed(30), (std::vector<vku32>{1}));
  EXPECT_TRUE(kernel.requests_of(FW_IOC_INCLUI).empty());

  // No kernel device at all: saved all the same.
  fw_close();
  kernel.stop();
  o.v[2].u.pipe.banda = 1900;
  ASSERT_EQ(o.save(), 0);
  Table t;
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.t[2].u.pipe.banda, 1900);
}

TEST_F(EntitySave, ChangeIsLoggedAndReadersAreSignalled) {
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  DaemonRecorder personad("fwpersonad"), learnd("fwlearnd"), allowd("fwallowd"), sitefilterd("fwsitefilterd"),
      webproxd("fwwebproxd"), resolvd("fwresolvd");
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  Owned o{{host("h", "192.0.2.9")}};
  ASSERT_EQ(o.save(static_cast<int>(lock)), 0);

  bool logged = false;
  for (const HCnfPkt& p : ledger.requests())
    if (p.op == HCNFOP_CNFCHANGED && p.lockNum == lock && p.d.confNum == CONFL_ENTITY) logged = true;
  EXPECT_TRUE(logged);
  EXPECT_EQ(personad.take(), (std::set<int>{SIGHUP, SIGUSR1, SIGIO}));
  EXPECT_EQ(learnd.take(), std::set<int>{SIGUSR2});
  EXPECT_EQ(allowd.take(), std::set<int>{SIGHUP});
  EXPECT_EQ(sitefilterd.take(), std::set<int>{SIGHUP});
  EXPECT_EQ(webproxd.take(), (std::set<int>{SIGHUP, SIGUSR2}));
  EXPECT_EQ(resolvd.take(), std::set<int>{SIGUSR1});

  // The change log unreachable: 2, and nobody is signalled.
  ledger.stop();
  ASSERT_EQ(o.save(static_cast<int>(lock)), 2);
  EXPECT_TRUE(personad.take().empty());
  EXPECT_TRUE(resolvd.take().empty());
}

}  // namespace
