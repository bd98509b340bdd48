// The access profiles as the remote-access VPN server receives them: the
// binary form of one profile and the length-prefixed list of them, and the
// profiles file (checked with gzip).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "roamlink/fwtprof.h"
#include "runtime/types/vkbyteorder.h"
#include "support/testroot.h"

namespace {

const std::string kProfsFile = "/vekmar/config/firewall/fwroamlinkd.profs";

vku32 addr(const char* text) { return inet_addr(text); }

// A malloc'd copy, as the records own their arrays.
template <typename T>
T* dup(std::initializer_list<T> items) {
  auto* out = static_cast<T*>(std::malloc(sizeof(T) * items.size()));
  std::copy(items.begin(), items.end(), out);
  return out;
}

// An array of profiles, released with everything they own.
struct Profs {
  FWT_Prof* p = nullptr;
  int n = 0;
  explicit Profs(int count = 0)
      : p(count > 0 ? static_cast<FWT_Prof*>(std::calloc(count, sizeof(FWT_Prof))) : nullptr), n(count) {}
  ~Profs() { fwt_destroy_profs_ex(&p, n, 1); }
};

FLT_rule web_rule() {
  FLT_rule r{DIR_FROM_CLI, ACT_PASS, nullptr, 0, nullptr, 0};
  r.nets = dup<FLT_net>({{addr("10.1.0.0"), addr("255.255.0.0")}, {addr("192.168.1.10"), addr("255.255.255.255")}});
  r.n_nets = 2;
  r.servs = dup<FLT_serv_set>({{80, 80, TPT_TCP}, {8000, 8099, TPT_UDP}});
  r.n_servs = 2;
  return r;
}

// The three profiles of the list: empty, rules only, routes and rules.
void fill_list(Profs* ps) {
  std::strcpy(ps->p[0].name, "empty");
  FWT_Prof& b = ps->p[1];
  std::strcpy(b.name, "staff");
  std::strcpy(b.domain, "corp.example");
  b.flags = 0x80000003u;
  b.dns[0] = addr("10.0.0.1");
  b.dns[2] = addr("10.0.0.3");
  b.wins[1] = addr("10.0.0.9");
  b.gateway = addr("10.0.0.254");
  b.act_to_cli = ACT_BLOCK;
  b.rules = dup<FLT_rule>({web_rule(), {DIR_TO_CLI, ACT_BLOCK, nullptr, 0, nullptr, 0}});
  b.n_rules = 2;
  FWT_Prof& c = ps->p[2];
  std::strcpy(c.name, "guests");
  c.act_from_cli = ACT_BLOCK;
  c.routes = dup<FWT_Rt>({{{addr("172.16.0.0"), addr("255.240.0.0")}, addr("10.0.0.254")},
                          {{addr("192.168.7.0"), addr("255.255.255.0")}, addr("10.0.0.253")}});
  c.n_routes = 2;
  c.rules = dup<FLT_rule>({web_rule()});
  c.n_rules = 1;
}

void expect_same_rules(const FLT_rule* a, int na, const FLT_rule* b, int nb) {
  ASSERT_EQ(na, nb);
  for (int i = 0; i < na; ++i) {
    EXPECT_EQ(a[i].dir, b[i].dir);
    EXPECT_EQ(a[i].action, b[i].action);
    ASSERT_EQ(a[i].n_nets, b[i].n_nets);
    ASSERT_EQ(a[i].n_servs, b[i].n_servs);
    if (a[i].n_nets > 0) {
      EXPECT_EQ(std::memcmp(a[i].nets, b[i].nets, sizeof(FLT_net) * a[i].n_nets), 0);
    }
    for (int s = 0; s < a[i].n_servs; ++s) {
      EXPECT_EQ(a[i].servs[s].port_min, b[i].servs[s].port_min);
      EXPECT_EQ(a[i].servs[s].port_max, b[i].servs[s].port_max);
      EXPECT_EQ(a[i].servs[s].proto, b[i].servs[s].proto);
    }
  }
}

// What the binary form carries: everything but the pool and the security rules.
void expect_same_bin(const FWT_Prof& a, const FWT_Prof& b) {
  EXPECT_STREQ(a.name, b.name);
  EXPECT_STREQ(a.domain, b.domain);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(std::memcmp(a.dns, b.dns, sizeof a.dns), 0);
  EXPECT_EQ(std::memcmp(a.wins, b.wins, sizeof a.wins), 0);
  EXPECT_EQ(a.gateway, b.gateway);
  EXPECT_EQ(a.act_to_cli, b.act_to_cli);
  EXPECT_EQ(a.act_from_cli, b.act_from_cli);
  ASSERT_EQ(a.n_routes, b.n_routes);
  if (a.n_routes > 0) {
    EXPECT_EQ(std::memcmp(a.routes, b.routes, sizeof(FWT_Rt) * a.n_routes), 0);
  }
  expect_same_rules(a.rules, a.n_rules, b.rules, b.n_rules);
}

std::vector<vku8> pack_bin(const FWT_Prof& p) {
  vku8* buf = nullptr;
  int len = 0;
  EXPECT_EQ(fwt_pack_prof_bin(&p, &buf, &len), 0);
  std::vector<vku8> out(buf, buf + len);
  std::free(buf);
  return out;
}

std::vector<vku8> rule_block(const FLT_rule* rules, int n) {
  vku8* buf = nullptr;
  int len = 0;
  EXPECT_EQ(flt_pack_rules(rules, n, &buf, &len), 0);
  std::vector<vku8> out(buf, buf + len);
  std::free(buf);
  return out;
}

TEST(FwtProfBin, HeaderWordsStandWhereTheServerReadsThem) {
  Profs ps(3);
  fill_list(&ps);
  const FWT_Prof& c = ps.p[2];
  ps.p[2].flags = 0x01020304u;
  const std::vector<vku8> b = pack_bin(c);
  const std::vector<vku8> block = rule_block(c.rules, c.n_rules);
  ASSERT_EQ(b.size(), 184u + 24u + block.size());
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data()), "guests");
  EXPECT_EQ(vk_load_le32(&b[64]), FLT_FILLER);
  EXPECT_EQ(vk_load_be32(&b[68]), 1u);
  EXPECT_EQ(vk_load_be32(&b[72]), 0x01020304u);
  EXPECT_EQ(vk_load_le32(&b[168]), FLT_FILLER);
  EXPECT_EQ(vk_load_be32(&b[172]), 2u);
  EXPECT_EQ(vk_load_le32(&b[176]), static_cast<vku32>(ACT_PASS));
  EXPECT_EQ(vk_load_le32(&b[180]), static_cast<vku32>(ACT_BLOCK));
  // Routes as held, network order: address, mask, gateway.
  EXPECT_EQ(std::memcmp(&b[184], c.routes, 24), 0);
  EXPECT_EQ(std::vector<vku8>(b.begin() + 208, b.end()), block);
}

TEST(FwtProfBin, ListRoundTripsWithoutPoolOrSecurity) {
  Profs ps(3);
  fill_list(&ps);
  // The binary form carries neither: they are dropped, not misread.
  ps.p[1].addr_pool = dup<FWT_Net>({{addr("10.8.0.0"), addr("255.255.255.0")}});
  ps.p[1].addr_pool_len = 1;
  vku8* buf = nullptr;
  int len = 0;
  ASSERT_EQ(fwtd_prof_write_mem(ps.p, ps.n, &buf, &len), 0);
  Profs back;
  ASSERT_EQ(fwtd_prof_read_mem(&back.p, &back.n, buf, len), 0);
  ASSERT_EQ(back.n, 3);
  for (int i = 0; i < 3; ++i) expect_same_bin(ps.p[i], back.p[i]);
  EXPECT_EQ(back.p[1].addr_pool, nullptr);
  EXPECT_EQ(back.p[1].addr_pool_len, 0);
  vku8* again = nullptr;
  int again_len = 0;
  ASSERT_EQ(fwtd_prof_write_mem(back.p, back.n, &again, &again_len), 0);
  EXPECT_EQ(std::vector<vku8>(buf, buf + len), std::vector<vku8>(again, again + again_len));
  std::free(buf);
  std::free(again);
}

TEST(FwtProfBin, UnpackRefusesWhatIsNotThere) {
  Profs one(1);
  std::strcpy(one.p[0].name, "x");
  const std::vector<vku8> empty = pack_bin(one.p[0]);  // 184 bytes and a rule block of count 0
  ASSERT_EQ(empty.size(), 188u);
  auto with_routes = [&](vku32 be_count) {
    std::vector<vku8> b = empty;
    vk_store_be32(&b[172], be_count);
    return b;
  };
  auto with_rule_count = [&](vku32 count) {
    std::vector<vku8> b = empty;
    vk_store_be32(&b[184], count);
    return b;
  };
  const struct {
    const char* what;
    std::vector<vku8> bytes;
    int rc;
  } cases[] = {
      {"an empty profile", empty, 0},
      {"183 bytes", std::vector<vku8>(empty.begin(), empty.begin() + 183), -1},
      {"no rule block", std::vector<vku8>(empty.begin(), empty.begin() + 184), -11},
      {"a route counted but not there", with_routes(1), -1},
      {"a negative route count", with_routes(0x80000000u), -1},
      {"a rule counted but not there", with_rule_count(1), -11},
      {"a negative rule count", with_rule_count(0xFFFFFFFFu), -11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FWT_Prof p;
    std::memset(&p, 0xAB, sizeof p);  // whatever the caller held is not taken for owned
    EXPECT_EQ(fwt_unpack_prof_bin(c.bytes.data(), static_cast<int>(c.bytes.size()), &p), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(p.name, "x");
    }
    EXPECT_EQ(p.routes, nullptr);
    EXPECT_EQ(p.n_routes, 0);
    EXPECT_EQ(p.rules, nullptr);
    EXPECT_EQ(p.n_rules, 0);
    EXPECT_EQ(p.addr_pool, nullptr);
    EXPECT_EQ(p.security.rules, nullptr);
    fwt_destroy_profs_ex(nullptr, 0, 1);
    std::free(p.rules);
  }
}

TEST(FwtProfBin, ListRefusesPrefixesPastTheData) {
  Profs ps(3);
  fill_list(&ps);
  vku8* buf = nullptr;
  int len = 0;
  ASSERT_EQ(fwtd_prof_write_mem(ps.p, ps.n, &buf, &len), 0);
  const std::vector<vku8> good(buf, buf + len);
  std::free(buf);
  auto first_len = [&](vku32 v) {
    std::vector<vku8> b = good;
    vk_store_le32(&b[0], v);
    return b;
  };
  std::vector<vku8> trailing = good;
  trailing.insert(trailing.end(), {1, 0});
  std::vector<vku8> short_entry = {183, 0, 0, 0};
  short_entry.resize(4 + 183);
  const struct {
    const char* what;
    std::vector<vku8> bytes;
    int rc;
    int n;
  } cases[] = {
      {"no data", {}, 0, 0},
      {"the list", good, 0, 3},
      {"a prefix past the end", first_len(static_cast<vku32>(good.size())), -21, 0},
      {"a negative prefix", first_len(0xFFFFFFF0u), -21, 0},
      {"a cut prefix at the end", trailing, -21, 0},
      {"an entry of 183 bytes", short_entry, -21, 0},
      {"the last profile cut short", std::vector<vku8>(good.begin(), good.end() - 1), -21, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profs back;
    EXPECT_EQ(fwtd_prof_read_mem(&back.p, &back.n, c.bytes.empty() ? nullptr : c.bytes.data(),
                                 static_cast<int>(c.bytes.size())),
              c.rc);
    EXPECT_EQ(back.n, c.n);
    EXPECT_EQ(back.p == nullptr, c.n == 0);
  }
}

TEST(FwtProfFile, SavedPrivateAndReadBack) {
  TestRoot root;
  root.write("/vekmar/config/firewall/.keep", "");
  char* data = reinterpret_cast<char*>(1);
  int len = -1;
  ASSERT_EQ(fwtd_prof_read(&data, &len), 0);  // no file yet
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0);

  const std::string doc = "<?xml version=\"1.0\"?>\n<VekmarRoamlinkOnline><ProfilesList/></VekmarRoamlinkOnline>\n";
  ASSERT_EQ(fwtd_prof_write(doc.data(), static_cast<int>(doc.size())), 0);
  const std::string file = root / kProfsFile;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat((root / "/vekmar/config/firewall/fwroamlinkd.tmp.profs").c_str(), &st), 0);
  EXPECT_EQ(run_tool({"gzip", "-t", file}), 0);
  ASSERT_EQ(fwtd_prof_read(&data, &len), 0);
  EXPECT_EQ(std::string(data, len), doc);
  std::free(data);

  root.write(kProfsFile, "", 0);  // not readable: a real failure, not a missing file
  if (geteuid() != 0) {
    EXPECT_EQ(fwtd_prof_read(&data, &len), -11);
    EXPECT_EQ(data, nullptr);
  }
}

}  // namespace
