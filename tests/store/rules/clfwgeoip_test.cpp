// Geo-IP and FQDN range files and the country map as the spool holds them,
// and the bypass rules as the kernel stand-in receives them.
#include "store/rules/clfwgeoip.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "rulefixtures.h"
#include "store/kernel/fwbypassrules.h"
#include "store/rules/clfwbypass.h"

namespace {

using namespace rulefix;

class SpoolFiles : public KernelTest {};

TEST_F(SpoolFiles, RangeCountsFollowTheFileSize) {
  // The count is the file size divided by 8 for IPv4 and by 32 for IPv6, remainder dropped: 25
  // bytes give 3 ranges, 7 give 0 and 65 give 2. A file of 65536 IPv4 records is refused whole
  // with -2 and a size of 0.
  struct Case {
    const char* file;
    size_t bytes;
    int rc;
    int ranges;
  } cases[] = {{"/var/spool/geoip/AA.iv4", 24, 0, 3}, {"/var/spool/geoip/AB.iv4", 25, 0, 3},
               {"/var/spool/geoip/AC.iv4", 7, 0, 0},  {"/var/spool/geoip/AD.iv6", 0, 0, 0},
               {"/var/spool/geoip/AE.iv6", 65, 0, 2}, {"/var/spool/geoip/AF.iv4", 65536 * 8, -2, 0}};
  for (const Case& c : cases) {
    std::string bytes(c.bytes, '\0');
    for (size_t i = 0; i < c.bytes; i++) bytes[i] = static_cast<char>(i);
    root.write(c.file, bytes);
    // "/var/spool/geoip/" is 17 characters long, so the two letters after it are the country code.
    const std::string code = std::string(c.file).substr(17, 2);
    const bool v6 = std::string(c.file).ends_with("6");
    fwsubnet_array4 a4{};
    fwsubnet_array6 a6{};
    const int rc = v6 ? clfwgeoip_load_subnets6(&a6, code.c_str()) : clfwgeoip_load_subnets4(&a4, code.c_str());
    EXPECT_EQ(rc, c.rc) << c.file;
    EXPECT_EQ(v6 ? a6.size : a4.size, c.ranges) << c.file;
    if (c.ranges > 0 && !v6) {
      EXPECT_EQ(a4.data[1].begin, 0x0B0A0908u);  // bytes 8 to 11 as read, not yet converted
    }
    // Only one array was filled; the other pointer is still null from its initialiser, which free
    // accepts.
    std::free(a4.data);
    std::free(a6.data);
  }
}

TEST_F(SpoolFiles, MissingFilesAndNamesOutsideTheSpool) {
  fwsubnet_array4 a4{};
  fwsubnet_array6 a6{};
  EXPECT_EQ(clfwgeoip_load_subnets4(&a4, "ZZ"), -1);
  EXPECT_EQ(clfwgeoip_load_subnets6(&a6, "ZZ"), -1);
  EXPECT_EQ(clfwfqdn_load_subnets4(&a4, "nowhere.example"), -1);
  EXPECT_EQ(clfwfqdn_load_subnets6(&a6, "nowhere.example"), 0);  // no IPv6 address yet
  EXPECT_EQ(a6.size, 0);

  // Eight bytes make one whole IPv4 record, so a loader that followed "../secret" out of the geoip
  // directory would return 0 here instead of -1.
  root.write("/var/spool/secret.iv4", std::string(8, '\x7f'));
  for (const char* bad : {"../secret", "/secret", ""}) EXPECT_EQ(clfwgeoip_load_subnets4(&a4, bad), -1) << bad;
  EXPECT_EQ(clfwgeoip_load_subnets4(&a4, std::string(300, 'a').c_str()), -1);

  // The stored file names end in a dot, while the callers below pass the host name without one.
  root.write("/var/spool/fqdn/ipv4/host.example.", std::string(16, '\1'));
  root.write("/var/spool/fqdn/ipv6/host.example.", std::string(32, '\2'));
  ASSERT_EQ(clfwfqdn_load_subnets4(&a4, "host.example"), 0);
  EXPECT_EQ(a4.size, 2);
  ASSERT_EQ(clfwfqdn_load_subnets6(&a6, "host.example"), 0);
  EXPECT_EQ(a6.size, 1);
  std::free(a4.data);
  std::free(a6.data);
}

TEST_F(SpoolFiles, GeoMapIsHandedOverWhole) {
  // Both outputs start with values the loader must overwrite, so a call that left them alone on a
  // missing file would show.
  char* buf = reinterpret_cast<char*>(1);
  int size = -1;
  clfwgeoip_load_geo_map(&buf, &size);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  const std::string map = "BR;Brasil\nPT;Portugal\n";
  root.write(kGeoMapFile, map);
  clfwgeoip_load_geo_map(&buf, &size);
  ASSERT_NE(buf, nullptr);
  // The size includes the terminating NUL: 22 characters of map give 23.
  EXPECT_EQ(size, static_cast<int>(map.size()) + 1);
  EXPECT_EQ(std::string(buf), map);
  std::free(buf);
}

TEST_F(SpoolFiles, BypassRulesByAddress) {
  const vku32 a = inet_addr("10.0.0.5"), b = inet_addr("10.0.0.6");
  ASSERT_EQ(clfwbypass_add_rule(a, 22, 6), 0);
  ASSERT_EQ(clfwbypass_add_rule(b, 22, 6), 0);
  auto inc = kernel.requests_of(FW_IOC_INCLUI, kBypassTable);
  ASSERT_EQ(inc.size(), 2u);
  auto t = kernel.table(kBypassTable);
  ASSERT_EQ(t.size(), 2u);
  // Each include goes to position 0: the first rule is now the second.
  const auto& rec = t[1].refs.at(offsetof(fwcarga_inc, data));
  ASSERT_EQ(rec.size(), sizeof(fw_bypass_rule));
  fw_bypass_rule r;
  // The bytes are copied out because a byte buffer promises no alignment for the struct.
  std::memcpy(&r, rec.data(), sizeof r);
  EXPECT_EQ(r.ip_src, a);
  EXPECT_EQ(r.port, 22);
  EXPECT_EQ(r.protocol, 6);

  ASSERT_EQ(clfwbypass_rm_rule(a), 0);
  auto rm = kernel.requests_of(FW_IOC_REMOVE, kBypassTable);
  ASSERT_EQ(rm.size(), 1u);
  tipo_cab_carga h;
  std::memcpy(&h, rm[0].rq.record.data(), sizeof h);
  EXPECT_EQ(h.operador, 0u);
  // Removal is by source address alone: the header carries it in data, in the network order
  // inet_addr returned, and neither port nor protocol is passed.
  EXPECT_EQ(h.data, a);
  ASSERT_EQ(kernel.table(kBypassTable).size(), 1u);
  // ref_of adds 16 to the offset it is given, so 0 names the start of the include's data.
  EXPECT_EQ(ref_of<fw_bypass_rule>(kernel.table(kBypassTable)[0], 0).at(0).ip_src, b);
  EXPECT_NE(clfwbypass_rm_rule(a), 0);  // none left for that address
}

}  // namespace
