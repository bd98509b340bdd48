// The DNS settings and the hosts file of the TCP/IP configuration library,
// on files under a fresh sandbox root; the hosts file it writes is read back
// by the system's own resolver where the test may mount it over /etc/hosts.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvktcpip/vktcpipstore.h"
#include "store/vktcpip/vktcpipt.h"
#include "support/testroot.h"

namespace {

vk_dns dns_of(const char* host, std::vector<const char*> servers) {
  vk_dns d{};
  std::strcpy(d.hostname, host);
  for (size_t i = 0; i < servers.size(); ++i) std::strcpy(d.server[i], servers[i]);
  return d;
}

TEST(TcpipDns, StoredAndAppliedSettings) {
  TestRoot root;
  const vk_dns d = dns_of("fw1.example.org", {"192.0.2.53", "", "198.51.100.53"});
  ASSERT_EQ(vktcpip_set_dns(&d), 0);
  ASSERT_EQ(vktcpip_save_dns(&d), 0);
  EXPECT_EQ(root.read("/etc/resolv.conf"), "nameserver 192.0.2.53\nnameserver 198.51.100.53\n");
  EXPECT_EQ(root.read("/etc/hostname"), "fw1.example.org\n");

  vk_dns back;
  ASSERT_EQ(vktcpip_load_dns(&back), 0);
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
  ASSERT_EQ(vktcpip_get_dns(&back), 2);  // what the system uses: the two servers, in order
  EXPECT_STREQ(back.hostname, "fw1.example.org");
  EXPECT_STREQ(back.server[0], "192.0.2.53");
  EXPECT_STREQ(back.server[1], "198.51.100.53");
  EXPECT_STREQ(back.server[2], "");

  // Texts the files could not hold as one word are refused; nothing changes.
  const vk_dns bad[] = {dns_of("fw1\nevil", {}), dns_of("two words", {}), dns_of("fw", {"10.0.0.300"}),
                        dns_of("fw", {"10.0.0.1 x"})};
  for (const vk_dns& b : bad) {
    EXPECT_EQ(vktcpip_set_dns(&b), INVALID_ARG) << b.hostname;
    EXPECT_EQ(vktcpip_save_dns(&b), INVALID_ARG) << b.hostname;
  }
  ASSERT_EQ(vktcpip_load_dns(&back), 0);
  EXPECT_STREQ(back.hostname, "fw1.example.org");
  EXPECT_EQ(root.read("/etc/hostname"), "fw1.example.org\n");

  root.write(VKTCPIP_DNS_FILE, "short");
  EXPECT_EQ(vktcpip_load_dns(&back), CANT_READ_FILE);
}

TEST(TcpipDns, ResolverFileAsTheResolverReadsIt) {
  TestRoot root;
  root.write("/etc/resolv.conf",
             "# made by hand\nsearch example.org\nnameserver 2001:db8::53\nnameserver 192.0.2.1 # first\n"
             "nameserver\tsomething.bad\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n");
  vk_dns d;
  ASSERT_EQ(vktcpip_get_dns(&d), 3);
  EXPECT_STREQ(d.hostname, "");  // no /etc/hostname
  EXPECT_STREQ(d.server[0], "192.0.2.1");
  EXPECT_STREQ(d.server[2], "192.0.2.3");
}

std::vector<std::string> lines(const vk_hosts_file_list* l) {
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next) out.push_back(l->buffer);
  return out;
}

TEST(TcpipHosts, OneNameLeftOutOnRewrite) {
  TestRoot root;
  root.write("/etc/hosts",
             "127.0.0.1\tlocalhost\n# the old controller\n10.0.0.9\tdc.example.org dc\n\n192.0.2.7 www.example.org\n"
             "10.0.0.8 DC2 dc-backup # Dc\n");
  vk_hosts_file_list* list = nullptr;
  ASSERT_EQ(vktcpip_load_hosts_file(&list), 0);
  EXPECT_EQ(lines(list),
            (std::vector<std::string>{"127.0.0.1\tlocalhost", "# the old controller", "10.0.0.9\tdc.example.org dc", "",
                                      "192.0.2.7 www.example.org", "10.0.0.8 DC2 dc-backup # Dc"}));

  // Rewritten as the domain-join code does: its new line first, then the
  // others without the old controller's ("dc" matches only as a name).
  FILE* f = std::fopen((root / "/etc/hosts").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("10.0.0.10\tdc.example.org dc\n", f);
  ASSERT_EQ(vktcpip_save_hosts_file(f, list, "DC"), 0);
  ASSERT_EQ(std::fclose(f), 0);
  vktcpip_destroy_list_hosts_file(&list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(root.read("/etc/hosts"),
            "10.0.0.10\tdc.example.org dc\n127.0.0.1\tlocalhost\n# the old controller\n\n192.0.2.7 www.example.org\n"
            "10.0.0.8 DC2 dc-backup # Dc\n");

  // The system's resolver reads it, with the file mounted over /etc/hosts in
  // a mount namespace of the check's own.
  if (geteuid() != 0) GTEST_SKIP() << "mounting over /etc/hosts needs root; the resolver check is skipped";
  if (run_tool({"unshare", "-m", "--", "true"}) != 0)
    GTEST_SKIP() << "no mount namespace here; the resolver check is skipped";
  std::string out;
  EXPECT_EQ(run_tool({"unshare", "-m", "--", "sh", "-c", "mount --bind \"$1\" /etc/hosts && getent hosts dc dc2", "sh",
                      root / "/etc/hosts"},
                     &out),
            0);
  EXPECT_EQ(out, "10.0.0.10       dc.example.org dc\n10.0.0.8        DC2 dc-backup\n");
}

TEST(TcpipHosts, RefusedLines) {
  TestRoot root;
  root.write("/etc/hosts", "127.0.0.1 localhost\n" + std::string(800, 'x') + "\n");
  vk_hosts_file_list* list = reinterpret_cast<vk_hosts_file_list*>(8);
  EXPECT_EQ(vktcpip_load_hosts_file(&list), CANT_READ_FILE);
  EXPECT_EQ(list, nullptr);
  root.write("/etc/hosts", std::string("127.0.0.1 a\0b\n", 14));
  EXPECT_EQ(vktcpip_load_hosts_file(&list), CANT_READ_FILE);

  // A line holding a line break would add a line of its own: nothing is
  // written, not even the lines before it.
  vk_hosts_file_list second{}, first{};
  std::strcpy(first.buffer, "127.0.0.1 localhost");
  std::strcpy(second.buffer, "10.0.0.1 a\n10.6.6.6 www.example.org");
  first.next = &second;
  char buf[4096] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vktcpip_save_hosts_file(f, &first, nullptr), INVALID_ARG);
  std::fclose(f);
  EXPECT_STREQ(buf, "");
  std::memset(second.buffer, 'y', sizeof second.buffer);  // not terminated
  f = fmemopen(buf, sizeof buf, "w");
  EXPECT_EQ(vktcpip_save_hosts_file(f, &first, nullptr), INVALID_ARG);
  std::fclose(f);
  EXPECT_EQ(vktcpip_save_hosts_file(nullptr, &first, nullptr), INVALID_ARG);
}

}  // namespace
