// The access profiles as the remote-access VPN server receives them: the
// profiles document (checked with xmllint), the binary form of one profile
// and the length-prefixed list of them, and the profiles file (checked with
// gzip).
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

// The path as the server knows it; the tests place it under a TestRoot before they look at the
// file themselves.
const std::string kProfsFile = "/vekmar/config/firewall/fwroamlinkd.profs";

vku32 addr(const char* text) { return inet_addr(text); }

// A malloc'd copy, as the records own their arrays.
template <typename T>
T* dup(std::initializer_list<T> items) {
  // malloc, not new, because the destroy call releases these arrays together with the ones the
  // unpackers made. The items are copied into raw storage, so T has to be a plain struct.
  auto* out = static_cast<T*>(std::malloc(sizeof(T) * items.size()));
  std::copy(items.begin(), items.end(), out);
  return out;
}

// An array of profiles, released with everything they own.
struct Profs {
  // Both fields also serve as output arguments for the unpack calls, so whatever those allocate is
  // released by the destructor too. A copy would share p and release it twice, so helpers take a
  // Profs by pointer or reference.
  FWT_Prof* p = nullptr;
  int n = 0;
  // calloc leaves every array pointer null and every count zero, so a builder sets only what its
  // case needs. A count of 0 leaves p null, as the unpackers expect to find it.
  explicit Profs(int count = 0)
      : p(count > 0 ? static_cast<FWT_Prof*>(std::calloc(count, sizeof(FWT_Prof))) : nullptr), n(count) {}
  ~Profs() { fwt_destroy_profs_ex(&p, n, 1); }
};

// Each call allocates fresh arrays. The list uses this rule in two profiles, and each profile must
// own its arrays or they would be released twice.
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
  // The list must hold at least three profiles. This one gets a name and nothing else.
  std::strcpy(ps->p[0].name, "empty");
  FWT_Prof& b = ps->p[1];
  std::strcpy(b.name, "staff");
  std::strcpy(b.domain, "corp.example");
  // The top bit is set, so a form that squeezed the flags through a signed 32-bit number would not
  // give them back.
  b.flags = 0x80000003u;
  // Slot 1 stays zero between two filled ones, and below only the second wins slot is set, so a
  // form that closed up gaps would fail the memcmp of the whole arrays.
  b.dns[0] = addr("10.0.0.1");
  b.dns[2] = addr("10.0.0.3");
  b.wins[1] = addr("10.0.0.9");
  b.gateway = addr("10.0.0.254");
  b.act_to_cli = ACT_BLOCK;
  // The second rule has neither networks nor services, so the empty arrays are packed next to
  // filled ones.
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

// The counts are asserted before any element is read, so a short array is never read past its end.
// A failed ASSERT leaves only this function; the caller goes on with its next check.
void expect_same_rules(const FLT_rule* a, int na, const FLT_rule* b, int nb) {
  ASSERT_EQ(na, nb);
  for (int i = 0; i < na; ++i) {
    EXPECT_EQ(a[i].dir, b[i].dir);
    EXPECT_EQ(a[i].action, b[i].action);
    ASSERT_EQ(a[i].n_nets, b[i].n_nets);
    ASSERT_EQ(a[i].n_servs, b[i].n_servs);
    // An empty array may be a null pointer, which memcmp must not be given even for a length of 0.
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
  // The count has to match before the routes are compared by the size of a's array.
  ASSERT_EQ(a.n_routes, b.n_routes);
  if (a.n_routes > 0) {
    EXPECT_EQ(std::memcmp(a.routes, b.routes, sizeof(FWT_Rt) * a.n_routes), 0);
  }
  expect_same_rules(a.rules, a.n_rules, b.rules, b.n_rules);
}

// gtest's ASSERT macros need a void function, so a failure is only recorded here. The null and 0
// set beforehand then give an empty vector, provided the packer left them alone. The caller of the
// packer owns the buffer and frees it.
std::vector<vku8> pack_bin(const FWT_Prof& p) {
  vku8* buf = nullptr;
  int len = 0;
  EXPECT_EQ(fwt_pack_prof_bin(&p, &buf, &len), 0);
  std::vector<vku8> out(buf, buf + len);
  std::free(buf);
  return out;
}

// Packs the rules on their own, to be compared with the tail of a packed profile, which should
// hold the same bytes.
std::vector<vku8> rule_block(const FLT_rule* rules, int n) {
  vku8* buf = nullptr;
  int len = 0;
  EXPECT_EQ(flt_pack_rules(rules, n, &buf, &len), 0);
  std::vector<vku8> out(buf, buf + len);
  std::free(buf);
  return out;
}

// ---- the document

// Client-security rules: one with items, one without.
void add_security(FWT_Prof* p) {
  p->security.flags = 0x11u;
  // Zeroed memory matters here: the fields not set below, such as the second rule's filter and
  // week, must read as empty.
  auto* rules = static_cast<FWT_Security_Rule*>(std::calloc(2, sizeof(FWT_Security_Rule)));
  rules[0].plat = VkPlatform{3, 0, 0x0000000100000004ull};
  std::strcpy(rules[0].plat_str_filter, "Windows*");
  rules[0].valid_now = 1;
  rules[0].accept = 1;
  rules[0].enabled = 1;
  // Days 1 to 5 and hours 8 to 17 make 50 of the 168 cells, so a table stored with days and hours
  // swapped would not compare equal.
  for (int d = 1; d < 6; ++d)
    for (int h = 8; h < 18; ++h) rules[0].week[d][h] = 1;
  // The second value is the largest an unsigned 32-bit number can hold, which a signed reading
  // would spoil.
  rules[0].itens = dup<FWT_Security_Rule_Item>({{7, 1}, {9, 0xFFFFFFFFu}});
  rules[0].n_itens = 2;
  rules[1].plat = VkPlatform{5, 0, 2};
  rules[1].log = 1;
  p->security.rules = rules;
  p->security.n_rules = 2;
}

// Takes the length from the packer rather than from a terminator, so a stray zero byte inside the
// text would show up in the comparisons.
std::string pack_doc(const Profs& ps) {
  char* buf = nullptr;
  int len = 0;
  EXPECT_EQ(fwt_pack_prof_ex(ps.p, ps.n, &buf, &len), 0);
  std::string out(buf != nullptr ? buf : "", len);
  std::free(buf);
  return out;
}

// The text goes in with its length. The result lands in the Profs, which should be empty on entry,
// since its old array would otherwise be lost.
int unpack_doc(const std::string& text, Profs* out) {
  return fwt_unpack_prof_ex(text.data(), static_cast<int>(text.size()), &out->p, &out->n);
}

// The builders of the round-trip table, each filling the list it is given.
void only_rules(Profs* ps) { fill_list(ps); }
// The pool goes to the profile without rules, the security rules to the last one, and the middle
// one gets security flags with a rule count of 0, so each part is also tested without the others.
void with_pool_and_security(Profs* ps) {
  fill_list(ps);
  ps->p[0].addr_pool =
      dup<FWT_Net>({{addr("10.8.0.0"), addr("255.255.255.0")}, {addr("10.9.0.0"), addr("255.255.0.0")}});
  ps->p[0].addr_pool_len = 2;
  add_security(&ps->p[2]);
  ps->p[1].security.flags = 1;  // flags without rules
}
// Filling all but the last byte keeps the zero from calloc as terminator, which gives the longest
// text each field can hold. The ampersand, angle brackets and quotes must come back unescaped.
void long_texts(Profs* ps) {
  fill_list(ps);
  std::memset(ps->p[1].name, 'n', sizeof ps->p[1].name - 1);
  std::memset(ps->p[1].domain, 'd', sizeof ps->p[1].domain - 1);
  std::strcpy(ps->p[2].domain, "a&b <c> \"q\" 'x'");
}

// Each case goes through pack and unpack twice and is packed a third time. The structs are
// compared with the original and the texts with each other, then the last text is saved and the
// file is checked with outside tools before it is read back.
TEST(FwtProfDoc, RoundTripIsStableAndTheFileReadsWithXmllint) {
  const struct {
    const char* what;
    void (*build)(Profs*);
  } cases[] = {
      {"no rules, rules with networks and services, routes", only_rules},
      {"a pool and security rules with and without items", with_pool_and_security},
      {"texts of full width and characters to escape", long_texts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profs ps(3);
    c.build(&ps);
    const std::string first = pack_doc(ps);
    Profs one;
    ASSERT_EQ(unpack_doc(first, &one), 0);
    ASSERT_EQ(one.n, 3);
    // This covers only what the binary form carries; the pool and the security rules are compared
    // further down, after the second trip.
    for (int i = 0; i < 3; ++i) expect_same_bin(ps.p[i], one.p[i]);
    const std::string second = pack_doc(one);
    Profs two;
    ASSERT_EQ(unpack_doc(second, &two), 0);
    const std::string third = pack_doc(two);
    // Equal second and third texts show that packing has settled. The next check is stricter: the
    // very first pack must already match, so the first reading lost nothing.
    EXPECT_EQ(second, third);
    EXPECT_EQ(first, second);  // nothing here is cut or dropped
    for (int i = 0; i < 3; ++i) {
      const FWT_Security_Prof& a = ps.p[i].security;
      const FWT_Security_Prof& b = two.p[i].security;
      EXPECT_EQ(a.flags, b.flags);
      ASSERT_EQ(a.n_rules, b.n_rules);
      for (int r = 0; r < a.n_rules; ++r) {
        const FWT_Security_Rule& x = a.rules[r];
        const FWT_Security_Rule& y = b.rules[r];
        EXPECT_EQ(std::memcmp(&x.plat, &y.plat, sizeof x.plat), 0);
        EXPECT_EQ(std::memcmp(x.week, y.week, sizeof x.week), 0);
        EXPECT_STREQ(x.plat_str_filter, y.plat_str_filter);
        // Folds four 0-or-1 fields into one number, so one check covers them: the first security
        // rule gives 1 + 4 + 8 = 13 and the second, with only log set, gives 2.
        EXPECT_EQ(x.valid_now + 2 * x.log + 4 * x.accept + 8 * x.enabled,
                  y.valid_now + 2 * y.log + 4 * y.accept + 8 * y.enabled);
        ASSERT_EQ(x.n_itens, y.n_itens);
        if (x.n_itens > 0) {
          EXPECT_EQ(std::memcmp(x.itens, y.itens, sizeof(FWT_Security_Rule_Item) * x.n_itens), 0);
        }
      }
      ASSERT_EQ(ps.p[i].addr_pool_len, two.p[i].addr_pool_len);
      if (ps.p[i].addr_pool_len > 0) {
        // Eight bytes an entry, the address and the mask; the pool of two compares 16 bytes.
        EXPECT_EQ(std::memcmp(ps.p[i].addr_pool, two.p[i].addr_pool, 8u * ps.p[i].addr_pool_len), 0);
      }
    }

    TestRoot root;
    // The placeholder file makes sure the directory is there under the root before the profiles
    // are saved into it.
    root.write("/vekmar/config/firewall/.keep", "");
    ASSERT_EQ(fwtd_prof_write(third.data(), static_cast<int>(third.size())), 0);
    const std::string file = root / kProfsFile;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Owner read and write only, whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run_tool({"gzip", "-t", file}), 0);
    // tail -c +5 starts at the fifth byte, because the unpacked file has four bytes ahead of the
    // document that xmllint would reject. The pipe's exit status is that of xmllint alone, which
    // is why gzip -t is run separately.
    const std::string doc_of = "zcat '" + file + "' | tail -c +5";
    EXPECT_EQ(run_tool({"sh", "-c", doc_of + " | xmllint --noout -"}), 0);
    std::string count;
    EXPECT_EQ(run_tool({"sh", "-c", doc_of + " | xmllint --xpath 'count(//ProfileInfo)' -"}, &count), 0);
    // Only the first character is compared, so a newline after the number makes no difference.
    EXPECT_EQ(count.substr(0, 1), "3");
    char* back = nullptr;
    int back_len = 0;
    ASSERT_EQ(fwtd_prof_read(&back, &back_len), 0);
    // The read has to take off the four leading bytes, since the result must equal the text as it
    // was handed to the write.
    EXPECT_EQ(std::string(back, back_len), third);
    std::free(back);
  }
}

TEST(FwtProfDoc, AddressesAndContainersAsTheServerReadsThem) {
  Profs ps(1);
  std::strcpy(ps.p[0].name, "p");
  ps.p[0].gateway = addr("192.168.1.10");
  const std::string text = pack_doc(ps);
  EXPECT_NE(text.find("<gateway>167880896</gateway>"), std::string::npos) << text;
  // Parts with a count of 0 are still written, as empty elements. The reader refuses a named
  // profile without dnss or winss, so those two must always be there.
  for (const char* empty : {"<rules/>", "<routes/>", "<addr_pool/>", "<dnss>", "<winss>", "<security>"})
    EXPECT_NE(text.find(empty), std::string::npos) << empty << " in " << text;
  EXPECT_EQ(text.find("\n  <"), std::string::npos);  // not indented
}

// A profile element with the given inner text, in a document of its own.
std::string doc_with(const std::string& profiles) {
  // The text is put in as it stands, without escaping, so a case can leave out or break any
  // element.
  return "<?xml version=\"1.0\"?>\n<VekmarRoamlinkOnline><ProfilesList>" + profiles +
         "</ProfilesList></VekmarRoamlinkOnline>\n";
}
const std::string kAddrs = "<dnss><dns>16777226</dns></dnss><winss/>";

// Each row gives a document, the return code and the number of profiles. Some faults fail the
// whole document, such as a missing dnss or a count out of range, while faults within the security
// part only empty the rule or list concerned.
TEST(FwtProfDoc, ReaderCases) {
  // 24 base64 characters ending in two pads hold 16 bytes, the size a plat must have. The next
  // text has 20 characters and no padding, so 15 bytes.
  const std::string plat16 = "AwAAAAAAAAAEAAAAAQAAAA==";
  const std::string plat15 = "AwAAAAAAAAAEAAAAAQAA";
  // 224 / 4 * 3 = 168, one byte for each of 7 * 24 hours.
  const std::string week = std::string(224, 'A');  // 168 zero bytes
  // A good rule to follow a bad one, which shows that the reader carries on after the bad one.
  const std::string sec_rule = "<rule><plat>" + plat16 + "</plat><enabled>1</enabled><week>" + week + "</week></rule>";
  const struct {
    const char* what;
    std::string doc;
    int rc;
    int n;
    void (*check)(const FWT_Prof* p);
  } cases[] = {
      {"no ProfileInfo", doc_with(""), 0, 0, nullptr},
      {"an empty name",
       doc_with("<ProfileInfo><name/>" + kAddrs + "</ProfileInfo><ProfileInfo><name>b</name>" + kAddrs +
                "<flags>5</flags></ProfileInfo>"),
       0, 2,
       [](const FWT_Prof* p) {
         EXPECT_STREQ(p[0].name, "");
         // The document does give this profile an address, but after an empty name the rest is not
         // read. The profile still takes its place in the list, so "b" is at index 1.
         EXPECT_EQ(p[0].dns[0], 0u);
         EXPECT_STREQ(p[1].name, "b");
         EXPECT_EQ(p[1].flags, 5u);
         EXPECT_EQ(p[1].dns[0], addr("10.0.0.1"));
       }},
      {"an empty name needs no addresses", doc_with("<ProfileInfo><name/></ProfileInfo>"), 0, 1, nullptr},
      {"no dnss", doc_with("<ProfileInfo><name>a</name><winss/></ProfileInfo>"), -1, 0, nullptr},
      {"no winss", doc_with("<ProfileInfo><name>a</name><dnss/></ProfileInfo>"), -1, 0, nullptr},
      {"n_rules 3 with two rules",
       doc_with(
           "<ProfileInfo><name>a</name>" + kAddrs +
           "<n_rules>3</n_rules><rules><rule><dir>1</dir><n_nets>1</n_nets><nets><net><ip>1</ip><mask>2</mask></net>"
           "</nets></rule><rule><action>1</action></rule></rules></ProfileInfo>"),
       0, 1,
       [](const FWT_Prof* p) {
         // The count in the document decides the size of the array, not the number of elements
         // found. The third rule stays zeroed, with null arrays and counts of 0.
         ASSERT_EQ(p[0].n_rules, 3);
         EXPECT_EQ(p[0].rules[0].dir, DIR_FROM_CLI);
         ASSERT_EQ(p[0].rules[0].n_nets, 1);
         EXPECT_EQ(p[0].rules[0].nets[0].mask, 2u);
         EXPECT_EQ(p[0].rules[1].action, ACT_BLOCK);
         EXPECT_EQ(p[0].rules[2].n_nets, 0);
         EXPECT_EQ(p[0].rules[2].nets, nullptr);
         EXPECT_EQ(p[0].rules[2].n_servs, 0);
       }},
      {"rules counted without their element",
       doc_with("<ProfileInfo><name>a</name>" + kAddrs + "<n_rules>1</n_rules></ProfileInfo>"), -1, 0, nullptr},
      {"a count beyond 65536",
       doc_with("<ProfileInfo><name>a</name>" + kAddrs + "<n_routes>65537</n_routes><routes/></ProfileInfo>"), -1, 0,
       nullptr},
      {"a negative count",
       doc_with("<ProfileInfo><name>a</name>" + kAddrs + "<addr_pool_len>-1</addr_pool_len><addr_pool/></ProfileInfo>"),
       -1, 0, nullptr},
      {"plat of 15 bytes",
       doc_with("<ProfileInfo><name>a</name>" + kAddrs + "<security><n_rules>3</n_rules><rules><rule><plat>" + plat15 +
                "</plat><enabled>1</enabled><week>" + week + "</week></rule>" + sec_rule +
                "</rules></security></ProfileInfo>"),
       0, 1,
       [](const FWT_Prof* p) {
         const FWT_Security_Prof& s = p[0].security;
         ASSERT_EQ(s.n_rules, 3);
         // A plat of the wrong length leaves the whole rule zeroed, so enabled is 0 although the
         // document says 1. The rule keeps its index and the good one follows at 1; index 2 was
         // counted but never given.
         EXPECT_EQ(s.rules[0].plat.platform, 0u);
         EXPECT_EQ(s.rules[0].enabled, 0);
         EXPECT_EQ(s.rules[1].plat.platform, 3u);
         EXPECT_EQ(s.rules[1].enabled, 1);
         EXPECT_EQ(s.rules[2].enabled, 0);
       }},
      {"n_itens 2 without itens",
       doc_with("<ProfileInfo><name>a</name>" + kAddrs + "<security><n_rules>1</n_rules><rules><rule><plat>" + plat16 +
                "</plat><n_itens>2</n_itens><week>" + week + "</week></rule></rules></security></ProfileInfo>"),
       0, 1,
       [](const FWT_Prof* p) {
         ASSERT_EQ(p[0].security.n_rules, 1);
         // The count falls back to 0 along with the null pointer, so later loops do not run into a
         // missing array.
         EXPECT_EQ(p[0].security.rules[0].n_itens, 0);
         EXPECT_EQ(p[0].security.rules[0].itens, nullptr);
       }},
      {"security rules counted without their element",
       doc_with("<ProfileInfo><name>a</name>" + kAddrs + "<security><n_rules>4</n_rules></security></ProfileInfo>"), 0,
       1,
       [](const FWT_Prof* p) {
         // Unlike the profile's own rules, where a count without its element fails the document,
         // here the count of 4 becomes 0 and the profile is kept.
         EXPECT_EQ(p[0].security.n_rules, 0);
         EXPECT_EQ(p[0].security.rules, nullptr);
       }},
      {"not a document", "<VekmarRoamlinkOnline>", -1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profs out;
    EXPECT_EQ(unpack_doc(c.doc, &out), c.rc);
    EXPECT_EQ(out.n, c.n);
    // The pointer is null exactly when the count is 0, so a refused document leaves no half-read
    // profiles behind.
    EXPECT_EQ(out.p == nullptr, c.n == 0);
    // The check runs only when the count is right, since it indexes the profiles without looking
    // at the count.
    if (c.check != nullptr && out.n == c.n) c.check(out.p);
  }
}

// ---- the binary form

TEST(FwtProfBin, HeaderWordsStandWhereTheServerReadsThem) {
  Profs ps(3);
  fill_list(&ps);
  const FWT_Prof& c = ps.p[2];
  // c refers to this same profile, so the change is packed. Four different bytes make a wrong byte
  // order visible.
  ps.p[2].flags = 0x01020304u;
  const std::vector<vku8> b = pack_bin(c);
  const std::vector<vku8> block = rule_block(c.rules, c.n_rules);
  // A 184-byte header, two routes of 12 bytes and the rule block. Asserted first, because the
  // checks below index straight into the bytes.
  ASSERT_EQ(b.size(), 184u + 24u + block.size());
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data()), "guests");
  // The byte order differs from word to word: the flags and the route count are big-endian, while
  // the filler and the two actions are little-endian.
  EXPECT_EQ(vk_load_le32(&b[64]), FLT_FILLER);
  EXPECT_EQ(vk_load_be32(&b[68]), 1u);
  EXPECT_EQ(vk_load_be32(&b[72]), 0x01020304u);
  EXPECT_EQ(vk_load_le32(&b[168]), FLT_FILLER);
  EXPECT_EQ(vk_load_be32(&b[172]), 2u);
  // Only act_from_cli was set to block in this profile, so the two words would show it if they
  // were swapped.
  EXPECT_EQ(vk_load_le32(&b[176]), static_cast<vku32>(ACT_PASS));
  EXPECT_EQ(vk_load_le32(&b[180]), static_cast<vku32>(ACT_BLOCK));
  // Routes as held, network order: address, mask, gateway.
  EXPECT_EQ(std::memcmp(&b[184], c.routes, 24), 0);
  // 184 + 24 = 208; everything after the routes must be the rule block, byte for byte.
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
  // Comparing the bytes of a second write also covers anything the field comparison does not look
  // at.
  EXPECT_EQ(std::vector<vku8>(buf, buf + len), std::vector<vku8>(again, again + again_len));
  std::free(buf);
  std::free(again);
}

TEST(FwtProfBin, UnpackRefusesWhatIsNotThere) {
  Profs one(1);
  std::strcpy(one.p[0].name, "x");
  const std::vector<vku8> empty = pack_bin(one.p[0]);  // 184 bytes and a rule block of count 0
  // 184 + 4 = 188, so the block's count stands at offset 184. The two lambdas below rely on that
  // when they overwrite single words.
  ASSERT_EQ(empty.size(), 188u);
  // Changes only the count at offset 172 and adds no route bytes. 0x80000000 is negative when read
  // as a signed int.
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
  // Faults in the header or the routes give -1 and faults in the rule block give -11, so the code
  // tells how far the unpacking came.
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
    // These hold for every row: the good profile has no arrays, and a refused one must not leave
    // pointers that the caller would have to free.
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
  // Overwrites the four-byte little-endian length before the first profile. The size of the whole
  // list is too large by at least those four bytes, and 0xFFFFFFF0 is -16 as a signed int.
  auto first_len = [&](vku32 v) {
    std::vector<vku8> b = good;
    vk_store_le32(&b[0], v);
    return b;
  };
  std::vector<vku8> trailing = good;
  // Two bytes are too few for another length, so they must be refused rather than ignored.
  trailing.insert(trailing.end(), {1, 0});
  // The prefix matches the data that follows, but 183 bytes cannot hold the 184-byte header.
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
    // With no bytes, a null pointer is passed on purpose: an empty list is a success, not an
    // error.
    EXPECT_EQ(fwtd_prof_read_mem(&back.p, &back.n, c.bytes.empty() ? nullptr : c.bytes.data(),
                                 static_cast<int>(c.bytes.size())),
              c.rc);
    // It is all or nothing: when only the last profile is cut, the two good ones before it are not
    // returned either.
    EXPECT_EQ(back.n, c.n);
    EXPECT_EQ(back.p == nullptr, c.n == 0);
  }
}

TEST(FwtProfFile, SavedPrivateAndReadBack) {
  TestRoot root;
  root.write("/vekmar/config/firewall/.keep", "");
  // Deliberately wrong starting values, so the checks below show that the read sets both outputs
  // even when there is no file.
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
  // The temporary name must be gone once the write has succeeded.
  EXPECT_NE(stat((root / "/vekmar/config/firewall/fwroamlinkd.tmp.profs").c_str(), &st), 0);
  EXPECT_EQ(run_tool({"gzip", "-t", file}), 0);
  ASSERT_EQ(fwtd_prof_read(&data, &len), 0);
  EXPECT_EQ(std::string(data, len), doc);
  std::free(data);

  root.write(kProfsFile, "", 0);  // not readable: a real failure, not a missing file
  // Root can read a file of mode 0, so the failure can be provoked only as another user.
  if (geteuid() != 0) {
    EXPECT_EQ(fwtd_prof_read(&data, &len), -11);
    // data still held the pointer freed above, so null here shows that a failed read clears it.
    EXPECT_EQ(data, nullptr);
  }
}

}  // namespace
