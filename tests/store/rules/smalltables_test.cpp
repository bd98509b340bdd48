// The small configuration tables: files checked with the programs that read
// them where there is one, kernel loads read back from the kernel stand-in,
// signals seen by recording daemons.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rulefixtures.h"
#include "support/daemon_recorder.h"
#include "store/rules/clfwcrypt.h"
#include "store/rules/clfwids.h"
#include "store/rules/clfwpipe.h"
#include "store/rules/clfwpseudo.h"
#include "store/rules/clfwstat.h"
#include "store/rules/clfwsynflood.h"

namespace {

using namespace rulefix;

class Tables : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Savers that run before anything else has been written need the directory to exist on the
    // fresh root.
    std::filesystem::create_directories(root / "/vekmar/config/firewall");
  }
  static int mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

// ---- security associations

crypt_expand sa(vku32 src, vku8 direction) {
  // The source value also serves as the spi, so ip_src alone identifies a record when it is read
  // back. Direction 1 ends up in table 6 and direction 0 in table 7. The key length of 4 is what
  // the equality cases below rely on.
  crypt_expand e{};
  e.ip_src = src;
  e.mask_src = 0xFFFFFFFF;
  e.direction = direction;
  e.key_config = 0;
  e.crypt = 1;
  e.keys.des.spi = src;
  e.keys.des.a_key_len = 4;
  return e;
}

// The file is a bare array of structs with no header; extra adds stray bytes that do not make a
// whole record.
void write_sa_file(const TestRoot& root, const std::vector<crypt_expand>& v, size_t extra = 0) {
  std::string s(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(crypt_expand));
  root.write(kCryptExFile, s + std::string(extra, 'x'));
}

std::vector<vku32> sources_of(const std::vector<KernelEntry>& t) {
  std::vector<vku32> v;
  for (const KernelEntry& e : t) v.push_back(e.as<crypt_expand>().ip_src);
  return v;
}

// The loading flag's values as sent, in order.
std::vector<int> loading_flags(const KernelStandIn& k) {
  std::vector<int> v;
  for (const auto& s : k.requests_of(FW_IOC_PARAMETRO)) {
    // The value is read as 16 bits only for the loading parameter, since other parameters travel
    // in the same kind of request.
    fwcarga_par p;
    std::memcpy(&p, s.rq.record.data(), sizeof p);
    if (p.parametro == kCryptLoadingParam) v.push_back(p.valor.par_u_16);
  }
  return v;
}

TEST_F(Tables, SecurityAssociationsReplaced) {
  DaemonRecorder samgrd("fwsamgrd");
  write_sa_file(root, {sa(1, 1), sa(2, 0)}, 2);  // 170 bytes: two records
  EXPECT_EQ(fw_envia_crypt_expand_ex(1, nullptr, 0), 0);
  EXPECT_EQ(sources_of(kernel.table(6)), std::vector<vku32>{1});
  EXPECT_EQ(sources_of(kernel.table(7)), std::vector<vku32>{2});
  // The flag is raised before the tables are replaced and lowered once they are in place.
  EXPECT_EQ(loading_flags(kernel), (std::vector<int>{1, 0}));
  EXPECT_EQ(samgrd.take(), std::set<int>{SIGHUP});

  // With the second flush failing the call returns 1 and the daemon is not signalled, yet the flag
  // must still go down. The list below has four values because the requests of the first call were
  // not cleared.
  kernel.fail(FW_IOC_FLUSH, 7, EIO);
  EXPECT_EQ(fw_envia_crypt_expand_ex(1, nullptr, 0), 1);
  EXPECT_EQ(loading_flags(kernel), (std::vector<int>{1, 0, 1, 0}));  // cleared again
  EXPECT_TRUE(samgrd.take().empty());

  std::remove((root / kCryptExFile).c_str());
  // Clearing first makes the next check meaningful: without a file the call fails before it sends
  // the kernel anything, the loading flag included.
  kernel.clear_requests();
  EXPECT_EQ(fw_envia_crypt_expand_ex(1, nullptr, 0), 1);
  EXPECT_TRUE(kernel.requests().empty());
}

TEST_F(Tables, SecurityAssociationsIncremental) {
  const crypt_expand s1 = sa(1, 1), s2 = sa(2, 1), s3 = sa(3, 1);
  write_sa_file(root, {s1, s2});
  ASSERT_EQ(fw_envia_crypt_expand_ex(1, nullptr, 0), 0);
  // Drops the requests of the full load, so that only the difference is counted below.
  kernel.clear_requests();
  write_sa_file(root, {s2, s3});
  // Going from {1, 2} to {2, 3} should remove 1, add 3 and leave 2 loaded throughout, with no
  // flush.
  const crypt_expand prev[] = {s1, s2};
  ASSERT_EQ(fw_envia_crypt_expand_ex(0, prev, 2), 0);
  auto removes = kernel.requests_of(FW_IOC_REMOVE), includes = kernel.requests_of(FW_IOC_INCLUI);
  ASSERT_EQ(removes.size(), 1u);
  ASSERT_EQ(includes.size(), 1u);
  tipo_cab_carga rm;
  std::memcpy(&rm, removes[0].rq.record.data(), sizeof rm);
  EXPECT_EQ(rm.tabela, 6);
  // operador is the position in the table: 1 was at position 0. Once it is gone 2 moves to 0, so 3
  // is added at position 1.
  EXPECT_EQ(rm.operador, 0u);
  fwcarga_inc inc;
  std::memcpy(&inc, includes[0].rq.record.data(), sizeof inc);
  EXPECT_EQ(inc.tabela, 6);
  EXPECT_EQ(inc.operador, 1u);
  EXPECT_EQ(inc.data.ex.ip_src, 3u);
  EXPECT_EQ(sources_of(kernel.table(6)), (std::vector<vku32>{2, 3}));
  EXPECT_TRUE(kernel.requests_of(FW_IOC_FLUSH).empty());
}

TEST_F(Tables, SecurityAssociationEquality) {
  // Returns the base record with one change applied, so each case differs from base in just the
  // field it names.
  auto with = [](auto change) {
    crypt_expand e = sa(9, 1);
    change(&e);
    return e;
  };
  const crypt_expand base = sa(9, 1);
  // With a key length of 4, a_key[3] is the last byte compared and a_key[4] is ignored. The huge
  // length, the other cipher and the other key_config values already differ from base in that
  // field itself.
  struct Case {
    const char* what;
    crypt_expand other;
    bool equal;
  } cases[] = {
      {"same", base, true},
      {"mask_dst", with([](crypt_expand* e) { e->mask_dst = 1; }), false},
      {"user_auth", with([](crypt_expand* e) { e->user_auth = 1; }), false},
      {"des key", with([](crypt_expand* e) { e->keys.des.key[7] = 1; }), false},
      {"auth key within its length", with([](crypt_expand* e) { e->keys.des.a_key[3] = 1; }), false},
      {"auth key past its length", with([](crypt_expand* e) { e->keys.des.a_key[4] = 1; }), true},
      {"huge key length", with([](crypt_expand* e) { e->keys.des.a_key_len = 60000; }), false},
      {"unknown cipher", with([](crypt_expand* e) { e->crypt = 9; }), false},
      {"skip secret", with([](crypt_expand* e) { e->key_config = 1; }), false},
      {"other key_config ignores keys", with([](crypt_expand* e) { e->key_config = 5; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fw_compare_crypt_expand(&base, &c.other) == 0, c.equal) << c.what;
  crypt_expand a = with([](crypt_expand*e) { e->keys.des.a_key_len = 60000; }), b = a;
  b.keys.des.a_key[19] = 7;  // bounded to the field: still compared, no overread
  EXPECT_NE(fw_compare_crypt_expand(&a, &b), 0);
  // When both sides have key_config 5, neither the cipher nor the keys are compared, so records
  // differing in both are equal.
  crypt_expand x = with([](crypt_expand*e) { e->key_config = 5; }), y = x;
  y.crypt = 2;
  y.keys.des.key[0] = 1;
  EXPECT_EQ(fw_compare_crypt_expand(&x, &y), 0);
  // With key_config 1 on both sides the cipher does count, unlike the case above.
  crypt_expand s = with([](crypt_expand*e) { e->key_config = 1; }), t = s;
  t.crypt = 2;
  EXPECT_NE(fw_compare_crypt_expand(&s, &t), 0);
}

// ---- SYN flood

TEST_F(Tables, SynFloodListSavedAndLoaded) {
  // The list stores a group by its member names, so the addresses come from this table and it has
  // to exist before the save.
  save_table({host("h1", "192.0.2.1"), host("h2", "192.0.2.2"), host("h3", "192.0.2.3")});
  std::vector<Entity> list = {group("trio", {"h1", "h2", "gone", "h3"}), network("n", "10.1.2.3", "255.255.0.0"),
                              host6("v6", "2001:db8::1")};
  ASSERT_EQ(fw_grava_syn_flood(list.data(), static_cast<int>(list.size()), 0, 0), 0);
  EXPECT_EQ(mode_of(root / kSynFloodFile), 0600);
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / kSynFloodFile}), 0);
  auto t = kernel.table(8);
  // Three hosts from trio and one network. "gone" is not in the entity table and is passed over,
  // and the IPv6 host is not loaded, though the file keeps all three list entries.
  ASSERT_EQ(t.size(), 4u);
  const vku32 want_ip[] = {inet_addr("192.0.2.1"), inet_addr("192.0.2.2"), inet_addr("192.0.2.3"),
                           inet_addr("10.1.0.0")};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(t[i].as<syn_addr>().ip_destino, want_ip[i]) << i;
    EXPECT_EQ(t[i].as<syn_addr>().mask_destino, i < 3 ? 0xFFFFFFFFu : inet_addr("255.255.0.0"));
  }
  Entity* back = nullptr;
  int n = 0;
  ASSERT_EQ(fw_carrega_syn_flood(&back, &n), 0);
  EXPECT_EQ(n, 3);
  fw_destroy_ents(back, n);
  // h2 is found only through its group, while n and trio are named in the list itself.
  for (auto [name, used] : std::vector<std::pair<const char*, int>>{{"h2", 1}, {"n", 1}, {"trio", 1}, {"x", 0}}) {
    Entity e = typed(name, ENT_HOST);
    EXPECT_EQ(fw_check_syn_flood_ents(&e), used) << name;
  }
  // The saver leaves the entities with the caller, unlike save_table, so their parts are released
  // here.
  for (Entity& e : list) libera_entity_parts(&e);

  std::remove((root / kSynFloodFile).c_str());
  // This reader reports a missing file as 1 but takes an empty one as a list of no entities.
  EXPECT_EQ(fw_carrega_syn_flood(&back, &n), 1);
  root.write(kSynFloodFile, "");
  EXPECT_EQ(fw_carrega_syn_flood(&back, &n), 0);
  EXPECT_EQ(n, 0);
}

// ---- pseudo-groups

fw_x509_group_ca pseudo(const char* nome, vku16 id, const char* company, const char* country = "") {
  // Fields not given stay empty, and an empty field in a group matches any user, as the matching
  // test shows.
  fw_x509_group_ca g{};
  std::snprintf(g.nome, sizeof g.nome, "%s", nome);
  g.group.id = id;
  std::snprintf(g.group.company, sizeof g.group.company, "%s", company);
  std::snprintf(g.group.country, sizeof g.group.country, "%s", country);
  return g;
}

std::vector<std::string> names_in(const char* buf) {
  std::vector<std::string> v;
  // The names lie one after the other, each with its NUL, and an empty name ends the list. The
  // loop depends on that last NUL being there.
  for (const char* p = buf; *p != '\0'; p += std::strlen(p) + 1) v.emplace_back(p);
  return v;
}

TEST_F(Tables, PseudoGroupMatching) {
  // A group matches when its id is equal and each text it sets equals the user's regardless of
  // case. "other" fails on the company and "ca2" on the id, while "all-of-ca1" sets nothing but
  // the id.
  const fw_x509_group_ca groups[] = {pseudo("acme", 1, "Acme"), pseudo("other", 1, "Other"), pseudo("ca2", 2, ""),
                                     pseudo("all-of-ca1", 1, ""), pseudo("acme-br", 1, "acme", "BR")};
  fw_x509_group user{};
  user.id = 1;
  std::strcpy(user.company, "ACME");
  std::strcpy(user.country, "br");
  struct Case {
    // A name needs its length, its NUL and one more byte to close the list. "acme" thus takes 6
    // bytes, fits sizes 6 and 7 and is left out at 5; size 1 has room for the closing NUL only.
    size_t size;
    std::vector<std::string> want;
  } cases[] = {{256, {"acme", "all-of-ca1", "acme-br"}}, {7, {"acme"}}, {6, {"acme"}}, {5, {}}, {1, {}}};
  for (const Case& c : cases) {
    char buf[256];
    // Filled with a visible letter, so that a missing terminator would show up in the names read
    // back.
    std::memset(buf, 'z', sizeof buf);
    // The result is 0 even when names were left out, so the return value does not tell the caller
    // that the list is short.
    EXPECT_EQ(fw_get_pseudo_grupos(groups, 5, &user, buf, c.size), 0);
    EXPECT_EQ(names_in(buf), c.want) << c.size;
  }
  std::strcpy(user.country, "PT");
  char buf[64];
  fw_get_pseudo_grupos(groups, 5, &user, buf, sizeof buf);
  EXPECT_EQ(names_in(buf), (std::vector<std::string>{"acme", "all-of-ca1"}));
}

TEST_F(Tables, PseudoGroupFile) {
  DaemonRecorder personad("fwpersonad"), tokend("fwtokend"), tlsproxd("fwtlsproxd");
  const fw_x509_group_ca groups[] = {pseudo("a", 1, "Acme"), pseudo("b", 2, "Beta")};
  ASSERT_EQ(fw_grava_pseudo_groups(groups, 2, 0), 0);
  EXPECT_EQ(mode_of(root / kPseudoGroupFile), 0640);
  // The file is the array alone, without a header, so the record count follows from its size.
  EXPECT_EQ(std::filesystem::file_size(root / kPseudoGroupFile), 2 * sizeof(fw_x509_group_ca));
  for (DaemonRecorder* d : {&personad, &tokend, &tlsproxd}) EXPECT_EQ(d->take(), std::set<int>{SIGUSR2});
  fw_x509_group_ca one;
  // The lookup returns 1 for a match and 0 for an unknown id; -1, seen at the end of this test,
  // means the file could not be read.
  EXPECT_EQ(fw_carrega_pseudo_groups_by_id(&one, 2), 1);
  EXPECT_STREQ(one.nome, "b");
  EXPECT_EQ(fw_carrega_pseudo_groups_by_id(&one, 3), 0);

  // Texts that fill their fields are read terminated, and a partial record
  // at the end is left out.
  fw_x509_group_ca full;
  // No text in this record has a NUL, so the reader must put one in the last byte of each field.
  // The four-byte country therefore comes back with length 3.
  std::memset(&full, 'A', sizeof full);
  std::string bytes(reinterpret_cast<const char*>(&full), sizeof full);
  root.write(kPseudoGroupFile, bytes + "tail");
  fw_x509_group_ca* g = nullptr;
  int n = 0;
  ASSERT_EQ(fw_carrega_pseudo_groups(&g, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::strlen(g[0].nome), sizeof g[0].nome - 1);
  EXPECT_EQ(std::strlen(g[0].group.country), 3u);
  std::free(g);

  std::remove((root / kPseudoGroupFile).c_str());
  EXPECT_EQ(fw_carrega_pseudo_groups(&g, &n), 0);
  EXPECT_EQ(n, 0);
  // A directory in the file's place makes both reading and saving fail, whereas a missing file
  // counted as no groups.
  std::filesystem::create_directories(root / kPseudoGroupFile);
  EXPECT_EQ(fw_carrega_pseudo_groups(&g, &n), 1);
  EXPECT_EQ(fw_carrega_pseudo_groups_by_id(&one, 1), -1);
  EXPECT_EQ(fw_grava_pseudo_groups(groups, 2, 0), 1);
}

// ---- IDS parameters

TEST_F(Tables, IdsParameters) {
  DaemonRecorder sentryd("fwsentryd");
  ids_reg r;
  // A nonzero fill proves that the default really is written over the caller's record.
  std::memset(&r, 0x55, sizeof r);
  ASSERT_EQ(fw_recebe_par_ids(&r), 0);  // missing: the zeroed default, and its file
  EXPECT_EQ(r.ids_enabled, 0);
  EXPECT_EQ(mode_of(root / kIdsParamFile), 0600);
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / kIdsParamFile}), 0);

  r.ids_enabled = 1;
  r.ids_ent = host("agent", "192.0.2.9");
  // host() sets ENT_HOST, so the type has to be changed after the entity is built.
  r.ids_ent.type = ENT_AGENT_9;
  ASSERT_EQ(fw_grava_par_ids(&r, 0), 0);
  EXPECT_EQ(sentryd.take(), std::set<int>{SIGHUP});
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / kIdsParamFile}), 0);
  ids_reg back{};
  ASSERT_EQ(fw_recebe_par_ids(&back), 0);
  EXPECT_EQ(back.ids_enabled, 1);
  EXPECT_STREQ(back.ids_ent.name, "agent");

  // A save that cannot be made keeps the stored parameters.
  const std::string before = root.read(kIdsParamFile);
  // A non-empty directory under the temporary name cannot be overwritten or removed, so the save
  // must fail before it reaches the stored file.
  std::filesystem::create_directories(root / (std::string(kIdsParamTemp) + "/x"));
  r.ids_enabled = 0;
  EXPECT_EQ(fw_grava_par_ids(&r, 0), 1);
  EXPECT_EQ(root.read(kIdsParamFile), before);

  // Something unreadable is not treated like a missing file: the call returns 1 and puts no
  // default in its place.
  std::filesystem::remove(root / kIdsParamFile);
  std::filesystem::create_directories(root / kIdsParamFile);
  EXPECT_EQ(fw_recebe_par_ids(&back), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root / kIdsParamFile));
}

// ---- pipes

TEST_F(Tables, PipeQueueSizes) {
  // Unit 0 is in units of 1024 bytes with a cap of 180000: 10 gives 10240, and 200 would give
  // 204800. Unit 1 is a plain count capped at 350. A size of zero or less picks a count from
  // banda, between 50 and 1000 in these cases. With 1 << 40 the product is 2^50, whose low 32 bits
  // are zero, so the cap must come before the value is narrowed.
  struct Case {
    vki64 queue_size;
    char unit;
    vki64 banda;
    vku32 qsize;
    bool bytes;
  } cases[] = {{10, 0, 100, 10240, true},        {200, 0, 100, 180000, true},  {400, 1, 100, 350, false},
               {20, 1, 100, 20, false},          {0, 0, 100000, 350, false},   {0, 0, 52223, 50, false},
               {0, 0, 820224, 500, false},       {0, 0, 1537024, 1000, false}, {-5, 0, 1000, 50, false},
               {1LL << 40, 0, 100, 180000, true}};
  for (const Case& c : cases) {
    Entity e = pipe_ent("p", 4);
    e.u.pipe.queue_size = c.queue_size;
    e.u.pipe.queue_unit = c.unit;
    e.u.pipe.banda = c.banda;
    e.u.pipe.banda_volta = 3;
    e.u.pipe.diffserv_dscp[6] = 46;
    // Each case must find just its own include in the check below.
    kernel.clear_requests();
    ASSERT_EQ(fw_envia_pipe_ent(&e), 0);
    auto seen = kernel.requests_of(FW_IOC_INCLUI, 30);
    ASSERT_EQ(seen.size(), 1u);
    fwdn_pipe p;
    // The pipe record lies inside the request itself, behind its header, so it is read from the
    // data offset and not through refs.
    std::memcpy(&p, seen[0].rq.record.data() + offsetof(fwcarga_inc, data), sizeof p);
    EXPECT_EQ(p.fs.qsize, c.qsize) << c.queue_size << "/" << c.banda;
    // Flag 8 tells the kernel side whether qsize is in bytes, so it has to agree with the way
    // qsize was computed.
    EXPECT_EQ((p.fs.flags_fs & 8) != 0, c.bytes) << c.queue_size;
    EXPECT_EQ(p.pipe_nr, 4u);
    EXPECT_EQ(p.bandwidth, static_cast<vku64>(c.banda) * 1024);
    EXPECT_EQ(p.rev_bandwidth, 3072u);
    EXPECT_EQ(p.diffserv_dscp[6], 46);
  }
  kernel.fail(FW_IOC_INCLUI, 30, EIO);
  Entity e = pipe_ent("p", 4);
  EXPECT_EQ(fw_envia_pipe_ent(&e), 1);
}

// ---- statistics

Stat stat_def(const char* name, vku32 num, std::vector<const char*> counters, vki32 interval = 60) {
  Stat s{};
  std::snprintf(s.name, sizeof s.name, "%s", name);
  s.num = num;
  s.interval = interval;
  s.n_counters = static_cast<vku16>(counters.size());
  for (size_t i = 0; i < counters.size(); i++) std::snprintf(s.counters[i], STAT_COUNTER_SIZE, "%s", counters[i]);
  // Bit 0 starts set, so a test can see the saver clear it.
  s.flags = 1;
  return s;
}

TEST_F(Tables, StatisticsSavedWithTheirCountersChecked) {
  DaemonRecorder eventd("fweventd");
  // The saver checks counters against this table; "deleted" is left out on purpose so that the
  // second statistic refers to a counter that does not exist.
  save_table({typed("c1", ENT_COUNTER), typed("c2", ENT_COUNTER)});
  const Stat defs[] = {stat_def("ok", 1, {"c1", "c2"}), stat_def("lost", 2, {"c1", "deleted"}, 0)};
  ASSERT_EQ(fw_grava_stat(defs, 2, 9, 0), 0);
  EXPECT_EQ(eventd.take(), std::set<int>{SIGUSR1});
  EXPECT_EQ(mode_of(root / kStatFile), 0640);
  // Four bytes come before the records.
  EXPECT_EQ(std::filesystem::file_size(root / kStatFile), 4 + 2 * sizeof(Stat));
  EXPECT_EQ(defs[1].flags, 1);  // the caller's records stay as they were
  Stat* s = nullptr;
  int n = 0;
  vku32 last = 0;
  ASSERT_EQ(fw_recebe_stat(&s, &n, &last), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(last, 9u);
  EXPECT_EQ(s[0].flags & 1, 1);
  // The lost counter clears bit 0 in the stored copy, but the record itself is kept. An interval
  // of 0 is stored as 1.
  EXPECT_EQ(s[1].flags & 1, 0);
  EXPECT_EQ(s[1].interval, 1);
  std::free(s);
  // A name counts as used because a statistic lists it, even if no such counter exists. "ok" is
  // the name of a statistic, not of a counter, and so is not found.
  for (auto [name, used] : std::vector<std::pair<const char*, int>>{{"c2", 1}, {"deleted", 1}, {"ok", 0}}) {
    Entity e = typed(name, ENT_COUNTER);
    EXPECT_EQ(fw_check_stat_ents(&e), used) << name;
  }

  const std::string good = root.read(kStatFile);
  // The size must fit exactly: one byte too many, or fewer than the four leading bytes, is refused
  // and the outputs are cleared. The security association and pseudo-group readers drop a partial
  // record instead.
  for (const std::string& bad : {good + "x", good.substr(0, 3)}) {
    root.write(kStatFile, bad);
    EXPECT_EQ(fw_recebe_stat(&s, &n, &last), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(n, 0);
  }
  // A missing file is no error: no records, and the last number goes back to 0.
  std::remove((root / kStatFile).c_str());
  EXPECT_EQ(fw_recebe_stat(&s, &n, &last), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(last, 0u);
}

}  // namespace
