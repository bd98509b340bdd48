// The cluster configuration file under a fresh sandbox root: saved, read
// back, checked with gzip and xmllint, and handed to the kernel stand-in.
#include "store/cluster/clfwclusterconf.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "runtime/sys/vkfile.h"
#include "store/cluster/fwadmind_op.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"
#include "support/testroot.h"

// Saves without an administrator's lock record nothing, so only the test of
// the change record needs fwledgerd.
namespace {

// A root with the firewall's configuration folder, where the file lives.
struct ConfRoot : TestRoot {
  ConfRoot() { std::filesystem::create_directories(*this / "/vekmar/config/firewall"); }
};

int stored_type() {
  char type = 99;
  EXPECT_EQ(fw_admind_get_cluster(&type), 0);
  return type;
}

TEST(ClusterConf, MissingFileMeansNoCluster) {
  ConfRoot root;
  char* type = reinterpret_cast<char*>(1);
  errno = 0;
  EXPECT_EQ(clfw_recebe_cluster_conf(&type), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(type, nullptr);
  EXPECT_EQ(stored_type(), 0);
  EXPECT_EQ(fw_admind_get_cluster(nullptr), -1);
}

TEST(ClusterConf, SavedTypeReadsBackFromAGzipContainerOwnedByTheDaemonGroup) {
  ConfRoot root;
  for (char t : {1, 3, 2}) {
    ASSERT_EQ(clfw_grava_cluster_conf(&t, 0), 0);
    EXPECT_EQ(stored_type(), t);
  }
  const std::string file = root / CLUSTER_CONF_FILE;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  const group* daemon = getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(st.st_gid, daemon->gr_gid);
  EXPECT_FALSE(std::filesystem::exists(root / CLUSTER_CONF_TEMP));

  // The container: gzip of a 32-bit length and the document.
  std::string payload;
  ASSERT_EQ(run_tool({"gzip", "-dc", file}, &payload), 0);
  ASSERT_GT(payload.size(), 4u);
  const std::string doc = payload.substr(4);
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", "string(/data/global/type)", "-"}, &out, &doc), 0) << doc;
  EXPECT_EQ(out, "2\n");
}

TEST(ClusterConf, NullTypeAndDamagedFilesReadAsNoCluster) {
  ConfRoot root;
  ASSERT_EQ(clfw_grava_cluster_conf(nullptr, 0), 0);
  char* type = nullptr;
  ASSERT_EQ(clfw_recebe_cluster_conf(&type), 0);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, 0);
  std::free(type);

  // A file cut short is refused by the container reader, one holding no
  // document by the parser; neither gives a cluster.
  const std::string file = root / CLUSTER_CONF_FILE;
  const std::string whole = root.read(CLUSTER_CONF_FILE);
  root.write(CLUSTER_CONF_FILE, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(clfw_recebe_cluster_conf(&type), -2);
  EXPECT_EQ(stored_type(), 0);
  const char junk[] = "plain text, not a document";
  ASSERT_EQ(save_gz_file(file.c_str(), (file + ".t").c_str(), 0640, junk, sizeof junk - 1), 0);
  EXPECT_EQ(clfw_recebe_cluster_conf(&type), -1);
  EXPECT_EQ(type, nullptr);
  EXPECT_EQ(stored_type(), 0);
}

// The change log as fwledgerd wrote it, newest first.
std::vector<ConfLReg> change_log() {
  ConfLogCtx ctx;
  std::vector<ConfLReg> out;
  if (confl_open(&ctx, CONFL_OPEN_READ) != 0) return out;
  ConfLReg r;
  while (confl_get_next(&ctx, &r) == 0) out.push_back(r);
  confl_close(&ctx);
  return out;
}

TEST(ClusterConf, ChangeIsRecordedUnderTheAdministratorsLock) {
  ConfRoot root;
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0) << std::strerror(errno);
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  const char type = 1;
  ASSERT_EQ(clfw_grava_cluster_conf(&type, lock), 0);
  std::vector<ConfLReg> log = change_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(confl_set_has(log[0].confs, CONFL_CLUSTER));
  EXPECT_STREQ(log[0].userName, "admin");
  ledger.stop();

  // Nobody to record the change: the new file is kept all the same.
  const char again = 2;
  EXPECT_EQ(clfw_grava_cluster_conf(&again, lock), -2);
  EXPECT_EQ(stored_type(), 2);
}

TEST(ClusterConf, KernelIsToldTheStoredTypeAsA32BitParameter) {
  ConfRoot root;
  KernelStandIn kernel;
  ASSERT_EQ(kernel.start(root.path()), 0) << std::strerror(errno);
  ASSERT_EQ(fw_init(), 0);
  for (int t : {0, 1, 3}) {
    if (t != 0) {
      const char c = static_cast<char>(t);
      ASSERT_EQ(clfw_grava_cluster_conf(&c, 0), 0);
    }
    ASSERT_EQ(fw_admind_carrega_cluster_kernel(), 0);
    const auto value = kernel.parameter(FWCARGA_PAR_CLUSTER);
    ASSERT_TRUE(value.has_value());
    vki32 sent = -1;
    std::memcpy(&sent, value->data(), sizeof sent);
    EXPECT_EQ(sent, t);
  }
  fw_close();
  kernel.stop();
  EXPECT_EQ(fw_admind_carrega_cluster_kernel(), -1);  // no device open
}

}  // namespace
