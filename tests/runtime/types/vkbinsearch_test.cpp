/*
 * Checks a binary search over a sorted array whose storage belongs to the caller. Table holds the
 * array and its count and gives the context their addresses once, so both sides see a moved block
 * or a raised count. Room has to be made before a record goes in. Positions are compared with
 * worked cases, std::set, std::lower_bound and std::equal_range, on ints and on larger records
 * ordered by name.
 */
#include "runtime/types/vkbinsearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Compares instead of subtracting, because a - b can overflow for values far apart. The key comes
// first and the stored record second.
int cmp_int(const void* key, const void* record) {
  int a, b;
  std::memcpy(&a, key, sizeof a);
  std::memcpy(&b, record, sizeof b);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A caller that owns a malloc'ed array and its count, as the session daemon
// does with its user-code table.
template <typename T>
struct Table {
  T* array = nullptr;
  vku32 count = 0;
  // Capacity in records. The context is never told it, so make_room() has to run before an insert.
  vku32 room = 0;
  vkbinsearch_ctx ctx = nullptr;
  explicit Table(cmp_func f) {
    // The context refers to this object's own fields, so a Table must stay where it is; a copy
    // would also free the same blocks twice.
    EXPECT_EQ(vkbinsearch_init(&ctx, reinterpret_cast<void**>(&array), sizeof(T), &count, f), 0);
  }
  ~Table() {
    std::free(array);
    std::free(ctx);
  }
  // Moves the array to a new block with room for one more record.
  void make_room() {
    if (count < room) return;
    // Capacity runs 0, 1, 3, 7, 15. The old block is still held while the new one is allocated, so
    // the address really changes, and a context that had kept the old pointer would be caught out.
    room = room * 2 + 1;
    T* moved = static_cast<T*>(std::malloc(room * sizeof(T)));
    if (count > 0) std::memcpy(moved, array, count * sizeof(T));
    std::free(array);
    array = moved;
  }
  vku32 insert(const T& key) {
    make_room();
    return vkbinsearch_insert(ctx, &key);
  }
  std::pair<int, vku32> find(const T& key) {
    // Preset to a position no test reaches, so a search that leaves it unwritten shows up, on a
    // miss as well.
    vku32 pos = 0xDEADBEEF;
    int found = vkbinsearch_get_pos(ctx, &key, &pos);
    return {found, pos};
  }
};

TEST(VkBinSearch, AnswersFoundOrTheInsertionPoint) {
  Table<int> t(cmp_int);
  EXPECT_EQ(t.find(7), std::make_pair(0, 0u));
  EXPECT_EQ(t.insert(20), 0u);
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(t.insert(10), 0u);
  EXPECT_EQ(t.insert(30), 2u);
  struct Case {
    int key;
    int found;
    // With 10, 20, 30 stored, 25 misses at 2, the index of 30, and 35 misses at 3, the count.
    vku32 pos;
  } cases[] = {{25, 0, 2}, {35, 0, 3}, {5, 0, 0}, {20, 1, 1}, {10, 1, 0}, {30, 1, 2}, {15, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(t.find(c.key), std::make_pair(c.found, c.pos)) << "key " << c.key;
  // An equal record: nothing changes and its position comes back.
  EXPECT_EQ(t.insert(20), 1u);
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(std::vector<int>(t.array, t.array + t.count), (std::vector<int>{10, 20, 30}));
}

// The session daemon's user-code records: 176 bytes, ordered by user name.
struct UserCode {
  char name[64];
  char code[112];
};
static_assert(sizeof(UserCode) == 176);

// Only the name decides, so records with different codes still count as equal. The bound keeps the
// comparison inside the field.
int cmp_user(const void* key, const void* record) {
  return std::strncmp(static_cast<const UserCode*>(key)->name, static_cast<const UserCode*>(record)->name,
                      sizeof UserCode::name);
}

UserCode user(const std::string& name) {
  UserCode u{};
  std::snprintf(u.name, sizeof u.name, "%s", name.c_str());
  std::snprintf(u.code, sizeof u.code, "code-of-%s", name.c_str());
  return u;
}

// Random inserts and searches against std::set and std::lower_bound; the
// array moves on almost every growth.
TEST(VkBinSearch, AgreesWithLowerBoundOnRandomUserTables) {
  std::mt19937 rng(4016);
  for (int round = 0; round < 40; ++round) {
    Table<UserCode> t(cmp_user);
    std::set<std::string> model;
    // With 300 draws, a small span gives mostly duplicates and a large one mostly growth.
    int span = 1 + static_cast<int>(rng() % 400);
    for (int i = 0; i < 300; ++i) {
      std::string name = "u" + std::to_string(rng() % span);
      vku32 pos = t.insert(user(name));
      model.insert(name);
      ASSERT_EQ(t.count, model.size());
      // Names sort as text in both, so "u10" comes before "u9"; the distance is the number of
      // smaller names.
      ASSERT_EQ(pos, static_cast<vku32>(std::distance(model.begin(), model.find(name))));
      ASSERT_STREQ(t.array[pos].code, ("code-of-" + name).c_str());
    }
    std::vector<std::string> sorted(model.begin(), model.end());
    for (vku32 i = 0; i < t.count; ++i) ASSERT_EQ(sorted[i], t.array[i].name);
    for (int probe = 0; probe < 200; ++probe) {
      // Names run ten past the inserted range, so some probes are certain to be absent from the
      // table.
      std::string name = "u" + std::to_string(rng() % (span + 10));
      auto lb = std::lower_bound(sorted.begin(), sorted.end(), name);
      auto [found, pos] = t.find(user(name));
      EXPECT_EQ(found, lb != sorted.end() && *lb == name ? 1 : 0) << name;
      EXPECT_EQ(pos, static_cast<vku32>(lb - sorted.begin())) << name;
    }
  }
}

// Arrays a caller filled itself may hold equal records: the answer is one of
// them, and misses still give the lower bound.
TEST(VkBinSearch, WithEqualRecordsAnswersOneOfThem) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<int> values(rng() % 40);
    for (int& v : values) v = static_cast<int>(rng() % 20) * 2;  // even keys, odd probes miss
    std::sort(values.begin(), values.end());
    int* array = values.data();
    // May be 0, which covers the search in an empty array.
    vku32 count = static_cast<vku32>(values.size());
    vkbinsearch_ctx ctx = nullptr;
    ASSERT_EQ(vkbinsearch_init(&ctx, reinterpret_cast<void**>(&array), sizeof(int), &count, cmp_int), 0);
    std::unique_ptr<vkbinsearch_ctx_s, decltype(&std::free)> owned(ctx, &std::free);
    // Stored values lie in 0 to 38, so the keys pass both ends. For 4, 4, 8, key 4 may answer 0 or
    // 1, while key 5 must answer 2.
    for (int key = -1; key <= 41; ++key) {
      vku32 pos = 0;
      int found = vkbinsearch_get_pos(ctx, &key, &pos);
      auto [lo, hi] = std::equal_range(values.begin(), values.end(), key);
      if (lo != hi) {
        EXPECT_EQ(found, 1);
        EXPECT_GE(pos, static_cast<vku32>(lo - values.begin()));
        EXPECT_LT(pos, static_cast<vku32>(hi - values.begin()));
      } else {
        EXPECT_EQ(found, 0);
        EXPECT_EQ(pos, static_cast<vku32>(lo - values.begin())) << "key " << key;
      }
    }
  }
}

// The visitor receives nothing but the record, so its target has to be set here before the walk.
std::vector<int>* g_visited = nullptr;
void visit(void* record) { g_visited->push_back(*static_cast<int*>(record)); }

TEST(VkBinSearch, ForeachVisitsInOrderAndInsertPosShifts) {
  Table<int> t(cmp_int);
  for (int v : {40, 10, 30}) t.insert(v);
  // Three inserts have filled the capacity of 3, and the direct call below bypasses Table::insert,
  // so room is made by hand. Position 1 lies between 10 and 30.
  t.make_room();
  int key = 20;
  vkbinsearch_insert_pos(t.ctx, &key, 1);
  std::vector<int> seen;
  g_visited = &seen;
  vkbinsearch_foreach(t.ctx, visit);
  vkbinsearch_foreach(t.ctx, nullptr);
  g_visited = nullptr;
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(t.count, 4u);
}

TEST(VkBinSearch, InitRefusesMissingArguments) {
  // Each call spoils one argument and keeps the others valid, so the refusal can only be due to
  // that one.
  void* array = nullptr;
  vku32 count = 0;
  vkbinsearch_ctx ctx = nullptr;
  EXPECT_EQ(vkbinsearch_init(nullptr, &array, 4, &count, cmp_int), -1);
  EXPECT_EQ(vkbinsearch_init(&ctx, nullptr, 4, &count, cmp_int), -1);
  EXPECT_EQ(vkbinsearch_init(&ctx, &array, 0, &count, cmp_int), -1);
  EXPECT_EQ(vkbinsearch_init(&ctx, &array, 4, nullptr, cmp_int), -1);
  EXPECT_EQ(vkbinsearch_init(&ctx, &array, 4, &count, nullptr), -1);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
