// The application-filter and IDS rule files and their kernel load, in a
// fresh root with the kernel stand-in on its socket, fwledgerd's stand-in
// and real child processes as fwsigmatchd and fwwebproxd.  Files are checked
// with gzip and xmllint and read back with the loaders; the kernel's pairs
// are read from the 32-byte records the stand-in kept.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "modules/bpf/clfwbpf.h"
#include "modules/bpf/clfwbpf_snort.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/kernel/fwkdevwire.h"
#include "store/profiles/clfwverify_acl.h"
#include "store/profiles/profsupport.h"

namespace {

using namespace rulefix;
using namespace proffix;

// A name list as the rule reader makes it.
char* names(std::vector<const char*> v) {
  // Each name gets its own NUL and one more NUL closes the list, so {"A", "B"} becomes the five
  // bytes A, NUL, B, NUL, NUL. An empty vector still gives a block of one NUL, which is a list
  // without names and not a null pointer; callers that want null must decide that themselves, as
  // add() does.
  std::string s;
  for (const char* n : v) s.append(n).push_back('\0');
  s.push_back('\0');
  auto* p = static_cast<char*>(rec_calloc(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

// An empty vector gives a null pointer, so a rule without filters is stored as n_filters 0
// together with filters null.
vku32* ids(std::vector<vku32> v) {
  if (v.empty()) return nullptr;
  auto* p = static_cast<vku32*>(rec_calloc(v.size(), sizeof(vku32)));
  std::memcpy(p, v.data(), v.size() * sizeof(vku32));
  return p;
}

// Builds a list of application rules in the order of the add() calls and owns it until the
// destructor runs. While the list is empty, tail points at this object's own head, so the object
// must not be copied: the copy would append to the first one's head, and both destructors would
// release the same records.
struct AppRules {
  clfwbpf_rule* head = nullptr;
  clfwbpf_rule** tail = &head;
  ~AppRules() { libera_app_rules(&head); }
  // An empty src is stored as a null pointer, which the kernel load takes as "from anywhere",
  // while dst is stored as a name list even when empty. The one filter id, 42, is the same for
  // every rule because the tests compare addresses and not filters.
  AppRules& add(std::vector<const char*> src, std::vector<const char*> dst, int enabled = 1) {
    auto* r = static_cast<clfwbpf_rule*>(rec_calloc(1, sizeof(clfwbpf_rule)));
    r->src_ents = src.empty() ? nullptr : names(src);
    r->dst_ents = names(dst);
    r->filters = ids({42});
    r->n_filters = 1;
    r->enabled = enabled;
    *tail = r;
    // next is not written here, so the list ends properly only because the new record starts
    // zeroed.
    tail = &r->next;
    return *this;
  }
};

// The IDS counterpart of AppRules, with the same ownership and the same tail pointer into the
// object. Here either side may be null and each rule brings its own filter ids.
struct IdsRules {
  clfwbpf_ids_rule* head = nullptr;
  clfwbpf_ids_rule** tail = &head;
  ~IdsRules() { libera_ids_rules(&head); }
  IdsRules& add(std::vector<const char*> src, std::vector<const char*> dst, std::vector<vku32> filters = {9},
                int enabled = 1) {
    auto* r = static_cast<clfwbpf_ids_rule*>(rec_calloc(1, sizeof(clfwbpf_ids_rule)));
    r->src_ents = src.empty() ? nullptr : names(src);
    r->dst_ents = dst.empty() ? nullptr : names(dst);
    // The count and the array come from the same vector, so {} gives 0 and a null array, the case
    // of a rule with no filters.
    r->n_filters = static_cast<vki32>(filters.size());
    r->filters = ids(filters);
    r->enabled = enabled;
    // accept 1 and block_timeout 30 are fixed so that the EasyIds test can find them again in the
    // resolved rule.
    r->accept = 1;
    r->block_timeout = 30;
    *tail = r;
    tail = &r->next;
    return *this;
  }
};

// The result stays in network byte order, as inet_pton writes it, and is compared directly with
// the addresses in the kernel records. It serves for masks as well, such as 255.255.0.0.
vku32 ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// (source, source mask, destination, destination mask, profile) of each
// pair the kernel holds in `table`, in its order.
using Pair = std::tuple<vku32, vku32, vku32, vku32, vku32>;
std::vector<Pair> pairs(const KernelStandIn& k, int table) {
  std::vector<Pair> v;
  for (const KernelEntry& e : k.table(table)) {
    // The key is counted from the start of the whole request: where data begins in fwcarga_inc,
    // plus where the rule pointer lies in fwcarga_bpf_rule. A change to either layout moves both
    // sides together.
    auto it = e.refs.find(offsetof(fwcarga_inc, data) + offsetof(fwcarga_bpf_rule, rule));
    if (it == e.refs.end() || it->second.size() != sizeof(fwbpf_rule)) {
      // This marks the test as failed without ending it, so the remaining entries are still
      // collected and shown in the caller's comparison.
      ADD_FAILURE() << "no address pair kept";
      continue;
    }
    fwbpf_rule r;
    // The kept bytes are copied out because their buffer promises no alignment for fwbpf_rule.
    std::memcpy(&r, it->second.data(), sizeof r);
    v.emplace_back(r.src_ip, r.src_mask, r.dst_ip, r.dst_mask, e.as<fwcarga_bpf_rule>().prof_id);
  }
  return v;
}

// The mask of a single host. All bits are set, so its value is the same in either byte order.
const vku32 kHost = 0xFFFFFFFFu;

class BpfRules : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    save_table({host("A", "10.0.0.1"), network("B", "10.1.2.3", "255.255.0.0"), host("C", "10.2.0.1"),
                host("D", "10.3.0.1"), group("AB", {"A", "B"}), service("www", 0, 80, 80)});
    // The signals these two children receive are returned by signals(). Each call gives what
    // arrived since the one before, so reading it also clears the slate for the next check.
    watch({"fwsigmatchd", "fwwebproxd"});
  }
  const Pair AC{ip("10.0.0.1"), kHost, ip("10.2.0.1"), kHost, 0};
  const Pair BC{ip("10.1.2.3"), ip("255.255.0.0"), ip("10.2.0.1"), kHost, 0};
  const Pair AD{ip("10.0.0.1"), kHost, ip("10.3.0.1"), kHost, 0};
  const Pair BD{ip("10.1.2.3"), ip("255.255.0.0"), ip("10.3.0.1"), kHost, 0};
};

// The group AB against C and D gives four pairs, with all sources of one destination before the
// next destination: AC, BC, AD, BD. The disabled rule gives no pair, and the rule without a source
// gives one pair whose source and mask are 0. The order is part of the check because the vectors
// are compared element by element.
TEST_F(BpfRules, ApplicationRulesAreSavedSignalledAndLoadedDestinationFirst) {
  AppRules r;
  r.add({"AB"}, {"C", "D"}).add({"A"}, {"D"}, 0).add({}, {"C"});
  ASSERT_EQ(clfwbpf_save_rules(r.head, 1, static_cast<int>(lock)), 0);
  const Pair anywhere_c{0, 0, ip("10.2.0.1"), kHost, 0};
  EXPECT_EQ(pairs(kernel, CLFWBPF_APP_TABLE), (std::vector<Pair>{AC, BC, AD, BD, anywhere_c}));
  EXPECT_EQ(signals(), (Sigs{{"fwsigmatchd", {SIGHUP}}, {"fwwebproxd", {SIGTSTP}}}));
  EXPECT_TRUE(logged(CONFL_APP_RULES));
  expect_xml(container_doc(root / CLFWBPF_RULES_FILE));

  // The disabled rule stays in the file.
  clfwbpf_rule* back = nullptr;
  ASSERT_EQ(clfwbpf_load_rules(&back), 0);
  int n = 0;
  for (clfwbpf_rule* x = back; x != nullptr; x = x->next) ++n;
  EXPECT_EQ(n, 3);
  libera_app_rules(&back);

  // Without saving: the table is loaded again and nobody is told.
  ASSERT_EQ(__clfwbpf_save_rules(r.head, 0, static_cast<int>(lock), 1), 0);
  // Five again and not ten: the load replaces what the table held instead of adding to it.
  EXPECT_EQ(pairs(kernel, CLFWBPF_APP_TABLE).size(), 5u);
  EXPECT_EQ(signals(), Sigs{});
  // Saved without the signals.
  ASSERT_EQ(__clfwbpf_save_rules(r.head, 1, static_cast<int>(lock), 0), 0);
  EXPECT_EQ(signals(), Sigs{});
}

// The same group and destinations as in the application test, but here all destinations of one
// source come first: AC, AD, BC, BD. The rule without a source gives no pair at all, where the
// application load gives one from anywhere. The disabled rule is left out too.
TEST_F(BpfRules, IdsRulesAreSavedSignalledAndLoadedSourceFirst) {
  IdsRules r;
  r.add({"AB"}, {"C", "D"}).add({}, {"C"}).add({"A"}, {"C"}, {9}, 0);
  ASSERT_EQ(clfwbpf_save_ids_rules(r.head, 1, static_cast<int>(lock)), 0);
  EXPECT_EQ(pairs(kernel, CLFWBPF_IDS_TABLE), (std::vector<Pair>{AC, AD, BC, BD}));
  EXPECT_EQ(signals(), (Sigs{{"fwsigmatchd", {SIGUSR2}}}));
  EXPECT_TRUE(logged(CONFL_IDS_RULES));
  expect_xml(container_doc(root / CLFWBPF_IDS_RULES_FILE));
  clfwbpf_ids_rule* back = nullptr;
  ASSERT_EQ(clfwbpf_load_ids_rules(&back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->n_filters, 1);
  libera_ids_rules(&back);
}

// Saving, the lock and the signals are all passed as 0, so each code comes from resolving the
// names or from the kernel and not from a file or a daemon.
TEST_F(BpfRules, FailuresOfBothLoadsGiveTheirCodes) {
  struct Case {
    const char* what;
    std::vector<const char*> src, dst;
    int app, ids;
  };
  // The application load answers -2 for an unknown name on either side, while the IDS load tells
  // the source, -52, from the destination, -54. A service in place of an address has one code per
  // load, whichever side it is on.
  const Case cases[] = {
      {"a service as source", {"www"}, {"C"}, -11, -111},
      {"a service as destination", {"A"}, {"www"}, -11, -111},
      {"an unknown source", {"gone"}, {"C"}, -2, -52},
      {"an unknown destination", {"A"}, {"gone"}, -2, -54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppRules a;
    a.add(c.src, c.dst);
    EXPECT_EQ(__clfwbpf_save_rules(a.head, 0, 0, 0), c.app);
    IdsRules i;
    i.add(c.src, c.dst);
    EXPECT_EQ(__clfwbpf_save_ids_rules(i.head, 0, 0, 0), c.ids);
  }
  AppRules a;
  a.add({"A"}, {"C", "D"});
  // These names all resolve, so the load gets as far as the insert, and the refusal set up for
  // that table is what produces -15 here and -115 for the IDS table below.
  kernel.fail(FW_IOC_INCLUI, CLFWBPF_APP_TABLE, EPERM);
  EXPECT_EQ(__clfwbpf_save_rules(a.head, 0, 0, 0), -15);
  IdsRules i;
  i.add({"A"}, {"C"});
  kernel.fail(FW_IOC_INCLUI, CLFWBPF_IDS_TABLE, EPERM);
  EXPECT_EQ(__clfwbpf_save_ids_rules(i.head, 0, 0, 0), -115);
}

// A first save gives the kernel one known pair, AC. The second save, for AD, fails at the file,
// and the table must still show AC: the file comes first and the kernel is touched only once it is
// in place.
TEST_F(BpfRules, AFailedSaveChangesNeitherTheKernelNorTheDaemons) {
  AppRules a;
  a.add({"A"}, {"C"});
  ASSERT_EQ(clfwbpf_save_rules(a.head, 1, static_cast<int>(lock)), 0);
  // Reading the signals here also empties the record, so the check at the end sees only what the
  // failed save sent.
  ASSERT_EQ(signals().size(), 2u);
  // The target's directory made unwritable for the temporary file: a
  // directory stands where the file would be renamed.
  std::filesystem::remove(root / CLFWBPF_RULES_FILE);
  std::filesystem::create_directories(root / CLFWBPF_RULES_FILE);
  // A file inside keeps the directory from being removed as an empty one, so the rename has no way
  // to succeed.
  root.write(std::string(CLFWBPF_RULES_FILE) + "/x", "");
  AppRules b;
  b.add({"A"}, {"D"});
  EXPECT_LT(clfwbpf_save_rules(b.head, 1, static_cast<int>(lock)), 0);
  EXPECT_EQ(pairs(kernel, CLFWBPF_APP_TABLE), (std::vector<Pair>{AC}));
  EXPECT_EQ(signals(), Sigs{});
}

// The pair is the one a plain save would give for A and C, except that its last field carries the
// profile number 17 instead of 0.
TEST_F(BpfRules, AProfileSavedWithApplicationRulesReachesTable39WithItsNumber) {
  auto* a = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
  std::snprintf(a->nome, sizeof a->nome, "%s", "web");
  a->prof_serial = 17;
  AppRules r;
  r.add({"A"}, {"C"});
  a->app_rules = r.head;
  // The profile now owns the list. Without this line both libera_acl2 and the destructor of r
  // would release it.
  r.head = nullptr;
  ASSERT_EQ(fw_grava_acl_ex(a, static_cast<int>(lock), 17, 0), 0);
  libera_acl2(&a);
  const Pair ac17{ip("10.0.0.1"), kHost, ip("10.2.0.1"), kHost, 17};
  EXPECT_EQ(pairs(kernel, CLFWBPF_APP_TABLE), (std::vector<Pair>{ac17}));
}

// ---- filters, groups, classifications

clfwbpf_ids_filter filter(vku32 id, int n_ops) {
  // The caller owns ops and has to free it; with n_ops 0 it stays null and there is nothing to
  // free.
  clfwbpf_ids_filter f{};
  f.id = id;
  std::snprintf(f.name, sizeof f.name, "f%u", id);
  f.n_ops = n_ops;
  if (n_ops > 0) f.ops = static_cast<clfwbpf_ids_filter_op*>(rec_calloc(n_ops, sizeof(clfwbpf_ids_filter_op)));
  for (int i = 0; i < n_ops; ++i) {
    // The lengths and positions are all non-zero so that a test can see them being cleared.
    f.ops[i].data_len = 3;
    f.ops[i].depth = 10;
    f.ops[i].offset = 2;
    std::memcpy(f.ops[i].data, "abc", 3);
  }
  return f;
}

// Of the three ids saved, 5 is dropped as not the administrator's, and the other two, given as
// 1000000002 and 1000000001, come back in ascending order. Dropping a filter is not an error: the
// save still returns 0.
TEST_F(BpfRules, OnlyTheAdministratorsFiltersAreStoredInIdOrder) {
  clfwbpf_ids_filter* none = nullptr;
  // Starting at -1 shows that the load itself writes the 0. A missing file counts as success with
  // no filters, unlike the group files, whose loaders return -1.
  int n = -1;
  ASSERT_EQ(clfwbpf_load_ids_user_filters(&none, &n), 0);
  EXPECT_EQ(n, 0);
  clfwbpf_ids_filter in[3] = {filter(5, 0), filter(1000000002, 1), filter(1000000001, 0)};
  ASSERT_EQ(clfwbpf_save_ids_filters(in, 3, static_cast<int>(lock)), 0);
  EXPECT_TRUE(logged(CONFL_IDS_FILTER));
  expect_xml(container_doc(root / CLFWBPF_IDS_FILTERS_FILE));
  EXPECT_EQ(signals(), Sigs{});  // the filters' readers find them at their next rule load
  clfwbpf_ids_filter* back = nullptr;
  ASSERT_EQ(clfwbpf_load_ids_user_filters(&back, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(back[0].id, 1000000001u);
  EXPECT_EQ(back[1].id, 1000000002u);
  ASSERT_EQ(back[1].n_ops, 1);
  EXPECT_EQ(std::memcmp(back[1].ops[0].data, "abc", 3), 0);
  libera_ids_filters(&back, &n);
  // Saving leaves the input with the caller, and only the second filter was made with an
  // operation.
  rec_free(in[1].ops);
}

// The protection works in place and goes by the id. A built-in filter keeps its id and name, but
// its patterns are overwritten and it is flagged; a filter with an administrator's id is left
// untouched.
TEST(BpfFilters, BuiltInFiltersAreShownWithoutTheirPatterns) {
  clfwbpf_ids_filter f[2] = {filter(7, 2), filter(1000000001, 1)};
  clfwbpf_protect_ids_filters(f, 2);
  const std::string zs(64, 'Z');
  EXPECT_EQ(f[0].id, 7u);
  EXPECT_STREQ(f[0].name, "f7");
  EXPECT_EQ(f[0].flags, CLFWBPF_FLAG_PROTECTED);
  for (int i = 0; i < 2; ++i) {
    // All 64 bytes are compared, not just the three that were in use, so neither the pattern nor
    // its length can be read from what remains.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f[0].ops[i].data), 64), zs);
    // One sum checks three fields; before the call it was 3 + 10 + 2 = 15.
    EXPECT_EQ(f[0].ops[i].data_len + f[0].ops[i].depth + f[0].ops[i].offset, 0u);
  }
  EXPECT_EQ(f[1].flags, 0u);
  EXPECT_EQ(f[1].ops[0].data_len, 3u);
  EXPECT_EQ(std::memcmp(f[1].ops[0].data, "abc", 3), 0);
  rec_free(f[0].ops);
  rec_free(f[1].ops);

  clfwbpf_filter_op ops[2] = {};
  ops[0].data_len = ops[1].data_len = 4;
  ops[0].depth = 5;
  clfwbpf_filter app[2] = {};
  app[0].id = 3;
  app[0].ops = &ops[0];
  app[0].n_ops = 1;
  // The boundary itself: a filter whose id equals this constant already counts as the
  // administrator's and is not protected.
  app[1].id = CLFWBPF_USER_FILTER_ID;
  app[1].ops = &ops[1];
  app[1].n_ops = 1;
  clfwbpf_protect_filters(app, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ops[0].data), 64), zs);
  EXPECT_EQ(ops[0].data_len + ops[0].depth, 0u);
  EXPECT_EQ(app[0].flags, CLFWBPF_FLAG_PROTECTED);
  EXPECT_EQ(ops[1].data_len, 4u);
  EXPECT_EQ(app[1].flags, 0u);
}

TEST_F(BpfRules, GroupsAndClassificationsRoundTripAndReportAMissingFile) {
  clfwbpf_group* g = nullptr;
  int n = 0;
  EXPECT_EQ(clfwbpf_load_filters_groups(&g, &n), -1);
  EXPECT_EQ(clfwbpf_load_ids_filters_groups(&g, &n), -1);
  clfwbpf_ids_classification* c = nullptr;
  EXPECT_EQ(clfwbpf_load_ids_filters_classifications(&c, &n), -1);

  clfwbpf_group groups[2] = {{1, "web"}, {2, "mail"}};
  ASSERT_EQ(clfwbpf_save_filters_groups(groups, 2), 0);
  // Only the second group goes to the IDS file, so the two group files differ in count and
  // content, and a loader reading the wrong one would be noticed.
  ASSERT_EQ(clfwbpf_save_ids_filters_groups(groups + 1, 1), 0);
  clfwbpf_ids_classification classes[1] = {{9, "attempted-recon"}};
  ASSERT_EQ(clfwbpf_save_ids_filters_classifications(classes, 1), 0);
  for (const char* f : {CLFWBPF_GROUPS_FILE, CLFWBPF_IDS_GROUPS_FILE, CLFWBPF_IDS_CLASSES_FILE})
    expect_xml(container_doc(root / f));

  ASSERT_EQ(clfwbpf_load_filters_groups(&g, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(g[1].name, "mail");
  rec_free(g);
  ASSERT_EQ(clfwbpf_load_ids_filters_groups(&g, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(g[0].id, 2u);
  rec_free(g);
  ASSERT_EQ(clfwbpf_load_ids_filters_classifications(&c, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(c[0].name, "attempted-recon");
  rec_free(c);
  // These saves take no lock, and they neither log a change nor signal a daemon.
  EXPECT_FALSE(logged(CONFL_IDS_FILTER));
  EXPECT_EQ(signals(), Sigs{});
}

// ---- the IDS engine's rules

class EasyIds : public BpfRules {
 protected:
  // The two rule lines make 9 and 11 the only built-in filter ids, so any other id in a test, such
  // as 7, is unknown.
  void SetUp() override {
    BpfRules::SetUp();
    root.write("/etc/snort/rules/scan.rules",
               "alert tcp any any -> any 22 (msg:\"ssh\"; sid:9; classtype:attempted-recon;)\n"
               "alert tcp any any -> any 23 (msg:\"telnet\"; sid:11;)\n");
  }
};

// Three of the four rules are passed over, for being disabled, having no source or having no
// filters, so the list holds one entry. Its filters keep the order in which the rule named them,
// without the unknown 7. An unknown filter does not stop the work: the result is 1 instead of 0
// and the list is still returned.
TEST_F(EasyIds, RulesResolveToNetworksAndBuiltInFilters) {
  IdsRules r;
  r.add({"A"}, {"C"}, {9}, 0)  // disabled
      .add({}, {"C"})          // no sources
      .add({"A"}, {"C"}, {})   // no filters
      .add({"AB"}, {"D"}, {7, 9, 11});
  clfwbpf_easy_ids_rule* e = nullptr;
  ASSERT_EQ(clfwbpf_ids2easy_ids(&e, r.head), 1);  // 7 is no built-in filter
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->next, nullptr);
  // The rule's position in the list handed in, counted from 1 and including the rules passed over.
  EXPECT_EQ(e->n_rule, 4);
  EXPECT_EQ(e->n_refs, 1);
  EXPECT_EQ(e->accept, 1);
  EXPECT_EQ(e->block_timeout, 30);
  ASSERT_EQ(e->n_src, 2);
  EXPECT_EQ(e->src[0].ip, ip("10.0.0.1"));
  EXPECT_EQ(e->src[0].mask, kHost);
  EXPECT_EQ(e->src[1].ip, ip("10.1.0.0"));  // the network's address AND its mask
  EXPECT_EQ(e->src[1].mask, ip("255.255.0.0"));
  ASSERT_EQ(e->n_dst, 1);
  EXPECT_EQ(e->dst[0].ip, ip("10.3.0.1"));
  ASSERT_EQ(e->n_flt, 2);
  EXPECT_EQ(e->flt[0].id, 9u);
  // The name is the msg text as it stands in the rule line, quotes included.
  EXPECT_STREQ(e->flt[0].name, "\"ssh\"");
  EXPECT_EQ(e->flt[1].id, 11u);
  EXPECT_EQ(e->n_srv, 0);
  clfwbpf_free_easy_ids(&e);

  IdsRules only9;
  only9.add({"A"}, {"C"}, {9});
  ASSERT_EQ(clfwbpf_ids2easy_ids(&e, only9.head), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->n_flt, 1);
  clfwbpf_free_easy_ids(&e);
  ASSERT_EQ(clfwbpf_ids2easy_ids(&e, nullptr), 0);
  EXPECT_EQ(e, nullptr);
}

TEST_F(EasyIds, FailuresGiveTheirCodesAndNoList) {
  struct Case {
    const char* what;
    std::vector<const char*> src, dst;
    int code;
  };
  const Case cases[] = {
      {"unknown source", {"gone"}, {"C"}, -14},
      {"service source", {"www"}, {"C"}, -13},
      {"unknown destination", {"A"}, {"gone"}, -24},
      {"service destination", {"A"}, {"www"}, -23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdsRules r;
    // A rule that resolves goes first, so the failure comes when part of the list could already
    // exist; the caller must still get null and not that part.
    r.add({"A"}, {"C"}).add(c.src, c.dst);
    // A non-null marker that is never followed: it shows that the call sets the pointer itself
    // when it fails.
    clfwbpf_easy_ids_rule* e = reinterpret_cast<clfwbpf_easy_ids_rule*>(1);
    EXPECT_EQ(clfwbpf_ids2easy_ids(&e, r.head), c.code);
    EXPECT_EQ(e, nullptr);
  }
  // The addresses still resolve here, so the code is that of loading the built-in filters.
  std::filesystem::remove_all(root / CLFWBPF_SNORT_RULES_DIR);
  IdsRules r;
  r.add({"A"}, {"C"});
  clfwbpf_easy_ids_rule* e = nullptr;
  EXPECT_EQ(clfwbpf_ids2easy_ids(&e, r.head), -1201);
}

// ---- download status and the application-filter document

TEST_F(BpfRules, DownloadStatusIsSavedAndCommittedAsClusterState45) {
  clfwbpf_download_status st;
  // Filling the structure with a pattern first shows that a load without a file clears all of it
  // and does not merely return 0.
  std::memset(&st, 0x5A, sizeof st);
  ASSERT_EQ(clfwbpf_get_download_status(&st), 0);
  const clfwbpf_download_status zero{};
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);

  st.last_ids_update = 1700000000;
  st.last_failed_donwload = 1700000100;
  st.ids_update_ver = 12;
  std::snprintf(st.last_error_reason, sizeof st.last_error_reason, "%s", "timeout");
  const int s = confl_open_st(CONFL_ST_BPF_UPDATE_ST, -1);
  ASSERT_GE(s, 0);
  ASSERT_EQ(clfwbpf_set_download_status(&st, s), 0);
  std::vector<LedgerCommit> got;
  // The commit is received by another thread or process, so it is polled for, 1000 times at 10 ms,
  // or about ten seconds at most. The loop ends as soon as something has arrived.
  for (int i = 0; i < 1000 && (got = ledger.commits()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  confl_close_st_ex(s, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.st, CONFL_ST_BPF_UPDATE_ST);
  EXPECT_EQ(got[0].head.st_id, 0u);
  // The commit carries the structure byte for byte, so its layout is part of what is exchanged.
  ASSERT_EQ(got[0].data.size(), sizeof st);
  EXPECT_EQ(std::memcmp(got[0].data.data(), &st, sizeof st), 0);
  expect_xml(container_doc(root / CLFWBPF_STATUS_FILE));
  EXPECT_EQ(signals(), Sigs{});

  clfwbpf_download_status back;
  ASSERT_EQ(clfwbpf_get_download_status(&back), 0);
  EXPECT_EQ(back.last_ids_update, 1700000000);
  EXPECT_EQ(back.last_failed_donwload, 1700000100);
  EXPECT_EQ(back.ids_update_ver, 12);
  EXPECT_STREQ(back.last_error_reason, "timeout");

  // Without a socket nothing is committed.
  ledger.clear_commits();
  ASSERT_EQ(clfwbpf_set_download_status(&st, -1), 0);
  // An absence can only be seen by waiting, so a commit sent by mistake gets 100 ms to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ledger.commits().empty());
}

TEST_F(BpfRules, TheApplicationFilterDocumentIsKeptAsReceived) {
  // The marker values show that a missing document is success with a null buffer and length 0,
  // both set by the call.
  char* buf = reinterpret_cast<char*>(1);
  int len = -1;
  ASSERT_EQ(fw_read_app_filter(&buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);
  const std::string doc = "<a>12</a>\n";
  ASSERT_EQ(doc.size(), 10u);
  ASSERT_EQ(fw_write_app_filter(doc.data(), 10, static_cast<int>(lock)), 0);
  EXPECT_TRUE(logged(CONFL_APP_FILTER_CONF));
  struct stat st;
  ASSERT_EQ(stat((root / CLFWBPF_APP_FILTER_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(fw_read_app_filter(&buf, &len), 0);
  // The length read back counts the closing NUL: ten bytes were written and eleven are reported.
  ASSERT_EQ(len, 11);
  EXPECT_EQ(std::string(buf, 10), doc);
  EXPECT_EQ(buf[10], '\0');
  // This buffer is released with free, not with rec_free like the loaded arrays above.
  std::free(buf);
}

}  // namespace
