// The internal cache's sizing: its gzip container (read back by gzip and
// xmllint), squid's parameter file, and the real squid parsing a
// configuration that includes both files squid gets from the module
// clients (the cache peers' lines and the parameters).
#include "modules/cache/clfwcache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "modules/http/clfwhttp.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "support/daemon_recorder.h"
#include "support/modfix.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/etc/squid/.keep", "");
  }
  TestRoot root;
  DaemonRecorder squid{DaemonRecorder::PidFile{root / kSquidPidFile}};
};

fwcache_params sizing(vki8 debug) { return {1024, 256, 300, 200, 4, 2, debug}; }

TEST_F(Cache, SizingBecomesSquidParameters) {
  AdminLock admin(root);
  const fwcache_params on = sizing(1);
  ASSERT_EQ(clfwcache_save_conf(&on, admin.lock()), 0);
  EXPECT_EQ(root.read(kSquidParamFile),
            "# Internal Cache parameters\n\n"
            "# keep X MB in mem\n"
            "cache_mem 256 MB\n"
            "# cache dir\n"
            "cache_dir rock /var/spool/squid 1024 max-size=32764 swap-timeout=300 max-swap-rate=200\n"
            "# Maximum object size in cache\n"
            "maximum_object_size 4 MB\n"
            "# Number of main squid processes\n"
            "workers 2\n"
            "# debug options\n"
            "debug_options ALL,1 11,2 17,9 26,9 97,9\n");
  EXPECT_EQ(fs::status(root / kSquidParamFile).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(root / kCacheConfFile).permissions(), fs::perms(0640));
  expect_gz_doc(root / kCacheConfFile);
  EXPECT_TRUE(AdminLock::logged(CONFL_INT_CACHE_CONF));
  EXPECT_EQ(squid.take(), std::set<int>{SIGHUP});

  fwcache_params back{};
  ASSERT_EQ(clfwcache_load_conf(&back), 0);
  EXPECT_EQ(std::memcmp(&back, &on, sizeof back), 0);

  // A refused change log: both files new, squid not told.
  const fwcache_params off = sizing(0);
  EXPECT_NE(clfwcache_save_conf(&off, admin.wrong()), 0);
  EXPECT_TRUE(root.read(kSquidParamFile).ends_with("debug_options ALL,0\n"));
  ASSERT_EQ(clfwcache_load_conf(&back), 0);
  EXPECT_EQ(back.debug, 0);
  EXPECT_TRUE(squid.take().empty());
}

TEST_F(Cache, LoadAndSaveFailures) {
  const fwcache_params mine = sizing(1);
  fwcache_params r = mine;
  EXPECT_EQ(clfwcache_load_conf(&r), 0);  // no file: the record as it was
  EXPECT_EQ(std::memcmp(&r, &mine, sizeof r), 0);
  EXPECT_EQ(clfwcache_load_conf(nullptr), CLFWCACHE_NO_RECORD);
  EXPECT_EQ(clfwcache_save_conf(nullptr, 0), CLFWCACHE_NO_RECORD);

  const std::string path = root / kCacheConfFile;
  ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0640, "<data><cache_param>", 19), 0);
  EXPECT_EQ(clfwcache_load_conf(&r), -1);
  root.write(kCacheConfFile, "not a container");
  EXPECT_LT(clfwcache_load_conf(&r), 0);

  // No squid directory: the sizing is saved, squid neither gets a file nor
  // is told.
  fs::remove_all(root / "/etc/squid");
  EXPECT_EQ(clfwcache_save_conf(&mine, 0), CLFWCACHE_SQUID);
  expect_gz_doc(path);
  EXPECT_TRUE(squid.take().empty());
}

// squid 5 reads what both writers give it: peers with a login and excluded
// domains beside a peer without, and the parameters with debugging on and
// off.
TEST_F(Cache, SquidParsesTheFilesItIncludes) {
  if (access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "squid is not installed (Debian package squid)";
  auto* peers = static_cast<http_cache_params*>(rec_calloc(1, sizeof(http_cache_params)));
  peers->hierarchical_cache_enabled = 1;
  http_cache_node* n[2];
  for (http_cache_node*& p : n) p = static_cast<http_cache_node*>(rec_calloc(1, sizeof(http_cache_node)));
  std::strcpy(n[0]->hostname, "proxy1.example.net");
  n[0]->port_proxy = 3128;
  n[0]->port_icp = 3130;
  n[0]->do_login = 1;
  std::strcpy(n[0]->username, "alice");
  std::strcpy(n[0]->passwd, "s3cret");
  n[0]->n_domains = 2;
  n[0]->excluded_domains = static_cast<char*>(rec_calloc(2, HTTP_CACHE_DOMAIN_SIZE));
  std::strcpy(n[0]->excluded_domains, "example.com");
  std::strcpy(n[0]->excluded_domains + HTTP_CACHE_DOMAIN_SIZE, ".example.org");
  std::strcpy(n[1]->hostname, "10.0.0.2");
  n[1]->cache_type = SIBLING_TYPE;
  n[1]->port_proxy = 8080;
  n[1]->port_icp = 3131;
  n[0]->next = n[1];
  n[1]->prev = n[0];
  peers->nodes = {n[0], n[1], 2};
  ASSERT_EQ(fw_grava_http_cache_params(peers), 0);
  libera_http_cache_params(&peers, 1);

  const std::string conf = root / "/etc/squid/test.conf";
  root.write("/etc/squid/test.conf", "http_port 3128\nhttp_access deny all\ninclude " + (root / kSquidHierarchFile) +
                                         "\ninclude " + (root / kSquidParamFile) + "\n");
  for (vki8 debug : {1, 0}) {
    const fwcache_params p = sizing(debug);
    ASSERT_EQ(clfwcache_save_conf(&p, 0), 0);
    std::string out;
    EXPECT_EQ(run_tool({"sh", "-c", "/usr/sbin/squid -k parse -f \"$1\" 2>&1", "sh", conf}, &out), 0) << out;
    for (const char* bad : {"ERROR", "WARNING", "FATAL"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
    EXPECT_NE(out.find("Processing: cache_peer_access peer1 deny peer1_excluded"), std::string::npos) << out;
  }
}

}  // namespace
