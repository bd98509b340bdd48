// Access rules by user, group and address: round trips of both lists, the
// count after the items, the defaults and refusals, and a long list.
#include "records/profiles/acesso_doc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// Builds rule lists in memory, packs them to XML, unpacks them again and compares the result as
// text. The rule builders make the input, pack and Unpacked choose between the two record types at
// compile time, and shape flattens a list into one string so that a single comparison covers
// order, fields and sources. Other tests feed hand-written XML to pin the return codes, and
// require the output list to be null after a failure. Lists built by hand are released with the
// libera functions, while Unpacked releases what it parsed.
acesso_def* rule(vki8 tipo, const char* nome, const char* acl, vku8 enabled, std::initializer_list<const char*> src) {
  auto* a = new_rec<acesso_def>();
  a->tipo = tipo;
  std::strcpy(a->nome, nome);
  std::strcpy(a->auth, "Local");
  std::strcpy(a->acl, acl);
  a->enabled = enabled;
  if (src.size() > 0) a->src_ents = make_list(src);
  return a;
}

acesso_ip_def* ip_rule(const char* acl, vku8 enabled, std::initializer_list<const char*> src) {
  auto* a = new_rec<acesso_ip_def>();
  std::strcpy(a->acl, acl);
  a->enabled = enabled;
  // With no names src_ents stays null, which packs as size 0. That differs from an allocated list
  // without names, which packs as size 1.
  if (src.size() > 0) a->src_ents = make_list(src);
  return a;
}

// One entry per rule, each closed by a semicolon, so a null head gives "" and any rule gives more
// than that. A null source list shows as null and an allocated empty one as [], which keeps the
// two apart in comparisons.
std::string shape(const acesso_def* head) {
  std::string s;
  for (const acesso_def* a = head; a != nullptr; a = a->prox)
    s += std::to_string(a->tipo) + ":" + a->nome + "@" + a->auth + "->" + a->acl + " on=" + std::to_string(a->enabled) +
         " src=" + names_text(a->src_ents) + ";";
  return s;
}

std::string shape(const acesso_ip_def* head) {
  std::string s;
  for (const acesso_ip_def* a = head; a != nullptr; a = a->prox)
    s += std::string(a->acl) + " on=" + std::to_string(a->enabled) + " src=" + names_text(a->src_ents) + ";";
  return s;
}

// T selects the packer; if constexpr drops the other branch, which would not compile for this
// record type. A failed pack is reported but does not stop the calling test.
template <typename T>
std::string pack(const T* head) {
  char* text = nullptr;
  int len = 0;
  int rc;
  if constexpr (std::is_same_v<T, acesso_def>)
    rc = empacota_acesso(&text, &len, head);
  else
    rc = empacota_acesso_ip(&text, &len, head);
  EXPECT_EQ(rc, 0);
  return take_doc(text, len);
}

// Parses in the constructor and releases the list in the destructor, so a test that leaves early
// on a failed ASSERT still frees what was parsed.
template <typename T>
struct Unpacked {
  // Starts at a non-null dummy so that a null head afterwards proves the parser wrote it. The
  // destructor hands head to the release function, so the parser has to set it on failures as
  // well.
  T* head = reinterpret_cast<T*>(1);
  int rc;
  explicit Unpacked(const std::string& doc) {
    if constexpr (std::is_same_v<T, acesso_def>)
      rc = desempacota_acesso(doc.c_str(), static_cast<int>(doc.size()), &head);
    else
      rc = desempacota_acesso_ip(doc.c_str(), static_cast<int>(doc.size()), &head);
  }
  ~Unpacked() {
    if constexpr (std::is_same_v<T, acesso_def>)
      libera_acesso(&head);
    else
      libera_acesso_ip(&head);
  }
};

TEST(AcessoDoc, UserAndGroupRulesRoundTripInOrder) {
  acesso_def* head = rule(1, "maria", "financeiro", 1, {"a", "b"});
  head->prox = rule(0, "Vendas \xC1rea", "vendas", 0, {});
  std::string doc = pack(head);
  expect_valid_doc(doc);
  // The sources travel as base64 of names that each end in a zero byte, with one more zero closing
  // the list: "a" and "b" become 61 00 62 00 00, hence ents_size 5. The byte C1 is written as a
  // character reference, and n_acesso follows the items.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\"?>\n<data><acessos><acesso><tipo>1</tipo><nome>maria</nome><auth>Local</auth>"
            "<acl>financeiro</acl><enabled>1</enabled><ents_size>5</ents_size><src_ents>YQBiAAA=</src_ents></acesso>"
            "<acesso><tipo>0</tipo><nome>Vendas &#xC1;rea</nome><auth>Local</auth><acl>vendas</acl><enabled>0"
            "</enabled><ents_size>0</ents_size><src_ents/></acesso><n_acesso>2</n_acesso></acessos></data>\n");
  Unpacked<acesso_def> back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(shape(back.head),
            "1:maria@Local->financeiro on=1 src=[a,b,];0:Vendas \xC1rea@Local->vendas on=0 src=null;");
  // Packing the parsed list again must give the same bytes, which also catches a field that shape
  // does not print.
  EXPECT_EQ(pack(back.head), doc);
  libera_acesso(&head);
}

TEST(AcessoDoc, AddressRulesRoundTripInOrder) {
  acesso_ip_def* head = ip_rule("visitantes", 1, {"rede wifi"});
  head->prox = ip_rule("servidores", 5, {});
  head->prox->prox = ip_rule("vazia", 1, {});
  head->prox->prox->src_ents = make_list({});  // allocated, no names: size 1
  std::string doc = pack(head);
  expect_valid_doc(doc);
  // "rede wifi" takes 9 bytes, its terminator and the closing zero, so 11. The empty list is the
  // closing zero alone, AA== in base64. An enabled value of 5 passes through unchanged rather than
  // being reduced to 0 or 1.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\"?>\n<data><acessos><acesso><acl>visitantes</acl><enabled>1</enabled><ents_size>11"
            "</ents_size><src_ents>cmVkZSB3aWZpAAA=</src_ents></acesso><acesso><acl>servidores</acl><enabled>5"
            "</enabled><ents_size>0</ents_size><src_ents/></acesso><acesso><acl>vazia</acl><enabled>1</enabled>"
            "<ents_size>1</ents_size><src_ents>AA==</src_ents></acesso><n_acesso>3</n_acesso></acessos></data>\n");
  Unpacked<acesso_ip_def> back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(shape(back.head), "visitantes on=1 src=[rede wifi,];servidores on=5 src=null;vazia on=1 src=[];");
  EXPECT_EQ(pack(back.head), doc);
  libera_acesso_ip(&head);
}

TEST(AcessoDoc, CountsDefaultsAndRefusals) {
  // Left without its closing tag so that each case can close it, and without enabled, so the
  // parsed rule shows the default of 2.
  const std::string one = "<acesso><tipo>1</tipo><nome>u</nome><auth>Local</auth><acl>p</acl><ents_size>0</ents_size>";
  const std::string two =
      "<acesso><tipo>0</tipo><nome>g</nome><auth>LDAP</auth><acl>q</acl><enabled>1</enabled>"
      "<ents_size>3</ents_size><src_ents>eAAA</src_ents></acesso>";
  // Each row holds the body, the return code and the expected shape. The count decides how many
  // items are read: with two items present, 1 returns just the first, while 3 fails with -8. A
  // missing element gives -6, including src_ents when ents_size is above 0; a tipo that is not a
  // number gives -2, and a negative ents_size gives -4.
  for (const auto& [body, rc, want] : std::vector<std::tuple<std::string, int, std::string>>{
           {one + "</acesso>" + two + "<n_acesso>2</n_acesso>", 0,
            "1:u@Local->p on=2 src=null;0:g@LDAP->q on=1 src=[x,];"},
           // No count, or one that is not a number: no rules.
           {one + "</acesso>" + two, 0, ""},
           {one + "</acesso>" + two + "<n_acesso>dois</n_acesso>", 0, ""},
           {one + "</acesso><n_acesso>-1</n_acesso>", 0, ""},
           {one + "</acesso>" + two + "<n_acesso>1</n_acesso>", 0, "1:u@Local->p on=2 src=null;"},
           {one + "</acesso>" + two + "<n_acesso>3</n_acesso>", -8, ""},
           {"<acesso><tipo>1</tipo><nome>u</nome><acl>p</acl><ents_size>0</ents_size></acesso><n_acesso>1</n_acesso>",
            -6, ""},
           {"<acesso><tipo>1</tipo><nome>u</nome><auth>A</auth><acl>p</acl></acesso><n_acesso>1</n_acesso>", -6, ""},
           {"<acesso><tipo>1</tipo><nome>u</nome><auth>A</auth><acl>p</acl><ents_size>3</ents_size></acesso>"
            "<n_acesso>1</n_acesso>",
            -6, ""},
           {"<acesso><tipo>x</tipo><nome>u</nome><auth>A</auth><acl>p</acl><ents_size>0</ents_size></acesso>"
            "<n_acesso>1</n_acesso>",
            -2, ""},
           {"<acesso><tipo>1</tipo><nome>u</nome><auth>A</auth><acl>p</acl><ents_size>-4</ents_size></acesso>"
            "<n_acesso>1</n_acesso>",
            -4, ""},
       }) {
    Unpacked<acesso_def> back("<data><acessos>" + body + "</acessos></data>");
    EXPECT_EQ(back.rc, rc) << body;
    EXPECT_EQ(shape(back.head), want) << body;
    if (want.empty()) {
      EXPECT_EQ(back.head, nullptr) << body;
    }
  }
  Unpacked<acesso_ip_def> no_acl(
      "<data><acessos><acesso><ents_size>0</ents_size></acesso><n_acesso>1</n_acesso>"
      "</acessos></data>");
  EXPECT_EQ(no_acl.rc, -6);
  EXPECT_EQ(no_acl.head, nullptr);
  // An empty text and a document without rules both count as success with a null list, not as
  // errors.
  for (const char* empty : {"", "<data/>"}) {
    Unpacked<acesso_ip_def> back(empty);
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.head, nullptr);
  }
  // A null output pointer is refused with -3, even though this document holds no rules to hand
  // back.
  EXPECT_EQ(desempacota_acesso("<data/>", 7, nullptr), -3);
  EXPECT_EQ(desempacota_acesso_ip("<data/>", 7, nullptr), -3);
  // The dummy pointer and the length of -1 show that packing an empty list really writes both
  // outputs: null and 0, with no XML produced.
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(empacota_acesso(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_acesso_ip(nullptr, &len, nullptr), -3);
}

// No memory for a rule or its list part way through: -4, and nothing stays
// behind.
TEST(AcessoDoc, ShortOfMemoryHandsBackNothing) {
  acesso_def* head = rule(1, "a", "p", 1, {"x"});
  head->prox = rule(0, "b", "q", 1, {"y", "z"});
  std::string doc = pack(head);
  libera_acesso(&head);
  int failures = each_allocation_failing(
      [&] {
        acesso_def* out = reinterpret_cast<acesso_def*>(1);
        int rc = desempacota_acesso(doc.c_str(), static_cast<int>(doc.size()), &out);
        if (rc != 0) {
          EXPECT_EQ(out, nullptr);
        }
        // Runs after failures too, when out is null, so releasing a null list has to be harmless.
        libera_acesso(&out);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // Two rules, each needing one record and one source list, make four allocations that can fail.
  EXPECT_EQ(failures, 4);
}

// A name as long as the member holds, and a longer one cut to fit.
TEST(AcessoDoc, LongNamesAreCutToTheirMembers) {
  const std::string full(ACESSO_NOME_SIZE - 1, 'n');
  const std::string doc = "<data><acessos><acesso><tipo>1</tipo><nome>" + full + "xyz</nome><auth>" +
                          std::string(100, 'a') +
                          "</auth><acl>p</acl><ents_size>0</ents_size></acesso><n_acesso>1"
                          "</n_acesso></acessos></data>";
  Unpacked<acesso_def> back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(std::string(back.head->nome), full);
  // 100 characters go in and 63 come back. The cut is silent: the return code is still 0.
  EXPECT_EQ(std::string(back.head->auth), std::string(63, 'a'));
  EXPECT_TRUE(has(pack(back.head), "<nome>" + full + "</nome>"));
}

// The session daemon reads these lists on every reload: a list of 100,000
// rules comes back whole and in order, and nothing stays behind on a failure
// part way through.
TEST(AcessoDoc, HundredThousandRules) {
  constexpr int kRules = 100000;
  acesso_def* head = nullptr;
  // Points at the link to fill next, first head and then the prox of the newest rule, so each
  // append takes constant time instead of walking the list.
  acesso_def** tail = &head;
  for (int i = 0; i < kRules; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "user%06d", i);
    *tail = rule(static_cast<vki8>(i % 2), name, "perfil", 1, {"rede"});
    tail = &(*tail)->prox;
  }
  std::string doc = pack(head);
  Unpacked<acesso_def> back(doc);
  ASSERT_EQ(back.rc, 0);
  int n = 0;
  const acesso_def* a = back.head;
  // Walks both lists together. A mismatch breaks out before n is raised, leaving it short of
  // kRules, as does a parsed list that ends early.
  for (const acesso_def* b = head; a != nullptr && b != nullptr; a = a->prox, b = b->prox, n++)
    if (std::strcmp(a->nome, b->nome) != 0 || a->tipo != b->tipo) break;
  EXPECT_EQ(n, kRules);
  // Null here means the parsed list has no extra rules after the last one compared.
  EXPECT_EQ(a, nullptr);

  // The last item without its profile: the whole list is released.
  size_t last = doc.rfind("<acl>perfil</acl>");
  std::string broken = doc;
  broken.erase(last, std::strlen("<acl>perfil</acl>"));
  Unpacked<acesso_def> failed(broken);
  EXPECT_EQ(failed.rc, -6);
  EXPECT_EQ(failed.head, nullptr);
  libera_acesso(&head);
}

}  // namespace
