// URL category lists: the list and request documents, copy and release, and
// the built-in list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/engine/recmem.h"
#include "records/sitecat/sitecat_builtin.h"
#include "records/sitecat/sitecat_doc.h"
#include "runtime/text/vkbase64.h"
#include "runtime/xml/xmlhelperstl.h"
#include "support/testroot.h"

namespace {

// Frees the whole chain from its head, so a List must own the first node and nothing else may own
// a later one. unique_ptr skips the deleter for null, so an empty List is fine.
struct ListDeleter {
  void operator()(sitecat_cat* l) const { free_cat_list(l); }
};
using List = std::unique_ptr<sitecat_cat, ListDeleter>;

// Builds a single node that the caller owns. rec_calloc zeroes it, so prox is null, custom is 0
// and icone stays null unless one is given. The other fields follow from the number, so tests can
// recompute them: 7 gives a pai of 3 and serial bytes 7 to 22.
sitecat_cat* new_cat(vki32 id, const char* nome, const char* icone = nullptr) {
  auto* c = static_cast<sitecat_cat*>(rec_calloc(1, sizeof(sitecat_cat)));
  std::snprintf(c->nome, sizeof c->nome, "%s", nome);
  std::snprintf(c->desc, sizeof c->desc, "about %s", nome);
  c->id = id;
  c->pai = id / 2;
  for (int i = 0; i < 16; ++i) c->serial[i] = static_cast<vku8>(id + i);
  if (icone != nullptr) c->icone = rec_strdup(icone);
  return c;
}

// A list in the given order.
List make_list(const std::vector<vki32>& ids) {
  sitecat_cat* head = nullptr;
  // Goes through the ids backwards because each node is put in front of the last: for {1, 2, 3} it
  // links 3, then 2, then 1, and the list starts at 1.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    sitecat_cat* c = new_cat(*it, ("cat" + std::to_string(*it)).c_str(), "aWNvbg==");
    c->prox = head;
    head = c;
  }
  return List(head);
}

std::vector<vki32> ids_of(const sitecat_cat* l) {
  std::vector<vki32> out;
  for (; l != nullptr; l = l->prox) out.push_back(l->id);
  return out;
}

// Copies the document into a string by its length and then returns the writer's buffer to libxml's
// own free function, so callers have nothing to release.
std::string pack(const sitecat_cat* list, const void* serial = nullptr, vku32 t = 0, const char* lingua = nullptr) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(sitecat_pack_cat_list(&text, &len, list, serial, t, lingua), 0);
  std::string out(text, static_cast<size_t>(len));
  XmlHelperStl::_xmlFree(text);
  return out;
}

// A failed reading is recorded but not fatal, so the List may be null. Tests that go on to use the
// nodes check for that where it could happen.
List unpack(const std::string& text, bool icons = true) {
  sitecat_cat* l = nullptr;
  EXPECT_EQ(
      sitecat_unpack_cat_list_ex(text.data(), static_cast<int>(text.size()), &l, nullptr, nullptr, nullptr, icons), 0);
  return List(l);
}

// ---- list documents

TEST(SitecatDoc, WrittenReadAndClonedKeepsTheOrderRules) {
  // Reading reverses the list and cloning reverses it again, so 1, 2, 3 comes back as 3, 2, 1 and
  // its clone is 1, 2, 3. A change to either order would show in one of the two id checks.
  List src = make_list({1, 2, 3});
  std::string text = pack(src.get());
  std::string out;
  // The document goes to xmllint on its standard input, which is what the "-" stands for.
  ASSERT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &text), 0);
  List back = unpack(text);
  EXPECT_EQ(ids_of(back.get()), (std::vector<vki32>{3, 2, 1}));
  sitecat_cat* copy = nullptr;
  ASSERT_EQ(clone_categories_list(back.get(), &copy), 0);
  // Ownership is taken at once, so a failing assertion further down still releases the copy.
  List copied(copy);
  EXPECT_EQ(ids_of(copied.get()), (std::vector<vki32>{1, 2, 3}));
  for (const sitecat_cat* c = copied.get(); c != nullptr; c = c->prox) {
    EXPECT_EQ(std::string(c->nome), "cat" + std::to_string(c->id));
    EXPECT_EQ(std::string(c->desc), "about cat" + std::to_string(c->id));
    EXPECT_EQ(c->pai, c->id / 2);
    ASSERT_NE(c->icone, nullptr);
    EXPECT_STREQ(c->icone, "aWNvbg==");
  }
}

// The three numbers sit on the limits: 127 is neither custom nor given a serial, 128 is custom but
// has no serial, and 129 has both.
TEST(SitecatDoc, CustomAndSerialFollowTheNumber) {
  const struct {
    vki32 id;
    bool custom, serial;
  } cases[] = {{127, false, false}, {128, true, false}, {129, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    List l(new_cat(c.id, "x"));
    l->custom = 1;  // the writer decides from the number alone
    std::string text = pack(l.get());
    EXPECT_NE(text.find(c.custom ? "<custom>1</custom>" : "<custom>0</custom>"), std::string::npos);
    EXPECT_EQ(text.find("<serial>") != std::string::npos, c.serial);
    List back = unpack(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->custom, c.custom ? 1 : 0);
    // Stays all zero for 127 and 128, since a category read without a serial element has to come
    // back with a zeroed one.
    vku8 expect[16] = {};
    if (c.serial) std::memcpy(expect, l->serial, 16);
    EXPECT_EQ(0, std::memcmp(back->serial, expect, 16));
  }
}

TEST(SitecatDoc, IconsAreOptional) {
  List l(new_cat(5, "no icon"));
  std::string text = pack(l.get());
  EXPECT_EQ(text.find("<icone"), std::string::npos);
  // The temporary List lives until the end of the whole statement, so its node can be read here
  // without keeping the list.
  EXPECT_EQ(unpack(text)->icone, nullptr);

  std::string empty_icon = "<data><categorias><categoria><icone/><id>4</id></categoria></categorias></data>";
  // An empty icone element reads as null, the same as no element at all.
  EXPECT_EQ(unpack(empty_icon)->icone, nullptr);
  List with_icon(new_cat(6, "icon", "QUJD"));
  // With icons off the reader leaves the icon out even though the document has one.
  EXPECT_EQ(unpack(pack(with_icon.get()), false)->icone, nullptr);
  EXPECT_STREQ(unpack(pack(with_icon.get()), true)->icone, "QUJD");
}

TEST(SitecatDoc, ListValuesSerialTimeAndLanguage) {
  // Bytes 0xF0 to 0xFF, so every one has its top bit set and sign mistakes in the conversion would
  // show.
  vku8 serial[16];
  for (int i = 0; i < 16; ++i) serial[i] = static_cast<vku8>(0xF0 + i);
  List l = make_list({7});
  std::string text = pack(l.get(), serial, 1156445171u, "pt_br");
  vku8 got[16] = {};
  vku32 t = 0;
  char* lang = nullptr;
  sitecat_cat* cats = nullptr;
  ASSERT_EQ(sitecat_unpack_cat_list(text.data(), static_cast<int>(text.size()), &cats, got, &t, &lang), 0);
  // Takes over the nodes, which is why cats can be set to null and used again below without losing
  // them.
  List owned(cats);
  EXPECT_EQ(0, std::memcmp(got, serial, 16));
  EXPECT_EQ(t, 1156445171u);
  EXPECT_STREQ(lang, "pt_br");
  // The language is handed over as a separate malloc block, so it isn't released with the list.
  std::free(lang);

  // Without a serial only its first byte is set; the language is cut to 5.
  std::string bare =
      "<other><last_mod_time>12</last_mod_time><idioma>en_us_x</idioma>"
      "<categorias><categoria><id>1</id></categoria></categorias></other>";
  // A known filling shows which bytes the reader touches: byte 0 becomes 0 and byte 1 keeps 0xAA.
  // A caller who needs a clean serial has to zero the array first.
  std::memset(got, 0xAA, sizeof got);
  cats = nullptr;
  ASSERT_EQ(sitecat_unpack_cat_list(bare.data(), static_cast<int>(bare.size()), &cats, got, &t, &lang), 0);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0xAA);
  EXPECT_EQ(t, 12u);
  EXPECT_STREQ(lang, "en_us");
  // The time and the language were still read under this root, so an empty list with a return of 0
  // isn't a failure.
  EXPECT_EQ(cats, nullptr);  // the root is not data: no categories
  std::free(lang);
}

// The same word arrives in three encodings: as the UTF-8 pair C3 A3, as the single Latin-1 byte E3
// and as the reference to character E3. All of them have to end up as C3 A3 in nome.
TEST(SitecatDoc, TextsComeOutUtf8WhateverTheDocumentUsed) {
  const struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"raw UTF-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><data><categorias><categoria>"
       "<nome>Divers\xC3\xA3o</nome></categoria></categorias></data>"},
      {"raw Latin-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><data><categorias><categoria>"
       "<nome>Divers\xE3o</nome></categoria></categorias></data>"},
      {"character reference",
       "<data><categorias><categoria><nome>Divers&#xE3;o</nome></categoria></categorias></data>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    List l = unpack(c.doc);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->nome, "Divers\xC3\xA3o");
    // Written again and read back, the text stays as it is.
    EXPECT_STREQ(unpack(pack(l.get()))->nome, "Divers\xC3\xA3o");
  }
  // Markup characters and a character beyond Latin-1 survive a round trip.
  List odd(new_cat(9, "a&b <c> \xE2\x82\xAC"));
  EXPECT_STREQ(unpack(pack(odd.get()))->nome, "a&b <c> \xE2\x82\xAC");
}

TEST(SitecatDoc, LongTextsAreCutWithoutSplittingACharacter) {
  // 54 bytes of n and then a two-byte character: a cut at 55 would keep its first byte alone, so
  // the reader goes back to 54.
  std::string name(54, 'n');
  name += "\xC3\xA9\xC3\xA9";  // the cut at 55 bytes falls inside the first
  std::string doc = "<data><categorias><categoria><nome>" + name + "</nome><desc>" + std::string(400, 'd') +
                    "</desc></categoria></categorias></data>";
  List l = unpack(doc);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(l->nome), std::string(54, 'n'));
  // One-byte characters give no reason to step back, so the description is cut at exactly 255.
  EXPECT_EQ(std::string(l->desc), std::string(255, 'd'));
}

TEST(SitecatDoc, BadTextsFailWithNothingLeft) {
  const std::string texts[] = {"", "not xml", "<data><unclosed></data>"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The outputs start at an address that is never dereferenced, so finding null afterwards
    // proves that the reader cleared them on failure.
    sitecat_cat* l = reinterpret_cast<sitecat_cat*>(0x1);
    char* lang = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(sitecat_unpack_cat_list(t.data(), static_cast<int>(t.size()), &l, nullptr, nullptr, &lang), 1);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(lang, nullptr);
    sitecat_cats_req req{};
    EXPECT_EQ(sitecat_unpack_cat_list_req(t.data(), static_cast<int>(t.size()), &req), 1);
  }
  sitecat_cat* l = nullptr;
  // A null text is refused with the same code as a malformed one, even with a length that isn't
  // zero.
  EXPECT_EQ(sitecat_unpack_cat_list(nullptr, 10, &l, nullptr, nullptr, nullptr), 1);
}

// The n-th allocation fails, for every n until the operation gets through.
unsigned long g_fail_at = 0;
// True lets the allocation go ahead; only the call numbered g_fail_at is refused.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

// The operation returns true once it has succeeded and false when it failed, and has to release
// whatever it obtained itself. If it makes k allocations through the hook, rounds 1 to k each fail
// one of them and round k+1 gets through, provided the numbering starts again each time the hook
// is installed.
template <typename Op>
void for_each_failing_allocation(Op op) {
  for (g_fail_at = 1;; ++g_fail_at) {
    SCOPED_TRACE(g_fail_at);
    rec_set_alloc_hook(fail_nth);
    bool done = op();
    // Removed before the loop can end, so no later code runs with a failing allocator.
    rec_set_alloc_hook(nullptr);
    if (done) break;
    // Stops the loop if the operation never succeeds; without it such an operation would run for
    // ever.
    ASSERT_LT(g_fail_at, 500u);
  }
}

TEST(SitecatDoc, AllocationFailuresLeaveNothingBehind) {
  // Category 200 is above 128, so it carries a serial and the failures also reach the handling of
  // that field.
  List src = make_list({1, 2, 3, 200});
  std::string text = pack(src.get(), nullptr, 0, "en_us");
  for_each_failing_allocation([&] {
    sitecat_cat* l = nullptr;
    char* lang = nullptr;
    int rc = sitecat_unpack_cat_list(text.data(), static_cast<int>(text.size()), &l, nullptr, nullptr, &lang);
    if (rc != 0) {
      // Both outputs must be null on failure, so there is nothing for this branch to free.
      EXPECT_EQ(l, nullptr);
      EXPECT_EQ(lang, nullptr);
      return false;
    }
    EXPECT_EQ(ids_of(l), (std::vector<vki32>{200, 3, 2, 1}));
    free_cat_list(l);
    std::free(lang);
    return true;
  });
  for_each_failing_allocation([&] {
    // Starts as a non-null address to show that a failed clone clears its output and doesn't leave
    // a partly built list there.
    sitecat_cat* copy = reinterpret_cast<sitecat_cat*>(0x1);
    if (clone_categories_list(src.get(), &copy) != 0) {
      EXPECT_EQ(copy, nullptr);
      return false;
    }
    // The source runs 1, 2, 3, 200, and a single clone reverses it.
    EXPECT_EQ(ids_of(copy), (std::vector<vki32>{200, 3, 2, 1}));
    free_cat_list(copy);
    return true;
  });
}

// ---- request documents

TEST(SitecatDoc, RequestRoundTripAndLanguageCut) {
  sitecat_cats_req req{};
  std::strcpy(req.lingua, "en_us");
  // Too large for a signed 32-bit value, so the writer and the reader both have to treat the time
  // as unsigned.
  req.last_mod_time = 4000000000u;
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(sitecat_pack_cat_list_req(&text, &len, &req), 0);
  std::string doc(text, static_cast<size_t>(len));
  XmlHelperStl::_xmlFree(text);
  // Searching for the adjoining elements as one piece also fixes their order.
  EXPECT_NE(doc.find("<sitecat_cats_req><lingua>en_us</lingua><last_mod_time>4000000000</last_mod_time>"),
            std::string::npos);
  sitecat_cats_req back{};
  ASSERT_EQ(sitecat_unpack_cat_list_req(doc.data(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_STREQ(back.lingua, "en_us");
  EXPECT_EQ(back.last_mod_time, 4000000000u);

  std::string longer = "<r><lingua>portugues</lingua></r>";
  // Filled with x so that nothing left over can pass for a result: the reader has to write the
  // terminator after "portu" itself and set the missing time to 0. The root is named r here, so a
  // request, unlike a category list, is read whatever its root is called.
  std::memset(&back, 'x', sizeof back);
  ASSERT_EQ(sitecat_unpack_cat_list_req(longer.data(), static_cast<int>(longer.size()), &back), 0);
  EXPECT_STREQ(back.lingua, "portu");
  EXPECT_EQ(back.last_mod_time, 0u);
}

// ---- the built-in list

const char* const kPortuguese[30] = {"Indefinida",
                                     "Sexo explícito",
                                     "Preconceito / Racismo",
                                     "Álcool/Fumo",
                                     "Jogos de azar",
                                     "Violência",
                                     "Misticismo",
                                     "Diversão",
                                     "Jogos",
                                     "Hobby",
                                     "Investimento",
                                     "Oferta/Procura de empregos",
                                     "Viagem e turismo",
                                     "Veículos",
                                     "Noticias",
                                     "Encontros",
                                     "Compras",
                                     "Esporte",
                                     "Chat",
                                     "Erotismo",
                                     "Portal l Buscador",
                                     "Hacker",
                                     "Crimes",
                                     "Música / MP3",
                                     "Webmail",
                                     "Navegação Anônima",
                                     "Blog/Fotolog",
                                     "Governo",
                                     "Ganhe Navegando",
                                     "Rede de relacionamento"};

// The return code is checked for every language, and one with no texts in the list also gives
// SITECAT_V3_OK.
List builtin(const char* lingua) {
  sitecat_cat* l = nullptr;
  EXPECT_EQ(sitecat_get_v3_cat_list(&l, lingua), SITECAT_V3_OK);
  return List(l);
}

TEST(SitecatBuiltin, PortugueseListHasTheThirtyInReverseOrder) {
  List l = builtin("pt_br");
  // Counts down beside the list, which begins at 30. It ends at 0 only if exactly thirty nodes
  // were seen, and the final check relies on that.
  int expected_id = 30;
  for (const sitecat_cat* c = l.get(); c != nullptr; c = c->prox, --expected_id) {
    SCOPED_TRACE(expected_id);
    // Fatal because a list longer than thirty would otherwise index before the start of
    // kPortuguese.
    ASSERT_GE(expected_id, 1);
    EXPECT_EQ(c->id, expected_id);
    // The table is in ascending order, so category 30 is compared with entry 29 and category 1
    // with entry 0.
    EXPECT_STREQ(c->nome, kPortuguese[expected_id - 1]);
    EXPECT_GT(std::strlen(c->desc), 20u);
    EXPECT_EQ(c->pai, 0);
    EXPECT_EQ(c->custom, 0);
    // A PNG 32 pixels wide.
    unsigned char* png = nullptr;
    size_t n = 0;
    ASSERT_EQ(VkBase64Decode(c->icone, &png, &n), 1);
    // In a PNG the 8-byte signature is followed by 4 bytes of chunk length and 4 of chunk type, so
    // the width starts at byte 16 and the height ends at byte 23. The size is checked before those
    // bytes are read.
    ASSERT_GT(n, 24u);
    EXPECT_EQ(0, std::memcmp(png, "\x89PNG\r\n\x1a\n", 8));
    // The width is stored with its highest byte first, so 0, 0, 0, 0x20 is 32.
    EXPECT_EQ(0, std::memcmp(png + 16, "\0\0\0\x20", 4));
    std::free(png);
  }
  EXPECT_EQ(expected_id, 0);
}

TEST(SitecatBuiltin, OtherLanguages) {
  List en = builtin("en_us");
  // The list is in reverse order here too, so its first node is category 30.
  EXPECT_STREQ(en->nome, "Relationship network");
  for (const sitecat_cat* c = en.get(); c != nullptr; c = c->prox) {
    SCOPED_TRACE(c->id);
    switch (c->id) {
      case 2:
        // The trailing space is part of the stored name, and trimming the texts on reading would
        // break this check and the two like it below.
        EXPECT_STREQ(c->nome, "Explicit Sex ");
        break;
      case 17:
        EXPECT_STREQ(c->nome, "Shopping ");
        break;
      case 18:
        EXPECT_STREQ(c->nome, "Sports ");
        break;
      case 1:
        EXPECT_STREQ(c->desc, "Websites that fit into no other category.");
        break;
      case 29:
        EXPECT_NE(std::strstr(c->desc, "www."), nullptr);
        break;
      default:
        break;
    }
  }
  // A language the list doesn't have is no error: all thirty categories come back, with empty
  // names and descriptions.
  List none = builtin("fr_fr");
  EXPECT_EQ(ids_of(none.get()).size(), 30u);
  for (const sitecat_cat* c = none.get(); c != nullptr; c = c->prox) {
    EXPECT_STREQ(c->nome, "");
    EXPECT_STREQ(c->desc, "");
  }
}

TEST(SitecatBuiltin, BlockInflatesToAValidDocumentOfTheRecordedSize) {
  // Built with an explicit size because compressed data may contain NUL bytes.
  std::string block(reinterpret_cast<const char*>(cats32_xml), cats32_xml_size);
  std::string text;
  ASSERT_EQ(run_tool({"zlib-flate", "-uncompress"}, &text, &block), 0);
  // The recorded size has to be updated together with the block, or this check fails.
  EXPECT_EQ(text.size(), cats32_xml_text_size);
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &text), 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
}

TEST(SitecatBuiltin, FailuresLeaveNoList) {
  for_each_failing_allocation([&] {
    sitecat_cat* l = reinterpret_cast<sitecat_cat*>(0x1);
    int rc = sitecat_get_v3_cat_list(&l, "pt_br");
    if (rc != 0) {
      // The very first allocation has its own code, and a failure in any later one is reported as
      // SITECAT_V3_EXTRACT.
      EXPECT_EQ(rc, g_fail_at == 1 ? SITECAT_V3_NO_MEMORY : SITECAT_V3_EXTRACT);
      EXPECT_EQ(l, nullptr);
      return false;
    }
    free_cat_list(l);
    return true;
  });
  // The name is complete for pt_br, so the absent description is what makes the reading fail.
  std::string doc =
      "<data><categorias><categoria><nome><pt_br>a</pt_br></nome><id>1</id></categoria>"
      "</categorias></data>";
  xmlDocPtr d = XmlHelperStl::createDocFromMemData(doc.data(), static_cast<int>(doc.size()));
  sitecat_cat* l = reinterpret_cast<sitecat_cat*>(0x1);
  EXPECT_EQ(desempacota_base_cat_list(d, &l, "pt_br"), 1);  // no desc
  EXPECT_EQ(l, nullptr);
  // The document stays with the caller, even after a failed reading, and is freed here.
  XmlHelperStl::_xmlFreeDoc(d);
}

}  // namespace
