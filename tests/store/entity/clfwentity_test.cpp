// The entity table in a fresh root: the files written as the writer writes
// them (gzip container, entities document), read back through the cache;
// copies checked by packing them; pattern and name-list files on disk.
#include "store/entity/clfwentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "entity_fixture.h"
#include "records/core/entity_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

using namespace entity_fixture;

// host() fills u.net and this changes the type and mask of the same record, so a network differs
// from a host entity in those two fields and keeps the address host() wrote.
Entity network(const char* name, const char* ip, const char* mask) {
  Entity e = host(name, ip);
  e.type = ENT_NETWORK;
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "%s", mask);
  return e;
}

// The qualified name is needed: inside this namespace an unqualified pack finds this overload and
// stops, in spite of the using directive above.
std::string pack(const std::vector<Entity>& ents) {
  return entity_fixture::pack(ents.data(), static_cast<int>(ents.size()));
}

// Saves the table as the writer does, then releases what its entities own.
void save_table(std::vector<Entity> ents) {
  // The document is made before the release because packing reads the parts. The vector is a
  // shallow copy of the caller's, so any part pointer the caller still holds is dead after this
  // call.
  std::string doc = pack(ents);
  for (Entity& e : ents) libera_entity_parts(&e);
  std::filesystem::create_directories(vk_root_path("/vekmar/config/firewall"));
  // An ASSERT in a helper returns from the helper alone. The test goes on after a failed save,
  // with the failure recorded.
  ASSERT_EQ(
      save_gz_file(vk_root_path(kEntityFile).c_str(), vk_root_path("/vekmar/config/firewall/entidades.tmp").c_str(),
                   0640, doc.data(), static_cast<int>(doc.size())),
      0);
}

// GoogleTest builds a new fixture object for each test, so each test starts with a TestRoot of its
// own.
class Entities : public ::testing::Test {
 protected:
  TestRoot root;
};

// Missing files are not an error: the read succeeds with a null table and a count of 0.
TEST_F(Entities, NoFilesGiveAnEmptyTable) {
  Table t;
  EXPECT_EQ(t.read(), 0);
  EXPECT_EQ(t.t, nullptr);
  EXPECT_EQ(t.n, 0);
}

// Sorting puts db first, so index 0 is the same entity in both tables. Overwriting its address in
// one copy must not show in the next read, which would happen if the reader handed out its cached
// records.
TEST_F(Entities, ReadsAreSortedIndependentCopies) {
  save_table({host("web", "192.0.2.10"), network("lan", "10.0.0.0", "255.0.0.0"), host("db", "192.0.2.20")});
  Table a, b;
  ASSERT_EQ(a.read(), 0);
  EXPECT_EQ(a.names(), (std::vector<std::string>{"db", "lan", "web"}));
  std::strcpy(a.t[0].u.net.ip, "spoiled");
  ASSERT_EQ(b.read(), 0);
  EXPECT_STREQ(b.t[0].u.net.ip, "192.0.2.20");
}

// The internal file holds the bare document, without the gzip container of the entity file. The
// name "middle" sorts between the two saved ones, so appending the internal entity at the end
// would break the order that the search by halving relies on.
TEST_F(Entities, InternalEntitiesAreMergedInOrder) {
  save_table({host("alpha", "192.0.2.1"), host("zulu", "192.0.2.2")});
  Entity pat = typed("middle", ENT_SEARCH_PATTERNS);
  pat.flags = ENT_FLAG_INTERNAL;
  root.write(kInternalEntityFile, pack({pat}));
  Table t;
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"alpha", "middle", "zulu"}));
  EXPECT_NE(fw_procura_entity_bin(t.t, t.n, "middle"), nullptr);
}

// The container without gzip, as the reader also takes it: two tables of
// names of one length give files of one size.
std::string raw_table(std::vector<Entity> ents) {
  // The length put in front counts the document alone, not its own four bytes, and is in the
  // machine's byte order.
  std::string doc = pack(ents);
  vki32 len = static_cast<vki32>(doc.size());
  return std::string(reinterpret_cast<const char*>(&len), 4) + doc;
}

// Rewrites the file in place (same inode) and sets its times.
void rewrite(const std::string& path, const std::string& bytes, const timespec times[2]) {
  // Without O_CREAT the file must exist already. Truncating it instead of replacing it keeps the
  // inode, so the times are the one thing left to tell two versions of equal size apart.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The times are set last, as the write before it sets the modification time itself.
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

// The cache notices every change of either file, two saves within one
// second included, and only a change.
TEST_F(Entities, CacheFollowsBothFilesToTheNanosecond) {
  // This first file exists so that rewrite() has something to open and the test has a real pair of
  // times to start from. From there on just the nanoseconds of the modification time are varied,
  // 100 and then 200.
  root.write(kEntityFile, raw_table({host("a1", "192.0.2.1")}));
  const std::string file = vk_root_path(kEntityFile);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = 100;
  rewrite(file, raw_table({host("a1", "192.0.2.1")}), times);
  Table t;
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a1"}));

  // Same inode, same size, same second: only the nanoseconds differ.
  times[1].tv_nsec = 200;
  rewrite(file, raw_table({host("b1", "192.0.2.1")}), times);
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"b1"}));

  // Content changed behind an unchanged identity is not looked at: cached.
  rewrite(file, raw_table({host("c1", "192.0.2.1")}), times);
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"b1"}));

  // Touching the internal file alone reloads.
  root.write(kInternalEntityFile, pack({typed("i1", ENT_SEARCH_PATTERNS)}));
  // The reload reads both files again, so c1, which the read before did not notice, now appears
  // beside i1. That also shows the earlier b1 came from the cache.
  ASSERT_EQ(t.read(), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"c1", "i1"}));
}

// Readers on several threads while the table is replaced: each gets one
// whole table, never a mix or a table being released.
TEST_F(Entities, ConcurrentReadersGetWholeTables) {
  // Both names of a table begin with the same three characters, such as "v0-", so a table mixed
  // from two saves shows as a pair whose first three characters differ.
  save_table({host("v0-a", "192.0.2.1"), host("v0-b", "192.0.2.2")});
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&bad] {
      for (int i = 0; i < 200; i++) {
        Table t;
        // The order of the tests matters: the two records are looked at once the read has
        // succeeded and the count is known to be 2.
        if (t.read() != 0 || t.n != 2 || std::strncmp(t.t[0].name, t.t[1].name, 3) != 0) bad++;
      }
    });
  // The version is taken modulo 10 to keep it one digit, or the three compared characters would
  // not reach the dash: 12 gives v2-a and v2-b. Neighbouring saves still differ.
  for (int v = 1; v < 30; v++) {
    std::string a = "v" + std::to_string(v % 10) + "-a", b = "v" + std::to_string(v % 10) + "-b";
    save_table({host(a.c_str(), "192.0.2.1"), host(b.c_str(), "192.0.2.2")});
  }
  // The threads hold a reference to bad, so they must end before it is read and before it goes out
  // of scope.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Table::read() reports each failure as 1, while fw_recebe_entity_ex gives the code of the step
// that failed. The expected codes are for that second call.
TEST_F(Entities, FailedLoadsLeaveNothingCachedAndRecover) {
  // The byte strings carry explicit sizes because they contain zeros. In the first the length
  // prefix 0x10 matches the 16 bytes that follow, so the container is accepted and the document
  // fails: -3. The second is a ten-byte gzip header with one byte of data, so unpacking fails: -1.
  struct Case {
    const char* what;
    std::string ents, internal;
    int ex;
  } cases[] = {
      {"entity file not gzip nor a document", std::string("\x10\0\0\0garbage garbage!", 20), "", -3},
      {"entity file cut", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab", 11), "", -1},
      {"internal file not a document", "", "<Entities><n_entity>", -4},
  };
  for (const Case& c : cases) {
    save_table({host("ok", "192.0.2.1")});
    Table t;
    // A good read comes first so that a table is cached when the file goes bad. The failing read
    // must then not fall back on it.
    ASSERT_EQ(t.read(), 0) << c.what;
    if (!c.ents.empty()) root.write(kEntityFile, c.ents);
    if (!c.internal.empty()) root.write(kInternalEntityFile, c.internal);
    EXPECT_EQ(t.read(), 1) << c.what;
    EXPECT_EQ(t.t, nullptr) << c.what;
    Entity* raw = nullptr;
    int n = 0;
    EXPECT_EQ(fw_recebe_entity_ex(&raw, &n), c.ex) << c.what;
    EXPECT_EQ(raw, nullptr) << c.what;
    // The internal file has to go before the next good read, as it would fail that one too. In the
    // rounds that wrote none, remove() finds nothing and returns false.
    std::filesystem::remove(vk_root_path(kInternalEntityFile));
    save_table({host("again", "192.0.2.1")});
    ASSERT_EQ(t.read(), 0) << c.what;
    EXPECT_EQ(t.names(), (std::vector<std::string>{"again"})) << c.what;
  }
}

// ---- cluster members as hosts

vku8* mapped(vku8 (*slot)[16], const char* v4) {
  std::memset(*slot, 0, 16);
  (*slot)[10] = (*slot)[11] = 0xFF;
  inet_pton(AF_INET, v4, *slot + 12);
  return *slot;
}

// One member with six addresses meets a table of three entities. Addresses that an entity already
// covers add nothing, and the others each get a host entity named FW_CL_, the address, a dash and
// a number that makes the name free.
TEST_F(Entities, ClusterMembersWithoutAHostEntityGetOne) {
  vku8 ips[6][16];
  mapped(&ips[0], "10.0.0.2");  // no entity: FW_CL_10.0.0.2-1, as -0 is taken
  mapped(&ips[1], "10.0.0.3");  // has a host entity
  inet_pton(AF_INET6, "2001:db8::1", ips[2]);
  inet_pton(AF_INET6, "2001:db8:1234:5678:9abc:def0:1234:5678", ips[3]);
  inet_pton(AF_INET6, "2001:db8:1234:5678:9abc:def0:1234:5679", ips[4]);
  inet_pton(AF_INET6, "2001:db8::7", ips[5]);  // has an IPv6 host entity
  fwpulse_ip_list node{};
  node.ips = ips;
  node.n_ips = 6;
  fwpulse_info member{};
  member.ip_list = &node;

  std::vector<Entity> start = {host("FW_CL_10.0.0.2-0", "10.9.9.9"), host("gw", "10.0.0.3"),
                               typed("v6", ENT_IPV6_HOST)};
  // The same address as 2001:db8::7 in another spelling. It has to be matched as an address, since
  // comparing the texts would add a second entity for it.
  std::strcpy(start[2].u.net_ipv6.ipv6, "2001:DB8:0::7");
  // The table lies in heap memory because the call takes the address of both pointer and count and
  // makes the table larger. The copy of the records is shallow, which is enough here as hosts own
  // no parts.
  auto* t = static_cast<Entity*>(std::malloc(start.size() * sizeof(Entity)));
  std::memcpy(t, start.data(), start.size() * sizeof(Entity));
  int n = static_cast<int>(start.size());
  ASSERT_EQ(adjust_fw_entities_with(&t, &n, &member, 1), 0);

  // The comparison is strict and the new names must be in their places, since the lookups that
  // follow search by halving.
  EXPECT_TRUE(std::is_sorted(t, t + n, [](const Entity& a, const Entity& b) { return comparaEnts(&a, &b) < 0; }));
  const Entity* v4 = fw_procura_entity_bin(t, n, "FW_CL_10.0.0.2-1");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->type, ENT_HOST);
  EXPECT_EQ(v4->flags, 1);
  EXPECT_STREQ(v4->u.net.ip, "10.0.0.2");
  EXPECT_STREQ(v4->u.net.mask, "255.255.255.255");
  const Entity* v6 = fw_procura_entity_bin(t, n, "FW_CL_2001:db8::1-0");
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->type, ENT_IPV6_HOST);
  EXPECT_STREQ(v6->u.net_ipv6.ipv6, "2001:db8::1");
  EXPECT_EQ(v6->u.net_ipv6.prefix, 128);
  // Two long addresses that share the 28 characters a name has room for
  // still get names of their own, the number kept.
  const std::string cut = "FW_CL_" + std::string("2001:db8:1234:5678:9abc:def0:1234:5678").substr(0, 28);
  // The arithmetic of the cut: 6 characters of prefix, 28 of address and 2 for the number make 36,
  // which leaves one of the 37 bytes for the terminator. Both addresses cut to
  // 2001:db8:1234:5678:9abc:def0, so the number alone separates them.
  ASSERT_NE(fw_procura_entity_bin(t, n, (cut + "-0").c_str()), nullptr);
  ASSERT_NE(fw_procura_entity_bin(t, n, (cut + "-1").c_str()), nullptr);
  // Of the six addresses two have an entity already, so four are added to the three.
  EXPECT_EQ(n, 3 + 4);
  std::free(t);
}

// ---- lookups

TEST_F(Entities, SearchByHalvingFindsEveryNameAndNoOther) {
  // The names run over the even numbers from h1000 to h1200. All have four digits, so text order
  // is number order and the vector is sorted as built. The odd numbers looked up later fall
  // between two neighbours, or past h1200.
  std::vector<Entity> v;
  for (int i = 0; i < 101; i++) v.push_back(host(("h" + std::to_string(1000 + 2 * i)).c_str(), "192.0.2.1"));
  Entity longest{};
  std::memset(longest.name, 'z', ENT_NAME_SIZE);  // all 37 bytes, no terminator
  v.push_back(longest);
  for (const Entity& e : v) {
    // A name that fills its field has no terminator and cannot be passed as a C string, so it is
    // copied into a buffer one byte longer.
    char key[ENT_NAME_SIZE + 1] = {};
    std::memcpy(key, e.name, ENT_NAME_SIZE);
    EXPECT_EQ(fw_procura_entity_bin(v.data(), static_cast<int>(v.size()), key), &e) << key;
  }
  for (int i = 0; i < 101; i++)
    EXPECT_EQ(fw_procura_entity_bin(v.data(), static_cast<int>(v.size()), ("h" + std::to_string(1001 + 2 * i)).c_str()),
              nullptr);
  // Only the first 37 bytes count.
  std::string longer(ENT_NAME_SIZE, 'z');
  longer += "tail";
  EXPECT_EQ(fw_procura_entity_bin(v.data(), static_cast<int>(v.size()), longer.c_str()), &v.back());
  EXPECT_EQ(fw_procura_entity_bin(nullptr, 0, "x"), nullptr);
}

// fw_find_ent answers 1 for an entity of that name and for a member of g. fw_find_ent_in_set does
// not count the entity itself, so solo gives 1 from the one and 0 from the other.
TEST_F(Entities, MembershipQuestions) {
  std::vector<Entity> v = {group("g", {"m1", "m2"}), group("g6", {"m6"}, ENT_GROUP_2), host("solo", "192.0.2.1")};
  int n = static_cast<int>(v.size());
  EXPECT_EQ(fw_find_ent(v.data(), n, "solo"), 1);
  EXPECT_EQ(fw_find_ent(v.data(), n, "m2"), 1);
  EXPECT_EQ(fw_find_ent(v.data(), n, "m6"), 0);  // only groups of type 2 count
  EXPECT_EQ(fw_find_ent_in_set(v.data(), n, "solo"), 0);
  EXPECT_EQ(check_if_ent_belong_in_set(&v[0], "m1"), 1);
  EXPECT_EQ(check_if_ent_belong_in_set(&v[2], "m1"), 0);
  // Members carried with their ids lie 46 bytes apart.
  Entity byid = typed("gid", ENT_GROUP);
  // The flag tells how the member array is laid out. Finding the second name needs the right step
  // from one element to the next, as a wrong one would start reading in the middle of a record.
  byid.flags = ENT_FLAG_MEMBER_IDS;
  byid.u.set.set_size = 2;
  // The member array is on the stack, so this entity must not go through libera_entity_parts as
  // the ones in the vector do.
  ent_set_id ids[2] = {};
  std::strcpy(ids[0].name, "first");
  std::strcpy(ids[1].name, "second");
  byid.u.set.set_name = reinterpret_cast<char*>(ids);
  EXPECT_EQ(check_if_ent_belong_in_set(&byid, "second"), 1);
  int vn = n;
  Entity* arr = v.data();
  for (int i = 0; i < vn; i++) libera_entity_parts(&arr[i]);
}

TEST_F(Entities, RemoteLogAgentAndSingleEntity) {
  Entity agent = typed("syslog", ENT_AGENT_13);
  std::strcpy(agent.u.auth.ip_auth[0], "192.0.2.5");
  save_table({agent, group("grp", {"syslog"})});
  parametro_reg p{};
  Entity out;
  // The record is filled with a pattern so that the empty name after the failed call can be put
  // down to the call having cleared it.
  std::memset(&out, 0x55, sizeof out);
  EXPECT_EQ(fw_getremoteent(&out, &p), 1);
  EXPECT_EQ(out.name[0], '\0');
  std::strcpy(p.log_remoto_ent, "syslog");
  ASSERT_EQ(fw_getremoteent(&out, &p), 0);
  EXPECT_STREQ(out.u.auth.ip_auth[0], "192.0.2.5");
  std::strcpy(p.log_remoto_ent, "grp");  // owns its members: not handed out by value
  EXPECT_EQ(fw_getremoteent(&out, &p), 1);
  std::strcpy(p.log_remoto_ent, "absent");
  EXPECT_EQ(fw_getremoteent(&out, &p), 1);

  // Unlike fw_getremoteent, this hands out the group together with its members, and the caller
  // releases it as a table of one.
  Entity* g = fwGetSingleEnt("grp");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(check_if_ent_belong_in_set(g, "syslog"), 1);
  fw_destroy_ents(g, 1);
  EXPECT_EQ(fwGetSingleEnt("absent"), nullptr);
}

// ---- copies and release

TEST_F(Entities, CopiesAreDeepAndEqual) {
  int n = 0;
  Entity* src = make_entities(&n);
  Entity* copy = fw_clone_entity_table(src, n);
  ASSERT_NE(copy, nullptr);
  // The two vectors are shallow views made for packing. They share the parts of src and copy and
  // must not be packed again after the releases below.
  std::vector<Entity> a(src, src + n), b(copy, copy + n);
  EXPECT_EQ(pack(a), pack(b));
  // Each owns its parts: both releases together free everything once.
  libera_entidade(&src, &n);
  // libera_entidade takes the count by address, so the second table gets a count of its own
  // instead of reusing n after the first release.
  int cn = static_cast<int>(b.size());
  libera_entidade(&copy, &cn);
  EXPECT_EQ(fw_clone_entity_table(nullptr, 0), nullptr);
}

unsigned long g_fail_at = 0;
// Returns false for the one call numbered g_fail_at and true for the others. The number is a
// global because the hook is a plain function that can carry no state.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

TEST_F(Entities, CopyFailuresReleaseWhatWasCopied) {
  int n = 0;
  Entity* src = make_entities(&n);
  int failed = 0;
  for (g_fail_at = 1; g_fail_at < 60; g_fail_at++) {
    rec_set_alloc_hook(fail_nth);
    Entity* copy = fw_clone_entity_table(src, n);
    // The hook comes off at once, so that neither the release of a good copy nor the test
    // framework runs under it.
    rec_set_alloc_hook(nullptr);
    failed += copy == nullptr;
    // A successful copy is released with a separate count, as n is needed again in the next round.
    // The source is reused throughout, so a failed copy must leave its parts alone.
    if (copy != nullptr) {
      int cn = n;
      libera_entidade(&copy, &cn);
    }
  }
  EXPECT_GT(failed, 20);  // every allocation of the copy was made to fail once
  EXPECT_LT(failed, 59);  // and past the last one the copy succeeds
  libera_entidade(&src, &n);
}

// A deep copy of an address-list entity outlives the table it came from,
// and the table's release frees the lists it owns (the leak check sees both).
TEST_F(Entities, AddressListCopiesOutliveTheirTable) {
  int n = 0;
  Entity* t = make_entities(&n);
  Entity kept{};
  for (int i = 0; i < n; i++) {
    if (t[i].type == ENT_ADDR_LIST) {
      ASSERT_EQ(fw_copy_entity(&t[i], &kept), 0);
    }
  }
  ASSERT_NE(kept.u.alist.first, nullptr);
  // The table goes before the copy is walked. Had the copy shared list nodes with it, the walk
  // would read freed memory.
  fw_destroy_ents(t, n);
  int walked = 0;
  for (addrs_list* a = kept.u.alist.first; a != nullptr; a = a->next) walked++;
  EXPECT_EQ(walked, 4);
  libera_entity_parts(&kept);
}

// The clean step must drop two entities: the added one, which carries the internal flag, and
// "Excecoes Vekmar", which the test gives no flag and which goes by its name.
TEST_F(Entities, InternalEntitiesGoInAndOut) {
  Entity* t = static_cast<Entity*>(rec_calloc(2, sizeof(Entity)));
  t[0] = host("keep", "192.0.2.1");
  t[1] = typed("Excecoes Vekmar", ENT_SEARCH_PATTERNS);
  vku16 n16 = 2;
  int n = 0;
  Entity* src = make_entities(&n);
  Entity pat{};
  for (int i = 0; i < n; i++)
    if (src[i].type == ENT_SSL_CERT_NAMES) pat = src[i];
  std::strcpy(pat.name, "internal-names");
  pat.flags = ENT_FLAG_INTERNAL;
  ASSERT_EQ(fw_internal_vekmar_entities_add(&t, &n16, &pat), 0);
  ASSERT_EQ(n16, 3);
  EXPECT_NE(t[2].u.ssl_cert_name_list.patterns, pat.u.ssl_cert_name_list.patterns);
  EXPECT_STREQ(t[2].u.ssl_cert_name_list.patterns->pattern, pat.u.ssl_cert_name_list.patterns->pattern);
  libera_entidade(&src, &n);

  // The add call counts in a vku16 while the clean and release calls take an int, so the count
  // moves to a second variable.
  int count = n16;
  fw_internal_vekmar_entities_clean(t, &count);
  EXPECT_EQ(names_of(t, count), (std::vector<std::string>{"keep"}));
  libera_entidade(&t, &count);
}

// ---- name lists

std::string list(std::vector<std::string> names) {
  // Each name ends in a zero byte and one more zero ends the list, so {"a", "bb"} becomes a, 0, b,
  // b, 0, 0. An empty list is a single zero.
  std::string s;
  for (auto& n : names) s += n + '\0';
  return s + '\0';
}

TEST_F(Entities, GroupExpansion) {
  std::vector<Entity> v = {group("g", {"h1", "n1"}),
                           group("bad", {"h1", "svc"}),
                           group("lost", {"nowhere"}),
                           host("h1", "192.0.2.1"),
                           network("n1", "10.0.0.0", "255.0.0.0"),
                           typed("svc", ENT_SERVICE),
                           group("g6", {"h1"}, ENT_GROUP_2)};
  std::sort(v.begin(), v.end(), [](const Entity& a, const Entity& b) { return comparaEnts(&a, &b) < 0; });
  const int n = static_cast<int>(v.size());
  // A group is replaced in place by its members and repeats stay: h1, g, svc gives h1, h1, n1,
  // svc. The failures are told apart: -2 for a listed name not in the table, -3 for a group member
  // not in it, -4 for a group holding a service, although a service named directly is accepted.
  // The extra zero in the expected text is part of the result.
  struct Case {
    std::vector<std::string> in;
    int rc;
    std::string out;
  } cases[] = {
      {{"h1", "g", "svc"}, 0, list({"h1", "h1", "n1", "svc"}) + '\0'},
      {{"g6"}, 0, list({"h1"}) + '\0'},
      {{}, 0, list({}) + '\0'},
      {{"h1", "bad"}, -4, ""},
      {{"missing"}, -2, ""},
      {{"lost"}, -3, ""},
  };
  for (const Case& c : cases) {
    std::string in = list(c.in);
    char* out = nullptr;
    EXPECT_EQ(fw_expande_ents(in.data(), &out, v.data(), n), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out, c.out.size()), c.out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // After a failure the pointer is null, which free() accepts, so one call serves every case.
    std::free(out);
  }
  // Starts from a value that is not null, so that the null afterwards must come from the call.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(fw_expande_ents(nullptr, &out, v.data(), n), 0);
  EXPECT_EQ(out, nullptr);
  Entity* arr = v.data();
  for (int i = 0; i < n; i++) libera_entity_parts(&arr[i]);
}

TEST_F(Entities, NameListsThroughAFile) {
  for (const std::string& l : {list({}), list({"a", "bb", "ccc"})}) {
    FILE* f = std::tmpfile();
    ASSERT_EQ(fw_grava_ents(l.data(), f), 0);
    // An empty list is one zero byte in memory but two in the file. The three names take 2 + 3 + 4
    // bytes and the final zero, 10 in all, the same in both.
    EXPECT_EQ(std::ftell(f), static_cast<long>(l.size() == 1 ? 2 : l.size()));
    std::rewind(f);
    char* back = nullptr;
    ASSERT_EQ(fw_le_ents(&back, f), 0);
    const std::string expect = l.size() == 1 ? std::string(2, '\0') : l;
    EXPECT_EQ(std::string(back, expect.size()), expect);
    std::free(back);
    std::fclose(f);
  }
  FILE* f = std::tmpfile();
  ASSERT_EQ(fw_grava_ents(nullptr, f), 0);
  EXPECT_EQ(std::ftell(f), 2);
  std::fclose(f);
  // A list whose end never comes.
  f = std::tmpfile();
  // Seven bytes leave out the literal's own terminator, so the file ends inside the second name.
  // The reader gives -2 and resets the pointer.
  std::fwrite("abc\0def", 1, 7, f);
  std::rewind(f);
  char* back = reinterpret_cast<char*>(1);
  EXPECT_EQ(fw_le_ents(&back, f), -2);
  EXPECT_EQ(back, nullptr);
  std::fclose(f);
}

// A missing file counts as success with a null buffer and size 0, while something that cannot be
// read, such as a directory, gives -1. The odd starting values show that both outputs are written.
TEST_F(Entities, WholeFiles) {
  char* buf = reinterpret_cast<char*>(1);
  int size = 7;
  EXPECT_EQ(fw_recebe_arquivo((root / "/missing").c_str(), &buf, &size), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  root.write("/f", std::string("a\0b", 3));
  ASSERT_EQ(fw_recebe_arquivo((root / "/f").c_str(), &buf, &size), 0);
  EXPECT_EQ(size, 3);
  // Four bytes are compared although the size is 3: the buffer carries a zero after the content
  // that the size leaves out.
  EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
  std::free(buf);
  EXPECT_EQ(fw_recebe_arquivo(root.path().c_str(), &buf, &size), -1);  // a directory
}

// The older binary form: records as they lay in memory, pointers and all.
TEST_F(Entities, OlderBinaryTables) {
  // The pointer fields are filled with junk, as stored pointers mean nothing in another process.
  // The reader must replace or clear them and never follow them.
  Entity g = typed("grp", ENT_GROUP);
  g.u.set.set_size = 2;
  std::memset(&g.u.set.set_name, 0xAB, sizeof g.u.set.set_name);
  Entity c = typed("ca", ENT_CA);
  std::memset(&c.u.ca.cert, 0xCD, sizeof c.u.ca.cert);
  c.u.ca.certlen = 900;
  Entity h = host("h", "192.0.2.1");
  std::memset(h.name + 1, 'x', ENT_NAME_SIZE - 1);  // unterminated
  // The members-by-id flag on an LDAP agent: its pointer is not a member array's.
  Entity l = typed("ldap", ENT_LDAP);
  l.flags = ENT_FLAG_MEMBER_IDS;
  std::memset(&l.u.auth_ldap.ldap, 0x92, sizeof l.u.auth_ldap.ldap);
  std::string file;
  vki32 n = 4;
  file.append(reinterpret_cast<const char*>(&n), 4);
  for (const Entity* e : {&g, &c, &h, &l}) {
    file.append(reinterpret_cast<const char*>(e), sizeof *e);
    // The member names follow their group's record directly, before the next entity, so a reader
    // that skipped them would take every later record from the wrong place.
    if (e == &g) {
      char names[2][ENT_SET_NAME_SIZE];
      std::memset(names, 'm', sizeof names);
      file.append(names[0], sizeof names);
    }
  }
  Entity* t = nullptr;
  int count = 0;
  ASSERT_EQ(fw_parse_entidade_generica(file.data(), file.size(), &t, &count), 0);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(std::string(fw_ent_member_name(&t[0], 1)), std::string(ENT_SET_NAME_SIZE - 1, 'm'));
  EXPECT_EQ(t[3].u.auth_ldap.ldap, nullptr);
  EXPECT_EQ(t[3].flags, 0);
  EXPECT_EQ(t[1].u.ca.cert, nullptr);
  // The certificate's bytes are not in this form, so its length of 900 has to be cleared with the
  // pointer.
  EXPECT_EQ(t[1].u.ca.certlen, 0);
  EXPECT_EQ(std::strlen(t[2].name), static_cast<size_t>(ENT_NAME_SIZE - 1));
  fw_destroy_ents(t, count);

  for (size_t cut : {size_t{0}, size_t{3}, size_t{4 + 208 + 10}, file.size() - 1}) {  // the last record cut
    t = reinterpret_cast<Entity*>(1);
    EXPECT_EQ(fw_parse_entidade_generica(file.data(), cut, &t, &count), 1) << cut;
    EXPECT_EQ(t, nullptr);
  }
  // A count of 2147483647 with no record behind it must fail like a cut file.
  vki32 huge = 0x7FFFFFFF;
  EXPECT_EQ(fw_parse_entidade_generica(&huge, 4, &t, &count), 1);
  EXPECT_EQ(fw_carrega_entidade_generica((root / "/none").c_str(), &t, &count), 0);
  EXPECT_EQ(t, nullptr);
}

// ---- pattern files

TEST_F(Entities, PatternFilesRoundTrip) {
  std::filesystem::create_directories(vk_root_path(kPatSearchDir));
  // A file from an earlier save with no entity in this one: the save must leave the directory with
  // its own set and nothing else.
  root.write(std::string(kPatSearchDir) + "/stale.tab", "3-old-0\n");
  // Two of these four give no file: the host has no patterns, and a name with a slash cannot be a
  // file name.
  std::vector<Entity> v = {typed("words", ENT_SEARCH_PATTERNS), typed("certs", ENT_SSL_CERT_NAMES),
                           typed("a/b", ENT_SEARCH_PATTERNS), host("h", "192.0.2.1")};
  v[0].u.search_pat_list.patterns =
      pattern("abc", ENT_PAT_IS, pattern("a-b\nc-9", ENT_PAT_REGEXP, pattern("", ENT_PAT_DIRECT_MATCH)));
  v[1].u.ssl_cert_name_list.patterns = pattern("*.example.org", ENT_PAT_END);
  v[2].u.search_pat_list.patterns = pattern("x", ENT_PAT_CONTAIN);
  ASSERT_EQ(fw_save_entity_pat_search(v.data(), static_cast<int>(v.size()), 1), 0);

  std::vector<std::string> files;
  for (auto& de : std::filesystem::directory_iterator(vk_root_path(kPatSearchDir)))
    files.push_back(de.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"certs.tab", "words.tab"}));
  // The length in front lets the text hold dashes and line breaks. The second pattern is a, -, b,
  // a line break, c, - and 9, seven characters, so the dash after them begins the operation, 8.
  EXPECT_EQ(root.read(std::string(kPatSearchDir) + "/words.tab"), "3-abc-2\n7-a-b\nc-9-8\n0--9\n");

  Entity* t = nullptr;
  int n = 0;
  ASSERT_EQ(fw_recebe_entity_pat_search(&t, &n), 0);
  ASSERT_EQ(names_of(t, n), (std::vector<std::string>{"certs", "words"}));
  EXPECT_EQ(t[1].type, ENT_SEARCH_PATTERNS);
  EXPECT_EQ(t[1].flags, 0);
  const ent_search_pat* p = t[1].u.search_pat_list.patterns;
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pattern, "abc");
  EXPECT_EQ(p->op, ENT_PAT_IS);
  ASSERT_NE(p = p->next, nullptr);
  EXPECT_STREQ(p->pattern, "a-b\nc-9");
  EXPECT_EQ(p->op, ENT_PAT_REGEXP);
  ASSERT_NE(p = p->next, nullptr);
  EXPECT_EQ(p->op, ENT_PAT_DIRECT_MATCH);
  EXPECT_EQ(p->next, nullptr);
  libera_entidade(&t, &n);
  Entity* arr = v.data();
  for (size_t i = 0; i < v.size(); i++) libera_entity_parts(&arr[i]);

  std::filesystem::remove_all(vk_root_path(kPatSearchDir));
  EXPECT_EQ(fw_recebe_entity_pat_search(&t, &n), -1);
}

// Two sets of pattern entities, each an array the test owns.
struct PatternSet {
  std::vector<Entity> ents;
  std::set<std::string> files;  // the pattern files as "name: content"
  // Patterns are added from the last to the first because each new one goes to the head of the
  // list. The expected text is also built front first, so both run from pattern 0 upward. The
  // first record of alpha0 starts 16-alpha0-pattern-0-, as that text has 16 characters.
  PatternSet(const char* prefix, int n, int patterns) {
    for (int i = 0; i < n; i++) {
      const std::string name = prefix + std::to_string(i);
      Entity e = typed(name.c_str(), ENT_SEARCH_PATTERNS);
      std::string content;
      for (int k = patterns - 1; k >= 0; k--) {
        const std::string text = name + "-pattern-" + std::to_string(k);
        e.u.search_pat_list.patterns = pattern(text.c_str(), ENT_PAT_CONTAIN, e.u.search_pat_list.patterns);
        content = std::to_string(text.size()) + "-" + text + "-" + std::to_string(ENT_PAT_CONTAIN) + "\n" + content;
      }
      ents.push_back(e);
      files.insert(name + ".tab: " + content);
    }
  }
  // The destructor releases the parts, so a set must not be copied: two copies would free the same
  // lists.
  ~PatternSet() {
    for (Entity& e : ents) libera_entity_parts(&e);
  }
  int save() const { return fw_save_entity_pat_search(ents.data(), static_cast<int>(ents.size()), 1); }
};

// The pattern directory as the matching daemons read it.
std::set<std::string> pattern_files(const TestRoot& root) {
  // A set makes the comparison independent of the order in which the directory is listed, and its
  // strings have the same "name: content" form as PatternSet::files.
  std::set<std::string> out;
  for (auto& de : std::filesystem::directory_iterator(vk_root_path(kPatSearchDir))) {
    const std::string name = de.path().filename();
    out.insert(name + ": " + root.read(std::string(kPatSearchDir) + "/" + name));
  }
  return out;
}

// A child saving two sets in turn is killed at moments spread over its
// saves: after every kill the directory holds one set whole, and the
// directories that killed saves left beside it go with the next save.
TEST_F(Entities, AKilledPatternSaveLeavesTheOldSetOrTheNew) {
  root.write("/vekmar/config/firewall/.keep", "");
  // The sets differ in names and in number, 40 files against 25, so a mixture matches neither.
  const PatternSet a("alpha", 40, 20), b("beta", 25, 30);
  ASSERT_EQ(a.save(), 0);
  const std::string parent = std::filesystem::path(vk_root_path(kPatSearchDir)).parent_path();
  auto beside = [&] {
    int n = 0;
    for (auto& de : std::filesystem::directory_iterator(parent))
      if (de.path().filename().string().starts_with(".pat_search.")) n++;
    return n;
  };
  for (int kill_no = 0; kill_no < 20; kill_no++) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      // The child leaves through _exit alone, so that it never runs the rest of the test or the
      // destructor of the root it shares with the parent.
      for (long i = 0;; i++) {
        if ((i % 2 == 0 ? b : a).save() != 0) _exit(1);
        if (i == 0 && write(ready[1], "r", 1) != 1) _exit(2);
      }
    }
    ASSERT_GT(child, 0);
    // The parent closes its writing end so that a child that dies before its first save ends the
    // read below with 0 bytes instead of leaving it waiting.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // one whole save made: the kill lands in a later one
    close(ready[0]);
    // The delay in microseconds grows by 700 and wraps at 9000: round 12 waits 8400, round 13
    // waits 100. The later rounds thus fall between the moments of the earlier ones.
    usleep(static_cast<useconds_t>(kill_no * 700 % 9000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child whose save failed has exited by itself, which is not the same as being killed by the
    // signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child's saves failed";
    const std::set<std::string> now = pattern_files(root);
    EXPECT_TRUE(now == a.files || now == b.files) << "kill " << kill_no << ": " << now.size() << " files";
    Entity* t = nullptr;
    int n = 0;
    ASSERT_EQ(fw_recebe_entity_pat_search(&t, &n), 0);
    EXPECT_TRUE(n == 40 || n == 25) << n;
    libera_entidade(&t, &n);
  }
  ASSERT_EQ(b.save(), 0);
  EXPECT_EQ(pattern_files(root), b.files);
  EXPECT_LE(beside(), 1) << "only the set just replaced stays beside the directory";
  ASSERT_EQ(a.save(), 0);
  EXPECT_EQ(pattern_files(root), a.files);
  EXPECT_LE(beside(), 1);
}

TEST_F(Entities, PatternFileEdges) {
  // The parse returns 0 for each of these inputs and keeps the records before the first bad one.
  // In "9-abc-1" the length 9 reaches past the 6 bytes that remain, so nothing is kept. An
  // operation that is no number, 10 or -1 does not make a record bad: it is read as 0.
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<std::string, int>> pats;
  } cases[] = {
      {"empty", "", {}},
      {"no length", "abc-1\n", {}},
      {"negative length", "-3-abc-1\n", {}},
      {"length past the end", "9-abc-1\n", {}},
      {"length past int", "99999999999-a-1\n", {}},
      {"op unreadable or unknown", "1-a-x\n1-b-10\n1-c--1\n", {{"a", 0}, {"b", 0}, {"c", 0}}},
      {"no final line break", "1-a-3", {{"a", 3}}},
      {"stops at the first bad record", "1-a-1\nzz\n1-b-1\n", {{"a", 1}}},
      {"text with a zero byte", std::string("3-a\0b-4\n", 8), {{"a", 4}}},
  };
  for (const Case& c : cases) {
    ent_search_pat* head = nullptr;
    ASSERT_EQ(fw_parse_pat_search(c.bytes.data(), c.bytes.size(), &head), 0) << c.what;
    std::vector<std::pair<std::string, int>> got;
    // The pattern is taken as a C string, so the text with a zero byte shows as "a", although its
    // length of 3 was used to find the operation behind it.
    for (ent_search_pat* p = head; p != nullptr; p = p->next) got.emplace_back(p->pattern, p->op);
    EXPECT_EQ(got, c.pats) << c.what;
    while (head != nullptr) {
      // The link is read before its node is freed.
      ent_search_pat* next = head->next;
      rec_free(head);
      head = next;
    }
  }
}

}  // namespace
