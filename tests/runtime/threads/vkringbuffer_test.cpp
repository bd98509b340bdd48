#include "runtime/threads/vkringbuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Owns a ring for one test.
struct Ring {
  VkRingBuffer* rb = nullptr;
  Ring(vku32 n, vku32 size) { EXPECT_EQ(vkringbuffer_init(&rb, n, size), RBE_SUCCESS); }
  ~Ring() { vkringbuffer_destroy(&rb); }
};

// Elements of `size` bytes whose every byte derives from one number, so a
// torn or misplaced copy shows.
std::vector<vku8> element(vku32 size, vku32 value) {
  std::vector<vku8> e(size);
  for (vku32 i = 0; i < size; ++i) e[i] = static_cast<vku8>(value * 31 + i);
  if (size >= sizeof value) std::memcpy(e.data(), &value, sizeof value);
  return e;
}

int push(VkRingBuffer* rb, vku32 size, vku32 value) { return vkringbuffer_push(rb, element(size, value).data()); }

// Pops the oldest element and checks that it is `value`.
void expect_pop(VkRingBuffer* rb, vku32 size, vku32 value) {
  std::vector<vku8> got(size);
  ASSERT_EQ(vkringbuffer_top(rb, got.data()), RBE_SUCCESS);
  EXPECT_EQ(got, element(size, value)) << "expected element " << value;
  ASSERT_EQ(vkringbuffer_pop(rb), RBE_SUCCESS);
}

TEST(VkRingBuffer, RefusesMissingZeroOrOverflowingArguments) {
  VkRingBuffer* rb = nullptr;
  EXPECT_EQ(vkringbuffer_init(nullptr, 3, 4), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_init(&rb, 0, 4), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_init(&rb, 3, 0), RBE_WRONG_ARGS);
  // (n + 1) * size beyond 32 bits must not wrap to a small allocation.
  EXPECT_EQ(vkringbuffer_init(&rb, 0x10000, 0x10000), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_init(&rb, UINT32_MAX, 1), RBE_WRONG_ARGS);
  EXPECT_EQ(rb, nullptr);
  EXPECT_EQ(vkringbuffer_empty(nullptr), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_full(nullptr), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_pop(nullptr), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_lock(nullptr), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_unlock(nullptr), RBE_WRONG_ARGS);
  vkringbuffer_destroy(&rb);
  vkringbuffer_destroy(nullptr);

  Ring r(2, 8);
  EXPECT_EQ(vkringbuffer_push(r.rb, nullptr), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_top(r.rb, nullptr), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_resize(r.rb, 0), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_resize(r.rb, 0x20000000), RBE_WRONG_ARGS);  // 8 * 2^29 + 8 > 32 bits
}

TEST(VkRingBuffer, HoldsExactlyItsCountAndRefusesWhenFullOrEmpty) {
  Ring r(3, 4);
  std::vector<vku8> out(4);
  EXPECT_EQ(vkringbuffer_empty(r.rb), 1);
  EXPECT_EQ(vkringbuffer_top(r.rb, out.data()), RBE_NO_SPACE_OR_DATA);
  EXPECT_EQ(vkringbuffer_pop(r.rb), RBE_NO_SPACE_OR_DATA);
  for (vku32 i = 1; i <= 3; ++i) EXPECT_EQ(push(r.rb, 4, i), RBE_SUCCESS);
  EXPECT_EQ(vkringbuffer_full(r.rb), 1);
  EXPECT_EQ(push(r.rb, 4, 4), RBE_NO_SPACE_OR_DATA);
  for (vku32 i = 1; i <= 3; ++i) expect_pop(r.rb, 4, i);
  EXPECT_EQ(vkringbuffer_empty(r.rb), 1);
}

// Growth while the data wraps, across element sizes up to a session request.
class RingGrowth : public ::testing::TestWithParam<vku32> {};

TEST_P(RingGrowth, KeepsOrderAcrossTheWrap) {
  const vku32 size = GetParam();
  Ring r(3, size);
  for (vku32 v : {1, 2, 3}) ASSERT_EQ(push(r.rb, size, v), RBE_SUCCESS);
  expect_pop(r.rb, size, 1);
  expect_pop(r.rb, size, 2);
  for (vku32 v : {4, 5}) ASSERT_EQ(push(r.rb, size, v), RBE_SUCCESS);  // now wraps
  ASSERT_EQ(vkringbuffer_resize(r.rb, 5), RBE_SUCCESS);
  for (vku32 v : {6, 7}) EXPECT_EQ(push(r.rb, size, v), RBE_SUCCESS);
  EXPECT_EQ(vkringbuffer_full(r.rb), 1);
  for (vku32 v : {3, 4, 5, 6, 7}) expect_pop(r.rb, size, v);
}

// The wrapped part larger than the added room: part of it moves down.
TEST_P(RingGrowth, KeepsOrderWhenTheWrappedPartExceedsTheGrowth) {
  const vku32 size = GetParam();
  Ring r(6, size);
  for (vku32 v = 1; v <= 6; ++v) ASSERT_EQ(push(r.rb, size, v), RBE_SUCCESS);
  for (vku32 v = 1; v <= 5; ++v) expect_pop(r.rb, size, v);
  for (vku32 v = 7; v <= 11; ++v) ASSERT_EQ(push(r.rb, size, v), RBE_SUCCESS);  // 4 slots wrapped
  ASSERT_EQ(vkringbuffer_resize(r.rb, 8), RBE_SUCCESS);                         // 2 slots added
  for (vku32 v = 12; v <= 13; ++v) EXPECT_EQ(push(r.rb, size, v), RBE_SUCCESS);
  EXPECT_EQ(vkringbuffer_full(r.rb), 1);
  for (vku32 v = 6; v <= 13; ++v) expect_pop(r.rb, size, v);
  EXPECT_EQ(vkringbuffer_empty(r.rb), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingGrowth, ::testing::Values(1u, 8u, 4016u));

TEST(VkRingBuffer, RingWithDataOnlyGrows) {
  Ring r(4, 8);
  ASSERT_EQ(push(r.rb, 8, 9), RBE_SUCCESS);
  EXPECT_EQ(vkringbuffer_resize(r.rb, 4), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_resize(r.rb, 2), RBE_WRONG_ARGS);
  expect_pop(r.rb, 8, 9);
  // Empty now: shrinking succeeds and starts over at offset 0, so a full
  // ring of the new count does not wrap.
  ASSERT_EQ(vkringbuffer_resize(r.rb, 2), RBE_SUCCESS);
  EXPECT_EQ(vkringbuffer_empty(r.rb), 1);
  for (vku32 v : {1, 2}) ASSERT_EQ(push(r.rb, 8, v), RBE_SUCCESS);
  EXPECT_EQ(push(r.rb, 8, 3), RBE_NO_SPACE_OR_DATA);
  for (vku32 v : {1, 2}) expect_pop(r.rb, 8, v);
}

// Random pushes, pops and resizes against a deque.
TEST(VkRingBuffer, AgreesWithADequeUnderRandomOperations) {
  std::mt19937 rng(20260101);
  for (vku32 size : {1u, 4u, 24u}) {
    vku32 count = 3;
    Ring r(count, size);
    std::deque<vku32> model;
    vku32 next = 0;
    for (int step = 0; step < 20000; ++step) {
      int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        int rc = push(r.rb, size, next);
        ASSERT_EQ(rc, model.size() == count ? RBE_NO_SPACE_OR_DATA : RBE_SUCCESS);
        if (rc == RBE_SUCCESS) model.push_back(next++);
      } else if (op < 9) {
        if (model.empty()) {
          ASSERT_EQ(vkringbuffer_pop(r.rb), RBE_NO_SPACE_OR_DATA);
        } else {
          ASSERT_NO_FATAL_FAILURE(expect_pop(r.rb, size, model.front()));
          model.pop_front();
        }
      } else {
        vku32 want = 1 + rng() % 12;
        int rc = vkringbuffer_resize(r.rb, want);
        bool allowed = model.empty() || want > count;
        ASSERT_EQ(rc, allowed ? RBE_SUCCESS : RBE_WRONG_ARGS) << "step " << step;
        if (allowed) count = want;
      }
      ASSERT_EQ(vkringbuffer_full(r.rb), model.size() == count ? 1 : 0);
    }
  }
}

struct FindProbe {
  vku32 wanted;
  std::vector<vku32> visited;
};

int find_hook(const void* element, void* userdata) {
  auto* p = static_cast<FindProbe*>(userdata);
  vku32 v;
  std::memcpy(&v, element, sizeof v);
  p->visited.push_back(v);
  return v == p->wanted ? 0 : 1;
}

TEST(VkRingBuffer, FindVisitsOldestToNewestAndStopsAtTheMatch) {
  Ring r(4, 4);
  FindProbe probe{7, {}};
  EXPECT_EQ(vkringbuffer_find(r.rb, find_hook, &probe), RBE_NO_SPACE_OR_DATA);
  EXPECT_TRUE(probe.visited.empty());
  EXPECT_EQ(vkringbuffer_find(r.rb, nullptr, &probe), RBE_WRONG_ARGS);
  EXPECT_EQ(vkringbuffer_find(nullptr, find_hook, &probe), RBE_WRONG_ARGS);

  for (vku32 v : {1, 2, 3, 4}) push(r.rb, 4, v);
  vkringbuffer_pop(r.rb);
  vkringbuffer_pop(r.rb);
  for (vku32 v : {5, 6}) push(r.rb, 4, v);  // wraps
  probe = {5, {}};
  EXPECT_EQ(vkringbuffer_find(r.rb, find_hook, &probe), RBE_SUCCESS);
  EXPECT_EQ(probe.visited, (std::vector<vku32>{3, 4, 5}));
  probe = {9, {}};
  EXPECT_EQ(vkringbuffer_find(r.rb, find_hook, &probe), RBE_NO_SPACE_OR_DATA);
  EXPECT_EQ(probe.visited, (std::vector<vku32>{3, 4, 5, 6}));
}

TEST(VkRingBuffer, LockHolderKeepsWorkingWhileOthersWait) {
  Ring r(4, 4);
  ASSERT_EQ(vkringbuffer_lock(r.rb), RBE_SUCCESS);
  auto other = std::async(std::launch::async, [&] { return push(r.rb, 4, 2); });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(push(r.rb, 4, 1), RBE_SUCCESS);
  expect_pop(r.rb, 4, 1);
  EXPECT_EQ(vkringbuffer_empty(r.rb), 1);
  ASSERT_EQ(vkringbuffer_unlock(r.rb), RBE_SUCCESS);
  EXPECT_EQ(other.get(), RBE_SUCCESS);
  expect_pop(r.rb, 4, 2);
}

// --- one producer, several consumers, growth while wrapped -------------------

constexpr vku32 kGrowth = 512;
constexpr vku64 kMaxBacklog = 4 * kGrowth;

struct Item {
  vku64 seq;
  vku64 check;  // ~seq
  vku8 pad[48];
};

Item make_item(vku64 seq) {
  Item it;
  it.seq = seq;
  it.check = ~seq;
  std::memset(it.pad, static_cast<int>(seq & 0xFF), sizeof it.pad);
  return it;
}

bool intact(const Item& it) {
  if (it.check != ~it.seq) return false;
  for (vku8 b : it.pad)
    if (b != static_cast<vku8>(it.seq & 0xFF)) return false;
  return true;
}

// What the test tracks of the ring, guarded by the ring's own lock: its
// element count and the slot of its oldest element.  Growth leaves the
// oldest element in place, so a full ring wraps exactly when that slot is
// not 0.
struct Shared {
  VkRingBuffer* rb = nullptr;
  vku32 count = kGrowth;
  vku32 front_slot = 0;
  std::vector<vku64> popped;  // global pop order
  int growths = 0;
  int wrapped_growths = 0;
  int shrinks = 0;
  int torn = 0;
  std::atomic<vku64> pushed{0};  // lets an idle worker wait without taking the lock
  std::atomic<vku64> taken{0};   // keeps the producer from running ever further ahead
  std::atomic<bool> done{false};
  std::atomic<bool> stall{false};
};

// The session daemon's receiving loop: grow a full ring by 512 before a push.
void produce(Shared& s, vku64 total) {
  for (vku64 seq = 0; seq < total; ++seq) {
    // Now and then hold the consumers back so the ring fills while wrapped.
    if (seq % 25000 == 0) s.stall = true;
    if (seq % 25000 == 1500) s.stall = false;
    while (!s.stall && seq - s.taken > kMaxBacklog) std::this_thread::yield();
    Item it = make_item(seq);
    while (vkringbuffer_push(s.rb, &it) != RBE_SUCCESS) {
      ASSERT_EQ(vkringbuffer_lock(s.rb), RBE_SUCCESS);
      if (vkringbuffer_full(s.rb) == 1) {
        ASSERT_EQ(vkringbuffer_resize(s.rb, s.count + kGrowth), RBE_SUCCESS);
        s.count += kGrowth;
        ++s.growths;
        if (s.front_slot != 0) ++s.wrapped_growths;
      }
      ASSERT_EQ(vkringbuffer_unlock(s.rb), RBE_SUCCESS);
    }
    s.pushed.fetch_add(1);
  }
  s.stall = false;
  s.done = true;
}

// A request worker: top and pop under the ring's lock; shrink back when idle.
std::vector<vku64> consume(Shared& s) {
  std::vector<vku64> mine;
  for (;;) {
    if (s.stall) {
      std::this_thread::yield();
      continue;
    }
    bool finished = s.done;  // read before looking, so nothing pushed is missed
    vku64 pushed = s.pushed;
    Item it;
    vkringbuffer_lock(s.rb);
    if (vkringbuffer_top(s.rb, &it) == RBE_SUCCESS) {
      vkringbuffer_pop(s.rb);
      s.front_slot = (s.front_slot + 1) % (s.count + 1);
      s.popped.push_back(it.seq);
      if (!intact(it)) ++s.torn;
      vkringbuffer_unlock(s.rb);
      s.taken.fetch_add(1);
      mine.push_back(it.seq);
      continue;
    }
    if (s.count > kGrowth && vkringbuffer_resize(s.rb, kGrowth) == RBE_SUCCESS) {
      s.count = kGrowth;
      s.front_slot = 0;
      ++s.shrinks;
    }
    vkringbuffer_unlock(s.rb);
    if (finished) return mine;
    while (s.pushed == pushed && !s.done) std::this_thread::yield();
  }
}

TEST(VkRingBufferContention, OneProducerSeveralConsumersLoseNothing) {
  constexpr vku64 kTotal = 1000000;
  constexpr int kConsumers = 4;
  Shared s;
  ASSERT_EQ(vkringbuffer_init(&s.rb, kGrowth, sizeof(Item)), RBE_SUCCESS);
  std::unique_ptr<VkRingBuffer*, void (*)(VkRingBuffer**)> guard(&s.rb, vkringbuffer_destroy);
  s.popped.reserve(kTotal);

  std::vector<std::future<std::vector<vku64>>> consumers;
  for (int i = 0; i < kConsumers; ++i) consumers.push_back(std::async(std::launch::async, consume, std::ref(s)));
  produce(s, kTotal);
  s.stall = false;  // also after a failed assertion, so the consumers end
  s.done = true;

  vku64 received = 0;
  for (auto& c : consumers) {
    std::vector<vku64> mine = c.get();
    received += mine.size();
    for (size_t i = 1; i < mine.size(); ++i) ASSERT_LT(mine[i - 1], mine[i]) << "a consumer saw order broken";
  }
  EXPECT_EQ(received, kTotal);
  ASSERT_EQ(s.popped.size(), kTotal);
  for (vku64 i = 0; i < kTotal; ++i) ASSERT_EQ(s.popped[i], i) << "lost, duplicated or reordered";
  EXPECT_EQ(s.torn, 0);
  EXPECT_GT(s.wrapped_growths, 10) << "growths " << s.growths;
  EXPECT_GT(s.shrinks, 0);
  RecordProperty("growths", s.growths);
  RecordProperty("wrapped_growths", s.wrapped_growths);
}

}  // namespace
