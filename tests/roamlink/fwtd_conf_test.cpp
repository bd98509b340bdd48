// The remote-access VPN server's settings file: what the writer puts in the
// file (checked with crudini), what the reader makes of the server's own
// files, and the refusals that keep the file intact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roamlink/fwtd_conf.h"
#include "support/testroot.h"

namespace {

// A path inside the test's root directory. TestRoot puts its own directory in front, so the tests
// never name the real location.
const std::string kFile = "/vekmar/config/firewall/fwroamlinkd.ini";

// The record, released at the end of the test.
struct Conf {
  FWTD_Conf c{};
  // Also runs when an ASSERT leaves the test early, and on a record that was never filled. The
  // arrays and lists the tests store in it come from malloc, since this call releases them.
  ~Conf() { fwtd_conf_destroy(&c); }
};

// The result is in network byte order, as the record keeps addresses. Text that is not an address
// gives 0xffffffff.
vku32 addr(const char* text) { return inet_addr(text); }

// Splits a list of NUL-ended names: "a", NUL, "b", NUL, NUL gives a and b. The empty name ends the
// walk, and a null list gives no names.
std::vector<std::string> names(const char* list) {
  std::vector<std::string> out;
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

// A list of NUL-ended names ended by an empty one, as the record holds it.
char* ca_list(const std::vector<std::string>& ns) {
  std::string s;
  for (const auto& n : ns) s += n + '\0';
  s += '\0';
  char* out = static_cast<char*>(std::malloc(s.size()));
  // memcpy with the full size, since a string copy would stop at the NUL after the first name.
  std::memcpy(out, s.data(), s.size());
  return out;
}

// A record with every written field away from its default.
void fill(FWTD_Conf* c) {
  c->max_num_clients = 40;
  // Written to the file as the sum, 6. The certificate name is written with this value, while a
  // later step sets 1 to see it left out.
  c->auths_allowed = 2 | 4;
  c->security_level = 3;
  std::memcpy(c->cert_name, "servercert12X", 13);  // 13 characters, no terminator
  c->bind_port_tcp = 4443;
  c->bind_port_udp = 4444;
  c->acl_action = 2;
  c->compress = 0;
  std::strcpy(c->def_prof, "Road warriors");
  // Each length has to agree with the array behind it: the writer refuses a length that has no
  // array.
  c->addr_pool_len = 2;
  c->addr_pool = static_cast<FWT_Net*>(std::malloc(2 * sizeof(FWT_Net)));
  c->addr_pool[0] = {addr("10.8.0.0"), addr("255.255.255.0")};
  c->addr_pool[1] = {addr("10.9.0.0"), addr("255.255.0.0")};
  c->acl_len = 1;
  c->acl = static_cast<FWT_Net*>(std::malloc(sizeof(FWT_Net)));
  c->acl[0] = {addr("192.168.1.0"), addr("255.255.255.0")};
  // The underscore in the second name is deliberate: the writer keeps it, but the reader takes it
  // as a separator.
  c->ca_files_list = ca_list({"rootca.pem", "sub_ca.crt"});
}

// A missing file, section or key makes crudini exit with an error, which becomes "<missing>". The
// tables can then expect an absent key in the same way as a value.
std::string crudini(const std::string& file, const std::string& section, const std::string& key) {
  std::string out;
  const int rc = run_tool({"crudini", "--get", file, section, key}, &out);
  if (rc != 0) return "<missing>";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An independent ini reader checks the file, so a mistake shared by this program's writer and
// reader cannot hide. The order of sections and keys is checked on the raw text, because crudini
// does not show it.
TEST(FwtdConf, CrudiniReadsEveryWrittenKeyInTheServersOrder) {
  TestRoot root;
  // Even an empty file brings the configuration directory into being. Without that directory the
  // write would end in FWINI_ERR_OPEN.
  root.write(kFile, "");
  Conf w;
  fill(&w.c);
  ASSERT_EQ(fwtd_conf_write(&w.c, 0, nullptr, 0), 0);
  const std::string file = root / kFile;
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } keys[] = {
      {"Vekmar Vpn Server", "max_num_clients", "40"},
      {"Vekmar Vpn Server", "auths_allowed", "6"},
      {"Vekmar Vpn Server", "security_level", "3"},
      {"Vekmar Vpn Server", "udp_port", "4444"},
      {"Vekmar Vpn Server", "tcp_port", "4443"},
      {"Vekmar Vpn Server", "acl_control", "2"},
      {"Vekmar Vpn Server", "default_profile", "Road warriors"},
      {"Vekmar Vpn Server", "n_addresses", "2"},
      {"Vekmar Vpn Server", "n_acls", "1"},
      {"Vekmar Vpn Server", "CAs", "rootca.pem, sub_ca.crt,"},  // crudini drops the trailing blank
      {"Vekmar Vpn Server", "compression", "0"},
      {"Vekmar Vpn Server", "certfile", "servercert12"},  // cut to 12
      {"Address_1", "ip", "10.8.0.0"},
      {"Address_1", "mask", "255.255.255.0"},
      {"Address_2", "ip", "10.9.0.0"},
      {"Address_2", "mask", "255.255.0.0"},
      {"ACL_1", "ip", "192.168.1.0"},
      {"ACL_1", "mask", "255.255.255.0"},
      // The IPsec keys are the reader's defaults: never written.
      {"Vekmar Vpn Server", "c_algs_k_len1", "<missing>"},
      {"Vekmar Vpn Server", "n_proposalsPh2", "<missing>"},
  };
  for (const auto& k : keys) EXPECT_EQ(crudini(file, k.section, k.key), k.value) << k.section << " " << k.key;

  // New sections and keys go in front: the reverse of the writing order.
  const std::string text = root.read(kFile);
  EXPECT_LT(text.find("[ACL_1]"), text.find("[Address_2]"));
  EXPECT_LT(text.find("[Address_2]"), text.find("[Address_1]"));
  EXPECT_LT(text.find("[Address_1]"), text.find("[Vekmar Vpn Server]"));
  // Within a section the order is reversed too: ip is written before mask, so mask ends up above
  // it.
  EXPECT_LT(text.find("mask = 255.255.0.0"), text.find("ip = 10.9.0.0"));
  EXPECT_LT(text.find("certfile ="), text.find("compression ="));
  // Looks at the raw line because the writer puts a comma and a blank after each name, the last
  // one included, and crudini hides that final blank.
  EXPECT_LT(text.find("CAs = rootca.pem, sub_ca.crt, \n"), text.find("max_num_clients ="));

  // Without certificate authentication the name stays out of the file.
  w.c.auths_allowed = 1;
  // The second write starts from nothing, so the certfile line of the first one cannot linger.
  ASSERT_EQ(fwtd_conf_write(&w.c, 0, nullptr, 0), 0);
  EXPECT_EQ(crudini(file, "Vekmar Vpn Server", "certfile"), "<missing>");
}

// A round trip through the file. It is not an exact copy: the certificate name comes back cut to
// 12 characters, one CA name comes back as two, and the IPsec part, which the writer leaves out,
// is built from defaults.
TEST(FwtdConf, WriteThenReadGivesTheRecordWithTheIPsecDefaults) {
  TestRoot root;
  root.write(kFile, "c_algs1 = 3\n");  // replaced whole: nothing of the old file carries over
  Conf w;
  fill(&w.c);
  ASSERT_EQ(fwtd_conf_write(&w.c, 0, nullptr, 0), 0);
  EXPECT_EQ(root.read(kFile).find("c_algs1"), std::string::npos);

  Conf r;
  ASSERT_EQ(fwtd_conf_read(&r.c, 0, nullptr, 0), 0);
  const FWTD_Conf& c = r.c;
  EXPECT_EQ(c.max_num_clients, 40);
  EXPECT_EQ(c.auths_allowed, 6u);
  EXPECT_EQ(c.security_level, 3u);
  EXPECT_STREQ(c.cert_name, "servercert12");
  EXPECT_EQ(c.bind_port_tcp, 4443);
  EXPECT_EQ(c.bind_port_udp, 4444);
  EXPECT_EQ(c.acl_action, 2);
  EXPECT_EQ(c.compress, 0);
  EXPECT_STREQ(c.def_prof, "Road warriors");
  ASSERT_EQ(c.addr_pool_len, 2);
  EXPECT_EQ(c.addr_pool[1].ip, addr("10.9.0.0"));
  EXPECT_EQ(c.addr_pool[1].mask, addr("255.255.0.0"));
  ASSERT_EQ(c.acl_len, 1);
  EXPECT_EQ(c.acl[0].ip, addr("192.168.1.0"));
  // The reader splits at the underscore, so "sub_ca.crt" returns as "sub" and "ca.crt".
  EXPECT_EQ(names(c.ca_files_list), (std::vector<std::string>{"rootca.pem", "sub", "ca.crt"}));

  ASSERT_NE(c.ipsec, nullptr);
  const IPS_Config& s = *c.ipsec;
  // A freshly read IPsec part is held by this record alone; the count grows when something else
  // shares it.
  EXPECT_EQ(s.n_refs, 1);
  EXPECT_EQ(s.local_port, 4501u);
  EXPECT_EQ(s.ph1.c_algs[0], 7u);
  EXPECT_EQ(s.ph1.c_algs_k_len[0], 256);
  EXPECT_EQ(s.ph1.c_algs[1], 5u);
  EXPECT_EQ(s.ph1.c_algs_k_len[1], 196);
  // The slot after the two ciphers is zero, in step with n_c_algs.
  EXPECT_EQ(s.ph1.c_algs[2], 0u);
  EXPECT_EQ(s.ph1.n_c_algs, 2);
  EXPECT_EQ(s.ph1.h_algs[0], 2u);
  EXPECT_EQ(s.ph1.h_algs[1], 1u);
  EXPECT_EQ(s.ph1.n_h_algs, 2);
  EXPECT_EQ(s.ph1.min_group, 2);
  EXPECT_EQ(s.ph1.pref_group, 2);
  EXPECT_EQ(s.ph1.max_secs, 0u);
  ASSERT_EQ(s.n_proposalsPh2, 1);
  ASSERT_NE(s.ph2.first, nullptr);
  // With a single proposal both ends of the list are the same node.
  EXPECT_EQ(s.ph2.first, s.ph2.last);
  const IPS_ConfigPh2& p = *s.ph2.first;
  EXPECT_STREQ(p.name, "New Proposal 1");
  EXPECT_EQ(p.auth_alg, 2u);
  EXPECT_EQ(p.key_len, 256u);
  EXPECT_EQ(p.transf_id, 12u);
  EXPECT_EQ(p.pfs_desired, 1);
  EXPECT_EQ(p.pref_group, 2);
  EXPECT_EQ(p.min_group, 0);
  EXPECT_EQ(p.proto_id, 0u);
}

// Each row is the text below the main section heading and what the reader makes of it. A missing
// file is not an error but gives a record without an IPsec part, whereas a file without the CAs
// key is refused. A cipher without its length keeps the default length 196, and a length without
// its cipher is ignored.
TEST(FwtdConf, ReadsTheServersFiles) {
  const std::string main = "[Vekmar Vpn Server]\n";
  const struct {
    const char* what;
    const char* file;  // null: no file
    int rc;
    // The names the reader should find. Commas, blanks and underscores separate them, and a
    // leading dot is skipped: ".x..y, ,,9" gives "x..y" and "9".
    std::vector<std::string> cas;
    int n_addresses;
    // Expected in slot 1 of the phase 1 ciphers; -1 means that no IPsec part is expected.
    int c_alg1, k_len1;
    int n_proposals;
  } cases[] = {
      {"missing file", nullptr, 0, {}, 0, -1, 0, 0},
      {"no CAs", "max_num_clients = 3\n", FWTD_ERR_CAS, {}, 0, -1, 0, 0},
      {"empty CAs", "CAs =\n", 0, {}, 0, 5, 196, 1},
      {"names each followed by a comma", "CAs = a.pem, b.crt, \n", 0, {"a.pem", "b.crt"}, 0, 5, 196, 1},
      {"names joined by an underscore", "CAs = first_second\n", 0, {"first", "second"}, 0, 5, 196, 1},
      {"a name never starts with a dot", "CAs = .x..y, ,,9\n", 0, {"x..y", "9"}, 0, 5, 196, 1},
      {"c_algs1 without its length", "CAs =\nc_algs1 = 3\n", 0, {}, 0, 3, 196, 1},
      {"a length without its cipher", "CAs =\nc_algs_k_len1 = 128\n", 0, {}, 0, 5, 196, 1},
      {"second address without mask",
       "CAs =\nn_addresses = 2\n[Address_1]\nip = 10.0.0.1\nmask = 255.0.0.0\n[Address_2]\nip = 10.0.0.2\n",
       FWTD_ERR_ADDRESSES,
       {},
       0,
       -1,
       0,
       0},
      {"two addresses",
       "CAs =\nn_addresses = 2\n[Address_1]\nip = 1.1.1.1\nmask = x\n[Address_2]\nip=2.2.2.2\nmask=y\n",
       0,
       {},
       2,
       5,
       196,
       1},
      {"address count beyond the sections", "CAs =\nn_addresses = 2000000000\n", FWTD_ERR_ADDRESSES, {}, 0, -1, 0, 0},
      {"negative address count", "CAs =\nn_addresses = -1\n", FWTD_ERR_ADDRESSES, {}, 0, -1, 0, 0},
      {"access list lacks ip", "CAs =\nn_acls = 1\n[ACL_1]\nmask = 255.0.0.0\n", FWTD_ERR_ACLS, {}, 0, -1, 0, 0},
      {"proposal count beyond the sections", "CAs =\nn_proposalsPh2 = 100000000\n", FWTD_ERR_PH2, {}, 0, -1, 0, 0},
      {"two proposals", "CAs =\nn_proposalsPh2 = 2\n[IpsecPh2_proposal_2]\nph2_name = second\n", 0, {}, 0, 5, 196, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new root for each row, so the missing-file row cannot find the file of another row.
    TestRoot root;
    if (k.file != nullptr) root.write(kFile, main + k.file);
    Conf r;
    ASSERT_EQ(fwtd_conf_read(&r.c, 0, nullptr, 0), k.rc);
    // A failed read leaves no half-filled record: lengths are back to 0 and pointers to null, even
    // when some addresses had been read before the error.
    if (k.rc != 0) {
      // As after a release: nothing left to index.
      EXPECT_EQ(r.c.addr_pool, nullptr);
      EXPECT_EQ(r.c.addr_pool_len, 0);
      EXPECT_EQ(r.c.ca_files_list, nullptr);
      EXPECT_EQ(r.c.ipsec, nullptr);
      continue;
    }
    // No names is still a list, one that starts with the empty name. Null is kept for a record
    // that was released or never read.
    ASSERT_NE(r.c.ca_files_list, nullptr);
    EXPECT_EQ(names(r.c.ca_files_list), k.cas);
    EXPECT_EQ(r.c.addr_pool_len, k.n_addresses);
    if (k.n_addresses == 2) {
      EXPECT_EQ(r.c.addr_pool[1].ip, addr("2.2.2.2"));
      EXPECT_EQ(r.c.addr_pool[0].mask, 0xffffffffu);  // not an address
    }
    // Only the missing-file row gets here with -1, as the refused rows have already moved on.
    if (k.c_alg1 < 0) {
      EXPECT_EQ(r.c.ipsec, nullptr);
      continue;
    }
    ASSERT_NE(r.c.ipsec, nullptr);
    EXPECT_EQ(r.c.ipsec->ph1.c_algs[1], static_cast<vku32>(k.c_alg1));
    EXPECT_EQ(r.c.ipsec->ph1.c_algs_k_len[1], k.k_len1);
    std::vector<std::string> proposals;
    for (const IPS_ConfigPh2* p = r.c.ipsec->ph2.first; p != nullptr; p = p->next) proposals.emplace_back(p->name);
    EXPECT_EQ(static_cast<int>(proposals.size()), k.n_proposals);
    // The file has a section for proposal 2 only, yet both are in the list, so proposal 1 needs no
    // section of its own.
    if (k.n_proposals == 2) {
      EXPECT_EQ(proposals[1], "second");  // appended in file order
      EXPECT_EQ(r.c.ipsec->ph2.last->prev, r.c.ipsec->ph2.first);
    }
  }
}

// Reading into a record that is already filled first releases what it held. The IPsec part is
// counted, so the reread gives up one reference and frees the part only if no other holder is
// left.
TEST(FwtdConf, ARereadReleasesTheOldRecordAndForgetsItsCertificate) {
  TestRoot root;
  root.write(kFile,
             "[Vekmar Vpn Server]\nCAs = a\nauths_allowed = 2\ncertfile = old.pem\nn_addresses = 1\n"
             "[Address_1]\nip = 1.2.3.4\nmask = 255.255.255.255\n");
  Conf r;
  ASSERT_EQ(fwtd_conf_read(&r.c, 0, nullptr, 0), 0);
  EXPECT_STREQ(r.c.cert_name, "old.pem");
  IPS_Config* shared = r.c.ipsec;
  // The count is now 2, and the reread below must bring it to 1 without freeing the part.
  ++shared->n_refs;  // another holder of the IPsec part
  root.write(kFile, "[Vekmar Vpn Server]\nCAs = b\nauths_allowed = 1\n");
  ASSERT_EQ(fwtd_conf_read(&r.c, 0, nullptr, 0), 0);
  // The second file has no certfile, so a name still present here would be left over from the
  // first read.
  EXPECT_STREQ(r.c.cert_name, "");
  EXPECT_EQ(r.c.addr_pool_len, 0);
  EXPECT_EQ(names(r.c.ca_files_list), std::vector<std::string>{"b"});
  // The other holder's reference keeps the part alive.
  EXPECT_EQ(shared->n_refs, 1);
  EXPECT_EQ(shared->local_port, 4501u);
  // The test drops its own reference by hand before the release, and shared must not be used after
  // that.
  --shared->n_refs;
  ipsec_config_destroy(shared);
}

// A newline would end the value, and the text after it would be read as a line of its own:
// "a\n[Evil]" would open a new section. The writer therefore checks the texts before it touches
// the file, so a refusal leaves the old settings byte for byte.
TEST(FwtdConf, ControlCharactersAreRefusedAndTheFileKept) {
  const struct {
    const char* what;
    const char* profile;
    const char* ca;
    const char* cert;
    // A refusal in the CA list is the ini layer's own code shifted by FWTD_CAS_BASE, which keeps
    // it apart from the other errors.
    int rc;
  } cases[] = {
      {"newline in the profile", "a\n[Evil]", "ca", "c", FWTD_ERR_DEF_PROFILE},
      {"tab in the profile", "a\tb", "ca", "c", FWTD_ERR_DEF_PROFILE},
      {"newline in a CA name", "p", "ca\nx = 1", "c", int{FWINI_ERR_BAD_TEXT} + FWTD_CAS_BASE},
      {"escape in the certificate", "p", "ca", "c\x1b", FWTD_ERR_CERTFILE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TestRoot root;
    const std::string before = "[Vekmar Vpn Server]\nCAs = kept, \nmax_num_clients = 9\n";
    root.write(kFile, before);
    Conf w;
    // Certificate authentication has to be on, or the name would stay out of the file and the last
    // row would have nothing to refuse.
    w.c.auths_allowed = 2;
    std::strcpy(w.c.def_prof, k.profile);
    std::strcpy(w.c.cert_name, k.cert);
    w.c.ca_files_list = ca_list({k.ca});
    EXPECT_EQ(fwtd_conf_write(&w.c, 0, nullptr, 0), k.rc);
    EXPECT_EQ(root.read(kFile), before);
  }
}

TEST(FwtdConf, TypesOtherThanTheFileAndAFileThatCannotBeCreated) {
  TestRoot root;  // no configuration directory
  Conf w;
  fill(&w.c);
  // Kind 1 has no settings file, so the call succeeds without writing, although the directory does
  // not exist yet.
  EXPECT_EQ(fwtd_conf_write(&w.c, 1, nullptr, 0), 0);
  EXPECT_EQ(fwtd_conf_write(&w.c, 0, nullptr, 0), FWINI_ERR_OPEN);
  // Counts the sections would not follow: the server could not read the file.
  root.write(kFile, "kept\n");
  Conf bad;
  // A length of 1 with a null array: there is no address to write for the section that the count
  // promises.
  bad.c.addr_pool_len = 1;
  EXPECT_EQ(fwtd_conf_write(&bad.c, 0, nullptr, 0), FWTD_ERR_ADDRESSES);
  // Set back to 0 so that the access list is the only thing wrong in the next call.
  bad.c.addr_pool_len = 0;
  bad.c.acl_len = -1;
  EXPECT_EQ(fwtd_conf_write(&bad.c, 0, nullptr, 0), FWTD_ERR_ACLS);
  EXPECT_EQ(root.read(kFile), "kept\n");
  root.write(kFile, "[Vekmar Vpn Server]\nCAs = a\n");
  // w still holds the arrays from fill; the read has to release them before it stores its own.
  ASSERT_EQ(fwtd_conf_read(&w.c, 0, nullptr, 0), 0);
  EXPECT_EQ(fwtd_conf_read(&w.c, 7, nullptr, 0), 0);  // released, nothing read
  EXPECT_EQ(w.c.ca_files_list, nullptr);
  EXPECT_EQ(w.c.ipsec, nullptr);
}

// A missing file means defaults and returns 0, but a path that cannot be followed must be
// reported, or a damaged setup would pass for a fresh one. With a plain file in the directory's
// place, opening fails for a reason other than absence.
TEST(FwtdConf, AFileThatCannotBeOpenedIsNotTakenForAMissingOne) {
  TestRoot root;
  root.write("/vekmar/config/firewall", "a file where the directory belongs\n");
  Conf r;
  EXPECT_EQ(fwtd_conf_read(&r.c, 0, nullptr, 0), FWTD_ERR_OPEN);
  EXPECT_EQ(r.c.ca_files_list, nullptr);
}

// The number picks one of the server's files. Kinds 1 and 6 and anything outside the range give
// null, which callers have to test before using the name.
TEST(FwtdConf, FileNamesUnderTheRoot) {
  TestRoot root;
  const struct {
    int kind;
    const char* path;  // null: no name
  } cases[] = {
      {0, "/vekmar/config/firewall/fwroamlinkd.ini"},
      {1, nullptr},
      {2, "/vekmar/config/firewall/fwroamlinkd.profs"},
      {3, "/vekmar/config/firewall/fwroamlinkd.tmp.profs"},
      {4, "/vekmar/config/firewall/fwroamlinkd.logpatch"},
      {5, "/vekmar/bin/firewallfwroamlinkdpt.qm"},
      {6, nullptr},
      {-1, nullptr},
  };
  for (const auto& k : cases) {
    const char* got = fwtd_conf_filename(k.kind);
    // Null is handled first because building a std::string from a null pointer is undefined.
    if (k.path == nullptr)
      EXPECT_EQ(got, nullptr) << k.kind;
    else
      EXPECT_EQ(std::string(got), root / k.path) << k.kind;
  }
  // The configuration path ends in a slash and the install path below does not, so code that
  // appends a file name has to treat the two differently.
  EXPECT_EQ(std::string(fwtd_conf_path()), root / "/vekmar/config/firewall/");
  EXPECT_EQ(std::string(vk_conf_path()), root / "/vekmar/config/firewall/");
  EXPECT_EQ(std::string(fwtd_install_path()), root / "/vekmar/bin/firewall");
}

}  // namespace
