// The entity document: every type the reader keeps, its defaults and drops,
// checked on the text written (xmllint) and on hand-written documents; and
// the merge of two sorted entity documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/core/entity_doc.h"
#include "records/core/entity_merge.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

// The copy is bounded by len rather than by a NUL, and a null text becomes an empty string. The
// buffer goes to _xmlFree on both paths, so a caller must not use text afterwards.
std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

// A failed write is recorded with EXPECT, so the helper goes on and returns an empty string if
// text is still null. With acm 0 nameless entities are left out, with 1 they are written.
std::string pack(const Entity* ents, int n, int acm = 0) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_entidade_ex(&text, &len, ents, n, acm), 0);
  return take(text, len);
}

// Owns what one reading gives. Tests check rc and n before they index ents, because a refused
// document leaves ents null. Copying is deleted, as two owners would release the same array.
struct Unpacked {
  Entity* ents = nullptr;
  vki32 n = 0;
  int rc = 0;
  explicit Unpacked(const std::string& doc) {
    rc = desempacota_entidade(doc.c_str(), static_cast<int>(doc.size()), &ents, &n);
  }
  ~Unpacked() { libera_entidade(&ents, &n); }
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;
};

// The document goes to xmllint on standard input, which the final - selects. Despite the name,
// expr may yield a string as well as a number; trailing newlines are stripped so that the result
// compares with a plain literal.
std::string xpath_count(const std::string& doc, const std::string& expr) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", expr, "-"}, &out, &doc), 0) << doc;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void name(Entity* e, const char* n, vku8 type) {
  std::strcpy(e->name, n);
  e->type = type;
}

// Appends at the tail; both ends are references into the caller's record, and on an empty list
// they become the same node. next is not set here, so the list ends properly only when new_rec
// returns cleared memory.
template <typename T>
T* link_node(T*& first, T*& last) {
  T* node = new_rec<T>();
  node->prev = last;
  if (last != nullptr)
    last->next = node;
  else
    first = node;
  last = node;
  return node;
}

ent_search_pat* pattern(ent_search_pat_op op, const char* text) {
  auto* p = static_cast<ent_search_pat*>(rec_calloc(1, sizeof(ent_search_pat) + std::strlen(text) + 1));
  p->op = op;
  std::strcpy(p->pattern, text);
  return p;
}

// One entity of every type the reader keeps, in type order, and a group by id.
std::vector<Entity> every_type() {
  // Names are e plus the type number, so a test can ask for type 11 as e11. The caller gives the
  // memory back through release.
  std::vector<Entity> v;
  for (int t = 0; t < ENT_N_TYPES; t++) {
    // The reader drops type 16, so an entity of it would make the counts before and after a
    // reading differ.
    if (t == ENT_RESERVED_16) continue;
    Entity e{};
    std::string n = "e" + std::to_string(t);
    name(&e, n.c_str(), static_cast<vku8>(t));
    e.icon = static_cast<vku8>(t + 1);
    auto& u = e.u;
    switch (t) {
      case ENT_NETWORK:
        std::strcpy(u.net.ip, "10.0.0.0");
        std::strcpy(u.net.mask, "255.0.0.0");
        break;
      case ENT_HOST:
        std::strcpy(u.net.ip, "10.0.0.1");
        break;
      case ENT_GROUP:
      case ENT_GROUP_2:
        u.set.set_size = 2;
        // Member names are a flat array of fixed slots, so the second starts at offset
        // ENT_SET_NAME_SIZE. The calloc supplies the terminator after its 36 characters.
        u.set.set_name = static_cast<char*>(rec_calloc(2, ENT_SET_NAME_SIZE));
        std::strcpy(u.set.set_name, "e0");
        std::memset(u.set.set_name + ENT_SET_NAME_SIZE, 'm', 36);  // a name of the full 36 characters
        u.set.set_subtype = -2;
        break;
      case ENT_SERVICE:
        u.serv = {80, 8080, 6, 3, 2, 3600};
        break;
      case ENT_AUTH:
      case ENT_AUTH_2:
      case ENT_AGENT_8:
      case ENT_AGENT_9:
      case ENT_AGENT_10:
      case ENT_AGENT_13:
      case ENT_AGENT_17:
        std::strcpy(u.auth.ip_auth[0], "1.1.1.1");
        std::strcpy(u.auth.ip_auth[2], "3.3.3.3");
        // The literal is split because c is a hexadecimal digit and a hex escape takes as many
        // digits as follow; in one piece it would read as \xE9c.
        std::strcpy(u.auth.password,
                    "s\xE9"
                    "cret");
        u.auth.time_cache = t == ENT_AUTH || t == ENT_AUTH_2 ? 60 : 108000;
        u.auth.entries_cache = t == ENT_AUTH || t == ENT_AUTH_2 ? 7 : 40000;
        break;
      case ENT_INTERFACE:
        std::strcpy(u.interf.device, "eth0");
        std::strcpy(u.interf.comment, "lan side");
        break;
      case ENT_CA:
        std::strcpy(u.ca.url_crl, "http://ca/crl");
        std::strcpy(u.ca.cert_file, "ca1.pem");
        u.ca.ca_id = 4;
        u.ca.certlen = 5;
        u.ca.cert = make_buf(5);
        break;
      case ENT_PIPE:
        u.pipe.pipe_nr = 3;
        // This value does not fit in 32 bits. banda_volta differs from it because the reader
        // copies banda there when the element is absent.
        u.pipe.banda = 10000000000LL;
        u.pipe.banda_volta = 2000;
        u.pipe.queue_size = 50;
        u.pipe.queue_unit = 'k';
        // Gives 0, 8, 16 up to 48 for index 6, none of them the 255 the reader uses for an absent
        // value.
        for (int i = 0; i < 7; i++) u.pipe.diffserv_dscp[i] = static_cast<unsigned char>(i * 8);
        break;
      case ENT_COUNTER:
        u.counter.counter_nr = 12;
        std::strcpy(u.counter.comment, "c");
        break;
      case ENT_RADIUS:
        std::strcpy(u.auth_radius.ip_pri, "2.2.2.2");
        u.auth_radius.port_pri = 1645;
        u.auth_radius.port_sec = 1812;
        std::strcpy(u.auth_radius.secret, "x");
        u.auth_radius.time_cache = 108000;
        u.auth_radius.rad_id = 9;
        u.auth_radius.entries_cache = 40000;
        break;
      case ENT_LDAP:
        std::strcpy(u.auth_ldap.ip_ldap[0], "4.4.4.4");
        u.auth_ldap.ldap = new_rec<EntityLDAP>();
        std::strcpy(u.auth_ldap.ldap->rootDn, "cn=admin");
        std::strcpy(u.auth_ldap.ldap->baseDn, "dc=x");
        u.auth_ldap.ldap->authMethod = -1;
        u.auth_ldap.ldap->opt = 2;
        u.auth_ldap.time_cache = 108000;
        u.auth_ldap.entries_cache = 40000;
        break;
      case ENT_FILE_TYPES:
        std::strcpy(link_node(u.ftype.first, u.ftype.last)->ext, "exe");
        std::strcpy(link_node(u.ftype.first, u.ftype.last)->description, "zip archives");
        break;
      case ENT_EMAIL_DOMAINS:
        std::strcpy(link_node(u.edomain.first, u.edomain.last)->domain, "example.com");
        break;
      case ENT_IPV6_NETWORK:
        std::strcpy(u.net_ipv6.ipv6, "2001:db8::");
        u.net_ipv6.prefix = 32;
        break;
      case ENT_IPV6_HOST:
        std::strcpy(u.net_ipv6.ipv6, "2001:db8::1");
        break;
      case ENT_QUOTA:
        // 18000000000000000000 is above the signed 64-bit maximum of about 9.22e18, so the serial
        // has to be handled as unsigned from end to end.
        u.quota = {ENT_QUOTA_WEEKLY, 3, -1, 1000, 18000000000000000000ULL};
        break;
      case ENT_CATEGORY_LIST: {
        // memcpy because strcpy would write a seventeenth byte, the terminator, past the end of
        // the member.
        std::memcpy(u.cat_list.sitecat_serial, "0123456789abcdef", 16);  // no terminator
        u.cat_list.selection.bits[0] = 0x80000001u;
        u.cat_list.flags = 5;
        auto* c = new_rec<sitecat_cat>();
        c->id = 300;
        std::strcpy(c->nome, "Mine");
        u.cat_list.user_cats = c;
        break;
      }
      case ENT_SEARCH_PATTERNS:
      case ENT_SSL_CERT_NAMES:
        u.search_pat_list.flags = 1;
        u.search_pat_list.patterns = pattern(ENT_PAT_START, "www.");
        u.search_pat_list.patterns->next = pattern(ENT_PAT_REGEXP, "a.*b");
        break;
      case ENT_GEO:
        std::strcpy(u.geo[0], "BR");
        std::strcpy(u.geo[1], "PT");
        break;
      case ENT_FQDN:
        std::strcpy(u.fqdn, "host.example.com");
        break;
      case ENT_ADDR_LIST:
        std::strcpy(link_node(u.alist.first, u.alist.last)->addrs, "10.1.1.1");
        std::strcpy(link_node(u.alist.first, u.alist.last)->addrs, "10.1.1.2");
        break;
      default:
        break;
    }
    // The copy is shallow: the pointers inside e now belong to the element in v, and e leaves
    // scope without freeing them.
    v.push_back(e);
  }
  Entity byid{};
  name(&byid, "byid", ENT_HOST);  // flag 4: members, whatever the type
  byid.flags = ENT_FLAG_MEMBER_IDS | ENT_FLAG_INTERNAL;
  byid.u.set.set_size = 1;
  // set_name serves two layouts. With ENT_FLAG_MEMBER_IDS it points to ent_set_id records, here
  // one, instead of name slots, so the flag and the cast have to agree.
  auto* m = static_cast<ent_set_id*>(rec_calloc(1, sizeof(ent_set_id)));
  m->id = 1234567890123ULL;
  m->icon = 7;
  std::memset(m->name, 'n', sizeof(m->name));  // no terminator: written cut to 36
  byid.u.set.set_name = reinterpret_cast<char*>(m);
  v.push_back(byid);
  return v;
}

void release(std::vector<Entity>& v) {
  // libera_entidade gives back the array too, so it cannot be handed the vector's storage. The
  // records are copied bytewise into a rec_calloc block that takes over their pointers; copies
  // held elsewhere, such as a test's own e, are dangling afterwards.
  Entity* p = static_cast<Entity*>(rec_calloc(v.size(), sizeof(Entity)));
  std::memcpy(p, v.data(), v.size() * sizeof(Entity));
  int n = static_cast<int>(v.size());
  libera_entidade(&p, &n);
  v.clear();
}

TEST(EntityDoc, EveryTypeRoundTripsToTheSameBytes) {
  std::vector<Entity> in = every_type();
  int n = static_cast<int>(in.size());
  std::string first = pack(in.data(), n);
  EXPECT_EQ(xpath_count(first, "count(/data/Entities/entity)"), std::to_string(n));
  EXPECT_NE(first.find("<n_entity>" + std::to_string(n) + "</n_entity>"), std::string::npos);
  EXPECT_NE(first.find("<name>" + std::string(36, 'n') + "</name>"), std::string::npos);  // cut to 36

  Unpacked a(first);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(a.n, n);
  // Three texts are made: from the built records, from a and from b. The byte comparison is
  // between the second and the third, while the values checked further down tie the result to what
  // every_type put in.
  std::string second = pack(a.ents, a.n);
  Unpacked b(second);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(pack(b.ents, b.n), second);

  // What the second reading gives, type by type.
  auto by_name = [&](const char* nm) -> const Entity& {
    for (int i = 0; i < b.n; i++)
      if (std::strcmp(b.ents[i].name, nm) == 0) return b.ents[i];
    // ASSERT cannot be used in a lambda that returns a value, so a missing name is recorded as a
    // failure and the first entity keeps the returned reference valid.
    ADD_FAILURE() << nm;
    return b.ents[0];
  };
  EXPECT_EQ(by_name("e11").u.pipe.banda_volta, 2000);
  EXPECT_EQ(by_name("e11").u.pipe.queue_unit, 'k');
  EXPECT_EQ(by_name("e11").u.pipe.diffserv_dscp[6], 48);
  EXPECT_EQ(by_name("e2").u.set.set_subtype, -2);
  EXPECT_EQ(std::strlen(by_name("e2").u.set.set_name + ENT_SET_NAME_SIZE), 36u);
  EXPECT_EQ(by_name("e6").u.ca.certlen, 5);
  EXPECT_STREQ(by_name("e15").u.auth_ldap.ldap->rootDn, "cn=admin");
  EXPECT_EQ(by_name("e15").u.auth_ldap.ldap->authMethod, -1);
  const Entity& ft = by_name("e18");
  ASSERT_NE(ft.u.ftype.last, nullptr);
  EXPECT_STREQ(ft.u.ftype.last->description, "zip archives");
  // With two nodes the last one's prev must be the first, which checks that the reader rebuilds
  // backward links too.
  EXPECT_EQ(ft.u.ftype.last->prev, ft.u.ftype.first);
  EXPECT_EQ(by_name("e23").u.quota.type, ENT_QUOTA_WEEKLY);
  EXPECT_EQ(by_name("e23").u.quota.serial, 18000000000000000000ULL);
  ASSERT_NE(by_name("e24").u.cat_list.user_cats, nullptr);
  EXPECT_EQ(by_name("e24").u.cat_list.user_cats->id, 300);
  EXPECT_EQ(by_name("e24").u.cat_list.selection.bits[0], 0x80000001u);
  EXPECT_EQ(std::string(by_name("e24").u.cat_list.sitecat_serial, 16), "0123456789abcdef");
  ASSERT_NE(by_name("e25").u.search_pat_list.patterns, nullptr);
  EXPECT_STREQ(by_name("e25").u.search_pat_list.patterns->next->pattern, "a.*b");
  EXPECT_STREQ(by_name("e28").u.geo[1], "PT");
  EXPECT_STREQ(by_name("e30").u.alist.last->addrs, "10.1.1.2");
  const Entity& byid = by_name("byid");
  const auto* m = reinterpret_cast<const ent_set_id*>(byid.u.set.set_name);
  ASSERT_EQ(byid.u.set.set_size, 1);
  EXPECT_EQ(m->id, 1234567890123ULL);
  EXPECT_EQ(m->icon, 7);
  // Here the string stops at a terminator, so equality also shows that the reader ended the name
  // after 36 characters.
  EXPECT_EQ(std::string(m->name), std::string(36, 'n'));
  // The caller's records are not touched by the writer.
  const auto* orig = reinterpret_cast<const ent_set_id*>(in.back().u.set.set_name);
  // Index 36 is the 37th byte, where a cut to 36 characters would put its terminator. It is still
  // n, so the cut was not made in place.
  EXPECT_EQ(orig->name[36], 'n');
  release(in);
}

// The category list's serial is 16 characters in a 16-byte member: all of
// them travel, a shorter one comes back zero-padded, a longer one cut.
TEST(EntityDoc, CategorySerialFillsItsSixteenBytes) {
  Entity e{};
  name(&e, "cats", ENT_CATEGORY_LIST);
  std::memcpy(e.u.cat_list.sitecat_serial, "ABCDEFGHIJKLMNOP", 16);
  e.u.cat_list.user_cats = new_rec<sitecat_cat>();
  e.u.cat_list.user_cats->id = 301;
  const std::string full = pack(&e, 1);
  // e shares user_cats with the copy in hold, so after release it must not be read again. The
  // cases below work from the text in full.
  std::vector<Entity> hold{e};
  release(hold);
  // The new serial may change the text's length, so the reader is given the new size. The lambda
  // returns by value, so the result of replace is copied before d goes away.
  auto with_serial = [&](const std::string& serial) {
    std::string d = full;
    return d.replace(d.find("ABCDEFGHIJKLMNOP"), 16, serial);
  };
  EXPECT_EQ(xpath_count(full, "string(//sitecat_serial)"), "ABCDEFGHIJKLMNOP");
  // serial is a std::string so that it can hold NUL bytes: abc and 13 of them make the 16
  // expected. The long case has 19 characters and loses its last three.
  struct Case {
    const char* what;
    std::string doc;
    std::string serial;  // the member's 16 bytes
  } cases[] = {
      {"sixteen characters", full, "ABCDEFGHIJKLMNOP"},
      {"fewer", with_serial("abc"), std::string("abc") + std::string(13, '\0')},
      {"more", with_serial("0123456789abcdefXYZ"), "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacked u(c.doc);
    ASSERT_EQ(u.rc, 0);
    ASSERT_EQ(u.n, 1);
    EXPECT_EQ(std::string(u.ents[0].u.cat_list.sitecat_serial, 16), c.serial);
    // Written again, the serial reads back the same.
    Unpacked again(pack(u.ents, u.n));
    ASSERT_EQ(again.n, 1);
    EXPECT_EQ(std::string(again.ents[0].u.cat_list.sitecat_serial, 16), c.serial);
  }
}

// A pattern is judged by the text it holds, not by the length it declares:
// a length without text is an empty pattern (dropped from a search list
// unless it matches directly, kept empty in a certificate-name list), so a
// table loaded and saved twice gives the same document both times, and a
// search list built with an empty pattern is written as it will read.
TEST(EntityDoc, PatternsDecidedByTheirTextRoundTripStable) {
  // The declared lengths disagree with the texts. ab with length 5 stays ab, abc with 0 is cut to
  // nothing, and the two patterns without a string are empty whatever they declare.
  const std::string pats =
      "<pattern><op>0</op><string_len>2</string_len></pattern>"
      "<pattern><op>1</op><string>ab</string><string_len>5</string_len></pattern>"
      "<pattern><op>2</op><string>abc</string><string_len>0</string_len></pattern>"
      "<pattern><op>9</op><string_len>3</string_len></pattern>"
      "<n_patterns>4</n_patterns>";
  auto doc = [&](int type) {
    return "<data><Entities><n_entity>1</n_entity><entity><name>p</name><type>" + std::to_string(type) +
           "</type><flags>0</flags><flags>1</flags>" + pats + "</entity></Entities></data>";
  };
  // Flattens a list to op[text] pieces so that order, operation and text are compared at once: 9[]
  // is op 9 with an empty text.
  auto shape = [](const Entity& e) {
    std::string out;
    for (const ent_search_pat* p = e.u.search_pat_list.patterns; p != nullptr; p = p->next)
      out += std::to_string(p->op) + "[" + p->pattern + "]";
    return out;
  };
  // The search list loses ops 0 and 2, whose text comes out empty, and keeps 9 because it is the
  // direct match. The certificate-name list keeps all four.
  struct Case {
    int type;
    std::string kept;
  } cases[] = {
      {ENT_SEARCH_PATTERNS, "1[ab]9[]"},
      {ENT_SSL_CERT_NAMES, "0[]1[ab]2[]9[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Unpacked first(doc(c.type));
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.n, 1);
    EXPECT_EQ(shape(first.ents[0]), c.kept);
    std::string saved = pack(first.ents, first.n);
    Unpacked second(saved);
    ASSERT_EQ(second.rc, 0);
    ASSERT_EQ(second.n, 1);
    EXPECT_EQ(shape(second.ents[0]), c.kept);
    EXPECT_EQ(pack(second.ents, second.n), saved);
  }

  Entity built{};
  name(&built, "s", ENT_SEARCH_PATTERNS);
  // The reader would drop an empty contain pattern, so the writer must leave it out of both the
  // elements and n_patterns. The XPath joins the two numbers to show that they agree.
  built.u.search_pat_list.patterns = pattern(ENT_PAT_CONTAIN, "");
  built.u.search_pat_list.patterns->next = pattern(ENT_PAT_END, ".exe");
  std::string written = pack(&built, 1);
  EXPECT_EQ(xpath_count(written, "concat(count(//pattern), '|', string(//n_patterns))"), "1|1");
  Unpacked back(written);
  ASSERT_EQ(back.n, 1);
  EXPECT_EQ(shape(back.ents[0]), "6[.exe]");
  std::vector<Entity> hold{built};
  release(hold);
}

TEST(EntityDoc, NamelessEntitiesAndTheAcmFlag) {
  Entity e[3] = {};
  name(&e[0], "lan", ENT_NETWORK);
  name(&e[1], "", ENT_HOST);
  name(&e[2], "web", ENT_HOST);
  // Leaving out the nameless host also lowers the count written, from 3 to 2; a count that stayed
  // at 3 would make the reader refuse the text for having too few items.
  std::string kept = pack(e, 3, 0);
  EXPECT_EQ(xpath_count(kept, "count(//entity)"), "2");
  EXPECT_NE(kept.find("<n_entity>2</n_entity>"), std::string::npos);
  std::string all = pack(e, 3, 1);
  EXPECT_NE(all.find("<n_entity>3</n_entity>"), std::string::npos);
  Unpacked u(all);
  ASSERT_EQ(u.rc, 0);
  // The reader drops the nameless host even when it was written, and the entities after it move
  // up, so web lands at index 1.
  EXPECT_EQ(u.n, 2);
  EXPECT_STREQ(u.ents[1].name, "web");
}

TEST(EntityDoc, ReaderDefaultsDropsAndRefusals) {
  auto doc = [](const std::string& items, int n) {
    return "<data><Entities><n_entity>" + std::to_string(n) + "</n_entity>" + items + "</Entities></data>";
  };
  auto item = [](const char* nm, int type, const std::string& rest) {
    return "<entity><name>" + std::string(nm) + "</name><type>" + std::to_string(type) + "</type><flags>0</flags>" +
           rest + "</entity>";
  };
  {
    // The items leave out elements the reader can fill in: banda_volta takes banda's 700, absent
    // ports become 1812, an unknown quota_type reads as daily, and a certlen of 0 gives no
    // certificate buffer.
    Unpacked u(doc(item("p", 11, "<banda>700</banda><queue_size>4</queue_size>") +
                       item("r", 14, "<ip_0>1.1.1.1</ip_0><rad_id>2</rad_id>") +
                       item("q", 23, "<quota_type>yearly</quota_type><quota_serial>5</quota_serial>") +
                       item("c", 6, "<cert_file>f</cert_file><ca_id>1</ca_id><certlen>0</certlen>") +
                       item("a", 4, "<ip_0>1.1.1.1</ip_0>"),
                   5));
    ASSERT_EQ(u.rc, 0);
    ASSERT_EQ(u.n, 5);
    EXPECT_EQ(u.ents[0].u.pipe.banda_volta, 700);
    EXPECT_EQ(u.ents[0].u.pipe.queue_unit, 0);
    EXPECT_EQ(u.ents[0].u.pipe.queue_size, 4);
    for (unsigned char d : u.ents[0].u.pipe.diffserv_dscp) EXPECT_EQ(d, 255);
    EXPECT_EQ(u.ents[1].u.auth_radius.port_pri, 1812);
    EXPECT_EQ(u.ents[1].u.auth_radius.port_sec, 1812);
    EXPECT_EQ(u.ents[1].u.auth_radius.entries_cache, 40000u);
    EXPECT_EQ(u.ents[2].u.quota.type, ENT_QUOTA_DAILY);
    EXPECT_EQ(u.ents[2].u.quota.max_seconds, 1);
    EXPECT_EQ(u.ents[3].u.ca.cert, nullptr);
    EXPECT_EQ(u.ents[4].u.auth.time_cache, 108000u);
  }
  {
    std::string geo;
    // Seventeen codes, AX to QX, against fifteen places: index 14 holds the fifteenth, A + 14 = O,
    // so OX is the last one kept.
    for (int i = 0; i < 17; i++) geo += "<geo>" + std::string(1, static_cast<char>('A' + i)) + "X</geo>";
    std::string pats =
        "<pattern><op>0</op><string_len>0</string_len></pattern>"
        "<pattern><op>9</op><string_len>0</string_len></pattern>"
        "<pattern><op>1</op><string>abc</string><string_len>2</string_len></pattern>"
        "<n_patterns>3</n_patterns>";
    // n_entity states the 7 items present in the text, dropped ones included. The four kept are g,
    // s, t and z, which fixes the indexes below.
    Unpacked u(doc(item("g", 28, geo) + item("s", 25, pats) + item("t", 27, pats) + item("x", 16, "") +
                       item("y", 31, "") + item("", 1, "<ip>1.1.1.1</ip>") + item("z", 26, ""),
                   7));
    ASSERT_EQ(u.rc, 0);
    ASSERT_EQ(u.n, 4);  // type 16, an unknown type and a nameless host dropped
    EXPECT_STREQ(u.ents[0].u.geo[14], "OX");
    // Search patterns drop the empty one unless it matches directly.
    const ent_search_pat* p = u.ents[1].u.search_pat_list.patterns;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->op, ENT_PAT_DIRECT_MATCH);
    ASSERT_NE(p->next, nullptr);
    EXPECT_STREQ(p->next->pattern, "ab");  // cut to string_len
    EXPECT_EQ(p->next->next, nullptr);
    // ssl_cert_name_list is another view of the data that every_type fills as search_pat_list, so
    // the two need the same layout.
    const ent_search_pat* q = u.ents[2].u.ssl_cert_name_list.patterns;
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->pattern, "");
    EXPECT_STREQ(u.ents[3].name, "z");
  }
  // A missing required element gives -6, a list shorter than its declared count -8, whether of
  // entities or of group members, and a text cut off in mid-element -2. certlen 4 without a
  // certificate counts as missing.
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {doc(item("r", 14, "<ip_0>1.1.1.1</ip_0>"), 1), -6},     // rad_id required
      {doc(item("a", 0, "<ip>1</ip><mask>2</mask>"), 2), -8},  // fewer items than n_entity
      {doc(item("g", 2, "<set_size>2</set_size><set_names><set_name>a</set_name></set_names>"), 1), -8},
      {doc(item("c", 6, "<cert_file>f</cert_file><ca_id>1</ca_id><certlen>4</certlen>"), 1), -6},
      {doc(item("l", 15, "<ip_0>1</ip_0><rootDn>r</rootDn>"), 1), -6},                 // LDAP fields required
      {doc(item("f", 18, "<filetypes><extension>a</extension></filetypes>"), 1), -6},  // n_filetypes required
      {doc("<entity><type>1</type><flags>0</flags></entity>", 1), -6},
      {"<data><Entities><n_entity>1", -2},
  };
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    EXPECT_EQ(u.ents, nullptr) << c.doc;
    EXPECT_EQ(u.n, 0) << c.doc;
  }
  // Without n_entity the reader reports success and no entities; the merge, by contrast, refuses
  // such a document.
  Unpacked none("<data><Entities></Entities></data>");
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.n, 0);
}

// ---- merge

std::string names_doc(std::initializer_list<const char*> names) {
  std::vector<Entity> v;
  for (const char* n : names) {
    Entity e{};
    name(&e, n, ENT_HOST);
    std::strcpy(e.u.net.ip, "1.2.3.4");
    v.push_back(e);
  }
  return pack(v.data(), static_cast<int>(v.size()));
}

std::string merge(const std::string& a, const std::string& b, int* rc) {
  // Both outputs start with values that differ from null and 0, so the checks after a failure show
  // that the merge reset them. The starting pointer is not a heap block and must be replaced
  // before the free below.
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  *rc = merge_entities(&text, &len, a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()));
  std::string s = text != nullptr ? std::string(text, static_cast<size_t>(len)) : "";
  if (*rc != 0) {
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0);
  }
  // The merged text is released with free, unlike the writer's text, which take passes to
  // _xmlFree.
  std::free(text);
  return s;
}

TEST(EntityMerge, SortedByNameDuplicatesKept) {
  int rc = 0;
  std::string m = merge(names_doc({"alpha", "delta"}), names_doc({"beta"}), &rc);
  ASSERT_EQ(rc, 0);
  Unpacked u(m);
  ASSERT_EQ(u.n, 3);
  EXPECT_STREQ(u.ents[0].name, "alpha");
  EXPECT_STREQ(u.ents[1].name, "beta");
  EXPECT_STREQ(u.ents[2].name, "delta");
  EXPECT_NE(m.find("<n_entity>3</n_entity>"), std::string::npos);

  std::string a = names_doc({"gamma"});
  std::string b = a;
  // Both addresses have seven characters; the same name with a different address lets the two
  // entities be told apart after the merge.
  b.replace(b.find("1.2.3.4"), 7, "5.6.7.8");
  Unpacked d(merge(a, b, &rc));
  ASSERT_EQ(d.n, 2);
  EXPECT_STREQ(d.ents[0].u.net.ip, "1.2.3.4");  // the first document's first
  EXPECT_STREQ(d.ents[1].u.net.ip, "5.6.7.8");

  // An empty list still has to state its count as 0, since the merge refuses a document without
  // n_entity.
  std::string empty = "<data><Entities><n_entity>0</n_entity></Entities></data>";
  Unpacked c(merge(names_doc({"a", "b"}), empty, &rc));
  EXPECT_EQ(c.n, 2);

  // The bad documents lack n_entity, are cut off, or declare 2 entities and hold 1. merge itself
  // checks that no text comes back.
  for (const char* bad : {"<data><Entities></Entities></data>", "<data>",
                          "<data><Entities><n_entity>2</n_entity><entity><name>a</name></entity></Entities></data>"}) {
    merge(names_doc({"a"}), bad, &rc);
    EXPECT_EQ(rc, -1) << bad;
  }
}

}  // namespace
