// The quota daemon's client against the fwallowd stand-in on a sandbox
// root: requests as the daemon receives them, answers from its socket,
// list files it writes, forged answers and list files, and silence with
// the clock moved.
#include "modules/quota/clfwallow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "allowd/allowdstandin.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

// The callbacks' calls, in order: (callback data, status).
struct Calls {
  std::vector<std::pair<int, int>> seen;
  static void cb(void* data, int status, clfwallow_data*) {
    // data is one entry of the fixture's tags: the Calls to append to and the number of the
    // request. The callback has to be a plain function, so it can reach the test's state only
    // through this pointer.
    auto* tag = static_cast<std::pair<Calls*, int>*>(data);
    tag->first->seen.emplace_back(tag->second, status);
  }
};

// The last two fields are the same for every item. An item takes 24 bytes, which the file sizes in
// these tests count on.
clfwallow_list_item item(vku64 quota, vku32 user, vku32 kbytes) {
  return clfwallow_list_item{quota, user, kbytes, 60, 1};
}

class Quota : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write(std::string(kAllowRunDir) + "/.keep", "");
    ASSERT_EQ(allowd.start(root.path()), 0);
  }
  void TearDown() override {
    // Also runs after a test that finished its own context; such a test sets ctx to null so that
    // it is not released twice.
    clfwallow_finish(ctx, 0);
    allowd.stop();
    // Undoes the clock moves of the silence test, so that later tests start from the real time.
    vk_clock_reset();
  }
  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void open(int max, int timeout) { ASSERT_GE(clfwallow_init(&ctx, max, timeout), 0); }
  // A list request tagged `n`.
  int list(int n) {
    tags.emplace_back(&calls, n);
    return clfwallow_list(ctx, Calls::cb, &tags.back(), 0, 0);
  }

  TestRoot root;
  AllowdStandIn allowd;
  clfwallow_ctx ctx = nullptr;
  Calls calls;
  // Callback data; reserved by each test so that the pointers stay put.
  std::vector<std::pair<Calls*, int>> tags;
};

TEST_F(Quota, ListOfOneContextAndItsAnswerFromAListFile) {
  tags.reserve(8);
  open(1, 5000);
  ASSERT_EQ(list(1), 0);
  EXPECT_EQ(list(2), 1);  // the one pending request is the maximum
  const auto q = allowd.wait_queries(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].magic, FWALLOWD_MAGIC);
  EXPECT_EQ(q[0].type, FWALLOWD_LIST);
  // Ids count from 1 in each context.
  EXPECT_EQ(q[0].id, 1u);
  // The request carries the path of the client's own socket, which is where the answer is sent.
  EXPECT_STREQ(q[0].socket, ctx->sockname);
  EXPECT_EQ(fs::path(ctx->sockname).parent_path(), fs::path(root / kAllowRunDir));

  const std::vector<clfwallow_list_item> items{item(7, 1001, 300), item(8, 0, 0)};
  ASSERT_TRUE(allowd.answer_list(q[0], items));
  clfwallow_data data{};
  ASSERT_EQ(clfwallow_read(ctx, &data), 0);
  ASSERT_EQ(data.n_items, 2);
  EXPECT_EQ(std::memcmp(data.items, items.data(), 2 * sizeof(clfwallow_list_item)), 0);
  // The items belong to the caller and are released with plain free, unlike the lists of the
  // record allocator.
  std::free(data.items);
  EXPECT_FALSE(fs::exists(allowd.list_path(q[0].id)));  // taken
  // Request 2 was turned away when the queue was full, so its callback never runs.
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_EQ(clfwallow_is_empty(ctx), 1);
}

TEST_F(Quota, AnAnswerReleasesTheRequestsQueuedBeforeIt) {
  tags.reserve(8);
  open(8, 5000);
  ASSERT_EQ(list(1), 0);
  ASSERT_EQ(list(2), 0);
  tags.emplace_back(&calls, 3);
  ASSERT_EQ(clfwallow_test_and_consume(ctx, Calls::cb, &tags.back(), 100, 4096, 1001, CLFWALLOW_SERV_HTTP, 2, 3, 7), 0);
  const auto q = allowd.wait_queries(3);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].type, FWALLOWD_TEST_CONSUME);
  EXPECT_EQ(q[2].flags, FWALLOWD_ANSWER_REQUIRED | FWALLOWD_CALLER_FLAG);
  EXPECT_EQ(q[2].bytes, 4096u);
  EXPECT_EQ(q[2].quota, 7u);
  EXPECT_EQ(q[2].instance, 2u);

  // Only the second request is answered. The first is finished along with it, with status 0 and
  // ahead of it, while the third stays pending.
  ASSERT_TRUE(allowd.answer_list(q[1], {item(1, 2, 3)}));
  clfwallow_data data{};
  ASSERT_EQ(clfwallow_read(ctx, &data), 0);
  EXPECT_EQ(data.n_items, 1);
  std::free(data.items);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));

  // The daemon's own refusal is the result, with the kilobytes left.
  ASSERT_TRUE(allowd.answer(q[2], 5, 77));
  // A positive status passes through unchanged, both as the return value and to the callback.
  EXPECT_EQ(clfwallow_read(ctx, &data), 5);
  EXPECT_EQ(data.kbytes_left, 77u);
  EXPECT_EQ(calls.seen.back(), (std::pair<int, int>{3, 5}));
  EXPECT_EQ(clfwallow_is_empty(ctx), 1);
}

TEST_F(Quota, BadListAnswersAndFilesAreRefusedAndNothingOutsideIsRemoved) {
  tags.reserve(16);
  open(8, 5000);
  const std::string outside = root / "/etc/secret";
  // 48 bytes make exactly two items, so the size alone would pass as a list; what refuses this
  // file is where it lies.
  root.write("/etc/secret", std::string(48, 'x'));
  const std::string run = root / kAllowRunDir;
  fs::create_symlink(outside, run + "/link-list");
  // 50 is not a multiple of 24: two items take 48 and 2 bytes are left over.
  root.write(std::string(kAllowRunDir) + "/odd-list", std::string(50, 'y'));
  const std::string z(5, '\0');
  struct Case {
    const char* what;
    std::string tail;
    int rc;
  } cases[] = {
      {"a one-byte name", std::string("x") + std::string(4, '\0'), CLFWALLOW_BAD_FILE_NAME},
      {"a file outside the run directory", outside + z, CLFWALLOW_LIST_UNREADABLE},
      {"a way out through ..", run + "/../../../../etc/secret" + z, CLFWALLOW_LIST_UNREADABLE},
      {"a link in the run directory", run + "/link-list" + z, CLFWALLOW_LIST_UNREADABLE},
      {"a list file of 50 bytes", run + "/odd-list" + z, CLFWALLOW_LIST_UNREADABLE},
      {"no such file", run + "/none" + z, CLFWALLOW_LIST_UNREADABLE},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(list(static_cast<int>(n)), 0) << c.what;
    const auto q = allowd.wait_queries(++n);
    ASSERT_EQ(q.size(), n);
    ASSERT_TRUE(allowd.answer_raw(q.back(), c.tail)) << c.what;
    clfwallow_data data{};
    EXPECT_EQ(clfwallow_read(ctx, &data), c.rc) << c.what;
    // A refused answer leaves no items to free, yet it still finishes its request with the same
    // code the read returns.
    EXPECT_EQ(data.items, nullptr) << c.what;
    EXPECT_EQ(calls.seen.back(), (std::pair<int, int>{static_cast<int>(n - 1), c.rc})) << c.what;
  }
  // A list file that is taken is also removed, so a refused path must leave both the target and
  // the link in place.
  EXPECT_EQ(root.read("/etc/secret"), std::string(48, 'x'));
  EXPECT_TRUE(fs::is_symlink(run + "/link-list"));
  clfwallow_list_item* items = nullptr;
  int count = -1;
  // Read directly, a file of the wrong size gives -2; one that does not exist gives -1, as the
  // last test shows.
  EXPECT_EQ(clfwallow_read_bin_list_file((run + "/odd-list").c_str(), &items, &count), -2);
}

TEST_F(Quota, AnswersFromAnyoneButTheDaemonAreDropped) {
  tags.reserve(4);
  open(4, 5000);
  ASSERT_EQ(list(1), 0);
  const auto q = allowd.wait_queries(1);
  // Someone else on the machine names a list file of the run directory.
  root.write(std::string(kAllowRunDir) + "/victim", std::string(24, 'v'));
  const std::string victim = root / (std::string(kAllowRunDir) + "/victim");
  // Magic, id and type all match the pending request, so only the sender gives this answer away.
  fwallowd_answer a{FWALLOWD_MAGIC, q[0].id, FWALLOWD_LIST, 0, 0, 0, {}};
  // The 28 bytes are the fixed head of the answer; the path and its NULs follow as the tail.
  std::string forged(reinterpret_cast<const char*>(&a), 28);
  forged += victim + std::string(5, '\0');
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_TRUE(UnixDgramServer::send_to_path(s, q[0].socket, forged.data(), forged.size()));
  close(s);
  // Sent after the forged answer, so a single read has to pass over the first datagram and go on
  // to this one. Quota 9 shows which of the two it took.
  ASSERT_TRUE(allowd.answer_list(q[0], {item(9, 9, 9)}));
  clfwallow_data data{};
  ASSERT_EQ(clfwallow_read(ctx, &data), 0);
  ASSERT_EQ(data.n_items, 1);
  EXPECT_EQ(data.items[0].quota, 9u);
  std::free(data.items);
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(Quota, SilenceEndsWithTheTimeOutOnTheMovedClock) {
  tags.reserve(4);
  open(4, 600000);
  ASSERT_EQ(list(1), 0);
  allowd.wait_queries(1);
  // The read blocks, so it runs on a thread of its own while this one moves the clock. One move
  // might come before the read has noted its starting time and would then not count, so the loop
  // moves the clock again every 50 ms until the read returns. ctx is not touched here until get()
  // has returned.
  auto waiting = std::async(std::launch::async, [&] {
    clfwallow_data data{};
    return clfwallow_read(ctx, &data);
  });
  // The wait is on the system's clock: moved past the time-out, it ends.
  while (waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) vk_clock_advance(700);
  EXPECT_EQ(waiting.get(), -1);
  EXPECT_EQ(clfwallow_is_empty(ctx), 0);  // still pending
}

TEST_F(Quota, AnswerHeadsAreCheckedBeforeAnythingIsTaken) {
  tags.reserve(4);
  open(4, 0);
  fwallowd_answer a{FWALLOWD_MAGIC, 1, FWALLOWD_LIST, 0, 0, 0, {}};
  // The same well-formed answer is refused while nothing is pending, so the queue is looked at
  // before a match is tried.
  EXPECT_EQ(clfwallow_take_answer(ctx, &a, sizeof a, nullptr), CLFWALLOW_NOTHING_PENDING);
  ASSERT_EQ(list(1), 0);
  // One byte short of the structure gives -3. Neither this nor the bad magic below finishes the
  // request: the callbacks recorded at the end show neither code.
  EXPECT_EQ(clfwallow_take_answer(ctx, &a, sizeof a - 1, nullptr), -3);
  a.magic ^= 1;
  EXPECT_EQ(clfwallow_take_answer(ctx, &a, sizeof a, nullptr), CLFWALLOW_BAD_MAGIC);
  a.magic = FWALLOWD_MAGIC;
  a.type = FWALLOWD_RESET;
  // Here the id does match, so request 1 is finished, with the mismatch as its status.
  EXPECT_EQ(clfwallow_take_answer(ctx, &a, sizeof a, nullptr), CLFWALLOW_TYPE_MISMATCH);
  ASSERT_EQ(list(2), 0);
  a.id = 99;
  // No request has id 99, so the answer itself gives -4, yet request 2 ahead of it is released
  // with status 0.
  EXPECT_EQ(clfwallow_take_answer(ctx, &a, sizeof a, nullptr), -4);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{1, CLFWALLOW_TYPE_MISMATCH}, {2, 0}}));
  EXPECT_EQ(clfwallow_read(ctx, nullptr), -1);  // no time-out: no wait
}

TEST_F(Quota, UnansweredRequestsMakeRoomAndAskForAnAnswerWhenMany) {
  tags.reserve(16);
  open(4, 0);
  for (int i = 0; i < 4; i++) {
    tags.emplace_back(&calls, i);
    ASSERT_EQ(clfwallow_test_and_consume(ctx, Calls::cb, &tags.back(), 0, 10, 1, CLFWALLOW_SERV_MSN, 0, 0, 1), 0);
  }
  const auto q = allowd.wait_queries(4);
  ASSERT_EQ(q.size(), 4u);
  // Above a quarter of the maximum unanswered, the next asks for an answer.
  EXPECT_EQ(q[0].flags, 0u);
  EXPECT_EQ(q[1].flags, 0u);
  // A quarter of 4 is 1. The first two requests find 0 and 1 unanswered before them, which is not
  // above it; the third finds 2. The fourth finds 2 as well and also asks, so the count checked
  // below stays at 2.
  EXPECT_EQ(q[2].flags, FWALLOWD_ANSWER_REQUIRED);
  EXPECT_EQ(ctx->n_non_resp_pending, 2);
  // Full, with an unanswered request at the head: it makes room.
  tags.emplace_back(&calls, 4);
  EXPECT_EQ(clfwallow_test_and_consume(ctx, Calls::cb, &tags.back(), 0, 10, 1, CLFWALLOW_SERV_MSN, 0, 0, 1), 0);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{0, 0}}));
  // Request 0 left with status 0 as the fifth came in, so the queue is full again, not over its
  // maximum.
  EXPECT_EQ(ctx->n_pending_ops, 4);

  clfwallow_finish(ctx, 1);
  ctx = nullptr;
  // Finishing ends what is still pending with status 1000, in queue order.
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}}));
}

TEST_F(Quota, FinishRemovesTheSocketAndCleanRemovesWhatTheFilterPicks) {
  open(2, 0);
  // Copied because the context, and the name in it, are gone after the finish.
  const std::string sock = ctx->sockname;
  EXPECT_TRUE(fs::exists(sock));
  clfwallow_finish(ctx, 1);
  ctx = nullptr;
  EXPECT_FALSE(fs::exists(sock));

  root.write(std::string(kAllowRunDir) + "/clfwallow-socket.1-22", "");
  root.write(std::string(kAllowRunDir) + "/other", "");
  // The filter is given each file name and the number passed as second argument, and picks a file
  // by returning 1. The prefix clfwallow- is the 10 characters compared, so the socket file goes,
  // while other and the daemon's own socket stay.
  clfwallow_clean(
      [](const char* name, int pid) { return pid == 1 && std::strncmp(name, "clfwallow-", 10) == 0 ? 1 : 0; }, 1);
  EXPECT_FALSE(fs::exists(root / (std::string(kAllowRunDir) + "/clfwallow-socket.1-22")));
  EXPECT_TRUE(fs::exists(root / (std::string(kAllowRunDir) + "/other")));
  EXPECT_TRUE(fs::exists(root / kAllowdSocket));
}

TEST(QuotaListFile, WrittenAndReadBackAndBadFilesRefused) {
  TestRoot root;
  const std::string path = root / "/list";
  // A quota with all 64 bits set shows that none are lost on the way through the file.
  const clfwallow_list_item items[] = {item(1, 2, 3), item(~0ULL, 5, 6)};
  ASSERT_EQ(clfwallow_save_bin_list_file(path.c_str(), items, 2), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two items of 24 bytes and nothing else: the file has no head.
  EXPECT_EQ(st.st_size, 48);
  clfwallow_list_item* back = nullptr;
  int count = 0;
  ASSERT_EQ(clfwallow_read_bin_list_file(path.c_str(), &back, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(back[1].quota, ~0ULL);
  std::free(back);
  EXPECT_EQ(clfwallow_read_bin_list_file((root / "/none").c_str(), &back, &count), -1);
  root.write("/empty", "");
  // An empty file is a valid list of no items, not an error: 0 is returned and the pointer, left
  // over from the freed list, is set to null.
  EXPECT_EQ(clfwallow_read_bin_list_file((root / "/empty").c_str(), &back, &count), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
