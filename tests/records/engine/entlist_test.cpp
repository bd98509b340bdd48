/*
 * Checks the name-list helpers, the overflow-checked allocators and the category-list copy on
 * small inputs. The allocation-failure tests share g_fail_at and fail_nth: each picks a call
 * number, installs the hook, runs the calls under test, then removes the hook with nullptr.
 */
#include <gtest/gtest.h>

#include "records/sitecat/sitecat.h"
#include "support/recfixtures.h"

namespace {

TEST(EntListSize, MeasuresNamesAndTheFinalEmptyName) {
  EXPECT_EQ(ent_list_size(nullptr), 0);
  EXPECT_EQ(ent_list_size(""), 1);
  char* ab = make_list({"a", "b"});
  EXPECT_EQ(ent_list_size(ab), 5);
  char* copy = ent_list_dup(ab);
  // The literal's implicit terminator is the fifth byte compared.
  EXPECT_EQ(std::memcmp(copy, "a\0b\0", 5), 0);
  rec_free(copy);
  rec_free(ab);
}

TEST(EntListAlloc, AlwaysEndsWithAnEmptyNameWhateverTheBytes) {
  char* l = ent_list_alloc(3);
  std::memcpy(l, "abc", 3);  // bytes from outside with no terminator at all
  // Three letters, the zero ending that name and the zero of the empty name.
  EXPECT_EQ(ent_list_size(l), 5);
  rec_free(l);
}

TEST(RecMem, CountsAreMultipliedWithOverflowChecks) {
  size_t out = 0;
  EXPECT_TRUE(rec_mul(10, 37, &out));
  EXPECT_EQ(out, 370u);
  EXPECT_FALSE(rec_mul(SIZE_MAX / 2, 3, &out));
  // The product would fit in size_t, so overflow alone would not refuse this.
  EXPECT_FALSE(rec_mul(static_cast<size_t>(-1), 1, &out));  // a negative count
  EXPECT_EQ(rec_calloc(static_cast<size_t>(-5), sizeof(Entity)), nullptr);
  EXPECT_EQ(rec_calloc(0, 8), nullptr);
}

unsigned long g_fail_at = 0;
// Returning false fails the allocation; calls count from 1.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

TEST(RecMem, HookFailsTheChosenAllocation) {
  g_fail_at = 2;
  rec_set_alloc_hook(fail_nth);
  void* a = rec_alloc(8);
  void* b = rec_calloc(1, 8);
  void* c = rec_strdup("x");
  rec_set_alloc_hook(nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  rec_free(a);
  rec_free(c);
}

TEST(CategoryList, CopyReversesAndFailsCleanlyAtEveryAllocation) {
  sitecat_cat* list = nullptr;
  for (int id = 3; id >= 1; id--) {
    sitecat_cat* c = new_rec<sitecat_cat>();
    c->id = id;
    if (id != 2) c->icone = rec_strdup("icon");
    c->prox = list;
    list = c;
  }
  sitecat_cat* copy = nullptr;
  ASSERT_EQ(clone_categories_list(list, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->id, 3);
  EXPECT_EQ(copy->prox->id, 2);
  EXPECT_EQ(copy->prox->icone, nullptr);
  EXPECT_STREQ(copy->icone, "icon");
  free_cat_list(copy);
  // Three nodes plus two icone strings make five allocations, and the count restarts whenever the
  // hook is set.
  for (g_fail_at = 1; g_fail_at <= 5; g_fail_at++) {
    rec_set_alloc_hook(fail_nth);
    int rc = clone_categories_list(list, &copy);
    rec_set_alloc_hook(nullptr);
    EXPECT_EQ(rc, 1);
    // On the first pass copy still holds the freed list's address, so the failing call itself must
    // null it.
    EXPECT_EQ(copy, nullptr);
  }
  free_cat_list(list);
}

}  // namespace
