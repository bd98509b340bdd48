// The cache peers: their settings file (read back by xmllint), the peer
// lines squid includes, squid's reload through its pid file, and the peers
// refused because a field would break out of its squid line.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "modules/http/clfwhttp.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "support/daemon_recorder.h"
#include "support/modfix.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

// Kept a plain aggregate so that a test names just the fields it cares about. The defaults
// describe a parent on ports 3128 and 3130 with no login and no excluded domain.
struct Peer {
  const char* host;
  cache_types type = PARENT_TYPE;
  vku16 proxy = 3128, icp = 3130;
  const char* user = nullptr;  // nullptr: no login
  const char* pass = "";
  std::vector<const char*> excluded = {};
};

// Owns a settings record built from plain descriptions.
struct Params {
  // Allocated with rec_calloc because libera_http_cache_params releases it in the destructor; all
  // fields start as zero, so the peer list begins empty.
  http_cache_params* p = static_cast<http_cache_params*>(rec_calloc(1, sizeof(http_cache_params)));
  explicit Params(const std::vector<Peer>& peers, vku16 enabled = 1) {
    p->hierarchical_cache_enabled = enabled;
    for (const Peer& d : peers) {
      auto* n = static_cast<http_cache_node*>(rec_calloc(1, sizeof(http_cache_node)));
      // snprintf cuts a text that is too long to the size of its field and still ends it with a
      // zero byte.
      std::snprintf(n->hostname, sizeof n->hostname, "%s", d.host);
      n->cache_type = d.type;
      n->port_proxy = d.proxy;
      n->port_icp = d.icp;
      // The pointer decides, not the text: an empty user name still asks for a login, which the
      // refused case with an empty user depends on.
      n->do_login = d.user != nullptr;
      std::snprintf(n->username, sizeof n->username, "%s", d.user != nullptr ? d.user : "");
      std::snprintf(n->passwd, sizeof n->passwd, "%s", d.pass);
      n->n_domains = static_cast<vki32>(d.excluded.size());
      if (!d.excluded.empty()) {
        // One block of equal slots, domain i starting at i * HTTP_CACHE_DOMAIN_SIZE. Without
        // domains the pointer stays null and n_domains 0.
        n->excluded_domains = static_cast<char*>(rec_calloc(d.excluded.size(), HTTP_CACHE_DOMAIN_SIZE));
        for (size_t i = 0; i < d.excluded.size(); ++i)
          std::snprintf(n->excluded_domains + i * HTTP_CACHE_DOMAIN_SIZE, HTTP_CACHE_DOMAIN_SIZE, "%s", d.excluded[i]);
      }
      // Appends at the tail. The first peer sets nodes.first, a later one the next pointer of the
      // old tail; both steps read the old nodes.last, so it may move to the new node only
      // afterwards.
      n->prev = p->nodes.last;
      (p->nodes.last != nullptr ? p->nodes.last->next : p->nodes.first) = n;
      p->nodes.last = n;
      p->nodes.nelem++;
    }
  }
  // Frees the peers and their domain blocks together with the record, so everything hung on it has
  // to come from the rec_ allocator.
  ~Params() { libera_http_cache_params(&p, 1); }
  // A copy would hold the same pointer, and the record would be released twice.
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
};

class CachePeers : public ::testing::Test {
 protected:
  // Makes the directories for the settings and for squid's include file; one test later removes
  // the second again.
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/etc/squid/.keep", "");
  }
  TestRoot root;
  // Its pid file path is built from root, which therefore has to be declared above it.
  DaemonRecorder squid{DaemonRecorder::PidFile{root / kSquidPidFile}};
};

TEST_F(CachePeers, PeersBecomeSquidLines) {
  Params params(
      {{.host = "proxy1.example.net", .user = "alice", .pass = "s3cret", .excluded = {"example.com", ".example.org"}},
       {.host = "10.0.0.2", .type = SIBLING_TYPE, .proxy = 8080, .icp = 3131}});
  ASSERT_EQ(fw_grava_http_cache_params(params.p), 0);
  // Peers are numbered from 1 in list order, and the number ties the acl and access lines to their
  // peer. peer2 has no user and no excluded domains, so its login part and its acl lines are
  // missing altogether.
  EXPECT_EQ(root.read(kSquidHierarchFile),
            "icp_port 3130\n"
            "cache_peer proxy1.example.net parent 3128 3130 name=peer1 login=alice:s3cret\n"
            "acl peer1_excluded dstdomain example.com\n"
            "acl peer1_excluded dstdomain .example.org\n"
            "cache_peer_access peer1 deny peer1_excluded\n"
            "icp_port 3131\n"
            "cache_peer 10.0.0.2 sibling 8080 3131 name=peer2\n");
  // Mode 0640 matters for both files, since each holds the peer's password in readable form.
  EXPECT_EQ(fs::status(root / kSquidHierarchFile).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(root / kHttpCacheFile).permissions(), fs::perms(0640));
  expect_xml_file(root / kHttpCacheFile);
  EXPECT_EQ(squid.take(), std::set<int>{SIGHUP});

  http_cache_params* back = nullptr;
  ASSERT_EQ(fw_recebe_http_cache_params(&back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->hierarchical_cache_enabled, 1);
  ASSERT_NE(back->nodes.first, nullptr);
  EXPECT_STREQ(back->nodes.first->username, "alice");
  EXPECT_EQ(back->nodes.first->n_domains, 2);
  // The second domain sits one slot further on, so this checks the slot layout after the round
  // trip as well as the text.
  EXPECT_STREQ(back->nodes.first->excluded_domains + HTTP_CACHE_DOMAIN_SIZE, ".example.org");
  libera_http_cache_params(&back, 1);
  EXPECT_TRUE(squid.take().empty());  // reading a good file tells nobody

  // Switched off, or no record at all: an empty squid file, squid told.
  Params off({{.host = "proxy1.example.net"}}, 0);
  // The record still holds a peer; the switch alone keeps its lines out of the squid file.
  ASSERT_EQ(fw_grava_http_cache_params(off.p), 0);
  EXPECT_EQ(root.read(kSquidHierarchFile), "");
  ASSERT_EQ(fw_grava_http_cache_params(nullptr), 0);
  EXPECT_EQ(root.read(kSquidHierarchFile), "");
  // Two saves lie behind this, but take() gives a set of signal numbers, so repeated SIGHUPs count
  // once.
  EXPECT_EQ(squid.take(), std::set<int>{SIGHUP});
}

// A field squid would read as more than one word, or that could end its
// line, is refused before anything is replaced.
TEST_F(CachePeers, PeersThatWouldBreakTheirLineAreRefused) {
  Params good({{.host = "proxy1.example.net"}});
  ASSERT_EQ(fw_grava_http_cache_params(good.p), 0);
  // Drops the SIGHUP of the good save, so that the check after the loop sees nothing but the
  // refused ones.
  squid.take();
  // Copies of both files as the good save left them; after each refusal they must match byte for
  // byte.
  const std::string settings = root.read(kHttpCacheFile), lines = root.read(kSquidHierarchFile);

  // The peer fields end up as words of one squid line, so blanks, control characters and empty
  // texts are refused. The colon matters in the user because the line joins the login as
  // user:password, and a second colon would move the split.
  struct Case {
    const char* what;
    Peer peer;
  } cases[] = {
      {"host with a line break", {.host = "a\nnever_direct allow all"}},
      {"host with a blank", {.host = "a b"}},
      {"empty host", {.host = ""}},
      {"user with a colon", {.host = "h", .user = "al:ice", .pass = "x"}},
      {"user with a blank", {.host = "h", .user = "al ice"}},
      {"empty user", {.host = "h", .user = ""}},
      {"password with a tab", {.host = "h", .user = "alice", .pass = "s\tx"}},
      {"domain with a line break", {.host = "h", .excluded = {"ok.com", "x.com\nhttp_access allow all"}}},
      {"empty domain", {.host = "h", .excluded = {""}}},
      {"domain with DEL", {.host = "h", .excluded = {"x\x7f.com"}}},
  };
  for (const Case& k : cases) {
    // The faulty peer comes second, behind a good one, so a save that wrote peers while still
    // checking them would already have changed a file.
    Params bad({{.host = "first.example.net"}, k.peer});
    EXPECT_EQ(fw_grava_http_cache_params(bad.p), 1) << k.what;
    EXPECT_EQ(root.read(kHttpCacheFile), settings) << k.what;
    EXPECT_EQ(root.read(kSquidHierarchFile), lines) << k.what;
  }
  EXPECT_TRUE(squid.take().empty());
  // A login that is not used is not written, so it may hold anything.
  Params unused({{.host = "h"}});
  // Written straight into the record because Params leaves the name empty when no user is given;
  // do_login stays 0.
  std::strcpy(unused.p->nodes.first->username, "a b:c");
  EXPECT_EQ(fw_grava_http_cache_params(unused.p), 0);
}

TEST_F(CachePeers, UnreadableSettingsAreReplacedBySwitchedOffOnes) {
  // Three ways of having no usable settings. All of them end in the same switched-off record and
  // not in an error.
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
  } cases[] = {{"not a document", "<data><HTTP_CACHE"}, {"empty file", ""}, {"no file", nullptr}};
  for (const Case& k : cases) {
    // A stale line, so that finding the file empty afterwards proves that the load rewrote it.
    root.write(kSquidHierarchFile, "icp_port 1\n");
    if (k.content != nullptr)
      root.write(kHttpCacheFile, k.content);
    else
      fs::remove(root / kHttpCacheFile);
    http_cache_params* p = nullptr;
    // Here a load also writes: it puts defaults in the settings file, empties squid's file and
    // signals squid. Loading a good file does none of this.
    ASSERT_EQ(fw_recebe_http_cache_params(&p), 0) << k.what;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hierarchical_cache_enabled, 0);
    EXPECT_EQ(p->nodes.first, nullptr);
    libera_http_cache_params(&p, 1);
    EXPECT_EQ(root.read(kSquidHierarchFile), "") << k.what;
    expect_xml_file(root / kHttpCacheFile);
    EXPECT_EQ(squid.take(), std::set<int>{SIGHUP}) << k.what;
  }
}

// The settings are saved before the squid file: without squid's directory
// they stay saved, squid keeps its lines and is not told.
TEST_F(CachePeers, NoSquidDirectoryKeepsTheSettingsAndTellsNobody) {
  fs::remove_all(root / "/etc/squid");
  Params params({{.host = "proxy1.example.net"}});
  // The same code as for a refused peer, but here the settings file has been replaced. A caller
  // cannot tell the two apart by the result.
  EXPECT_EQ(fw_grava_http_cache_params(params.p), 1);
  http_cache_params* back = nullptr;
  ASSERT_EQ(fw_recebe_http_cache_params(&back), 0);
  // The value 1 can come only from the record saved above, since settings made up by the loader
  // are switched off.
  EXPECT_EQ(back->hierarchical_cache_enabled, 1);
  libera_http_cache_params(&back, 1);
  EXPECT_TRUE(squid.take().empty());
}

}  // namespace
