// The URL category list file: written, checked with gzip and xmllint, read
// back; the web proxy (a real child process) is told.
#include "store/profiles/clfwverify_sitecat.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "profsupport.h"
#include "records/engine/recmem.h"

namespace {

using namespace proffix;

// Puts a new node in front of next, so nested calls build the list from its tail: the call in
// SavedListIsReadBack gives news, then games. A name longer than the field is cut.
sitecat_cat* category(const char* name, int id, sitecat_cat* next) {
  auto* c = static_cast<sitecat_cat*>(std::calloc(1, sizeof(sitecat_cat)));
  std::snprintf(c->nome, sizeof c->nome, "%s", name);
  c->id = id;
  c->prox = next;
  return c;
}

class SitecatFile : public StoreTest {};

TEST_F(SitecatFile, MissingFileGivesTheDefaults) {
  // Every output starts with junk or a wrong value, so the defaults must come from the loader.
  sitecat_cat* list = reinterpret_cast<sitecat_cat*>(0x1);
  char serial[kSitecatSerialSize];
  std::memset(serial, 'x', sizeof serial);
  vku32 t = 9;
  char* lingua = nullptr;
  ASSERT_EQ(clfwverify_load_cat_list(&list, serial, &t, &lingua), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(serial[0], '\0');
  EXPECT_EQ(t, 0u);
  ASSERT_NE(lingua, nullptr);
  EXPECT_STREQ(lingua, "pt_br");
  // Even the default language is a heap string that the caller frees.
  std::free(lingua);
}

TEST_F(SitecatFile, SavedListIsReadBack) {
  watch({"fwwebproxd"});
  sitecat_cat* list = category("news", 2, category("games", 1, nullptr));
  const char serial_in[kSitecatSerialSize] = "abc123";
  ASSERT_EQ(clfwverify_save_cat_list(list, serial_in, 1700000000u, "en_us"), 0);
  free_cat_list(list);
  expect_xml(container_doc(root / kSitecatFile));
  EXPECT_EQ(signals(), (Sigs{{"fwwebproxd", {SIGURG}}}));

  char serial[kSitecatSerialSize] = {};
  vku32 t = 0;
  char* lingua = nullptr;
  // The pointer still holds the freed list, so it is cleared before it is used as an output.
  list = nullptr;
  ASSERT_EQ(clfwverify_load_cat_list_ex(&list, serial, &t, &lingua, false), 0);
  EXPECT_STREQ(serial, "abc123");
  EXPECT_EQ(t, 1700000000u);
  EXPECT_STREQ(lingua, "en_us");
  int n = 0;
  for (const sitecat_cat* c = list; c != nullptr; c = c->prox) ++n;
  EXPECT_EQ(n, 2);
  free_cat_list(list);
  std::free(lingua);

  // The length prefix, low byte first, says 5, which is exactly the size of "<a><b". The failure
  // therefore comes from the unclosed elements, and both pointers, stale from the frees above,
  // must come back null.
  root.write(kSitecatFile, std::string("\x05\0\0\0", 4) + "<a><b");
  EXPECT_EQ(clfwverify_load_cat_list(&list, serial, &t, &lingua), -2001);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(lingua, nullptr);
}

}  // namespace
