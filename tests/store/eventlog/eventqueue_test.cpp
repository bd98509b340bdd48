// The event queue: the generic queue with a scripted connection (batches,
// failures part-way, the limit), and the process's queue to fweventd against
// the stand-in on its real socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventd/eventdstandin.h"
#include "runtime/errors/vkexception.h"
#include "store/eventlog/fwcllog.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/eventlog/vklogevqueue.h"
#include "support/testroot.h"

namespace {

// Polls `done` in real time for up to 10 seconds: the sender is another
// thread, and these tests wait for what it did, not for a time.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

Log make_log(const std::string& text) {
  Log l;
  l.action = 1;
  l.module = 14;
  l.msg = text;
  return l;
}

// A connection that records what it sent, can fail one send, and can hold
// the sender inside initLog until released.
class ScriptedQueue : public VkLogEvQueue {
 public:
  ~ScriptedQueue() override {
    release();
    stopSender();
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> g(m);
    return sent_;
  }
  void fail_on(const std::string& text, const std::string& queue_meanwhile) {
    std::lock_guard<std::mutex> g(m);
    fail_text = text;
    meanwhile = queue_meanwhile;
  }
  void hold() {
    std::lock_guard<std::mutex> g(m);
    held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      held = false;
    }
    cv.notify_all();
  }
  std::atomic<int> inits{0};

 protected:
  int initLog() override {
    ++inits;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !held; });
    return 0;
  }
  int sendLog(Log* log) override {
    std::string extra;
    {
      std::lock_guard<std::mutex> g(m);
      if (log->msg == fail_text) {
        fail_text.clear();
        extra = meanwhile;
      } else {
        sent_.push_back(log->msg);
        return 784;
      }
    }
    if (!extra.empty()) sendEvent(make_log(extra));  // queued while the batch was being sent
    return -1;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  std::string fail_text, meanwhile;
  std::vector<std::string> sent_;
};

TEST(EventQueue, AFailedSendKeepsTheRestAheadOfLaterEventsAndReconnects) {
  ScriptedQueue q;
  q.fail_on("c", "late");
  q.hold();  // so the first batch holds a, b, c, d
  for (const char* t : {"a", "b", "c", "d"}) q.sendEvent(make_log(t));
  q.release();
  // The event queued during the failed batch wakes the sender, which
  // connects again and sends the backlog before it.
  ASSERT_TRUE(eventually([&] { return q.sent().size() == 5; }));
  EXPECT_EQ(q.sent(), (std::vector<std::string>{"a", "b", "c", "d", "late"}));
  EXPECT_EQ(q.inits.load(), 2);

  // With nothing queued meanwhile, the failed event waits for the next one.
  q.fail_on("e", "");
  q.sendEvent(make_log("e"));
  ASSERT_TRUE(eventually([&] { return q.batches() >= 3 && q.pending() == 1; }));
  EXPECT_FALSE(q.isConnected());
  q.sendEvent(make_log("f"));
  ASSERT_TRUE(eventually([&] { return q.sent().size() == 7; }));
  EXPECT_EQ(q.sent(), (std::vector<std::string>{"a", "b", "c", "d", "late", "e", "f"}));
  EXPECT_EQ(q.inits.load(), 3);
  EXPECT_EQ(q.pending(), 0u);
}

TEST(EventQueue, RefusesEventsBeyondTheLimitThenDrainsThem) {
  ScriptedQueue q;
  q.hold();
  q.sendEvent(make_log("0"));
  ASSERT_TRUE(eventually([&] { return q.inits.load() == 1; }));  // the sender waits in initLog
  for (size_t i = 1; i <= VkLogEvQueue::kMaxPending; ++i) q.sendEvent(make_log(std::to_string(i)));
  EXPECT_EQ(q.pending(), VkLogEvQueue::kMaxPending + 1);
  EXPECT_THROW(q.sendEvent(make_log("refused")), VkDataException);
  EXPECT_EQ(q.pending(), VkLogEvQueue::kMaxPending + 1);
  q.release();
  ASSERT_TRUE(eventually([&] { return q.sent().size() == VkLogEvQueue::kMaxPending + 1; }));
  std::vector<std::string> s = q.sent();
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], std::to_string(i));
}

TEST(EventQueue, ABareQueueDiscardsAndStopsPromptly) {
  auto q = std::make_unique<VkLogEvQueue>();
  for (int i = 0; i < 100; ++i) q->sendEvent(make_log("x"));
  ASSERT_TRUE(eventually([&] { return q->pending() == 0; }));
  q.reset();  // joins the sender through its stop flag
}

class FweventdQueue : public ::testing::Test {
 protected:
  void TearDown() override {
    fwqueue_ev_close();
    eventd.stop();
  }
  TestRoot root;
  EventdStandIn eventd;
};

TEST_F(FweventdQueue, EventsQueuedWhileTheDaemonIsAbsentArriveInOrderOnceItListens) {
  fwqueue_ev_init();
  FWEventdQueue* q = FWEventdQueue::getInstance();
  fwqueue_ev(128, 14, 4, 10, "first", "one");
  fwqueue_ev(128, 14, 5, 11, "second", nullptr);
  fwqueue_ev(128, 14, 6, 12, nullptr, "three");
  // The sender tried, could not connect, and kept all three.
  ASSERT_TRUE(eventually([&] { return q->batches() >= 1 && q->pending() == 3 && !q->isConnected(); }));

  ASSERT_EQ(eventd.start(root.path()), 0);
  fwqueue_ev(0x1FF, 0x10E, 3, 13, "fourth", "four");  // action and module cut to 8 bits
  ASSERT_TRUE(eventd.wait_for(4, 10000));
  std::vector<log_pacote> got = eventd.packets();
  ASSERT_EQ(got.size(), 4u);
  const char* msgs[] = {"first", "second", "", "fourth"};
  const char* msgs2[] = {"one", "", "three", "four"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, 155);
    EXPECT_EQ(got[i].op, 2);
    EXPECT_STREQ(got[i].u.log.u.eve.msg, msgs[i]);
    EXPECT_STREQ(got[i].u.log.u.eve.msg2, msgs2[i]);
    EXPECT_EQ(got[i].u.log.modulo, 14);
    EXPECT_EQ(+got[i].u.log.tipo_msg, 10 + i);
  }
  EXPECT_EQ(got[0].u.log.action, 128);
  EXPECT_EQ(got[3].u.log.action, 0xFF);
  EXPECT_EQ(+got[3].u.log.prioridade, 3);
  EXPECT_TRUE(q->isConnected());
}

TEST_F(FweventdQueue, ADaemonThatGoesAwayAndComesBackLosesNothing) {
  ASSERT_EQ(eventd.start(root.path()), 0);
  fwqueue_ev(128, 14, 6, 1, "a", "");
  ASSERT_TRUE(eventd.wait_for(1, 10000));
  eventd.stop();
  fwqueue_ev(128, 14, 6, 2, "b", "");
  FWEventdQueue* q = FWEventdQueue::getInstance();
  ASSERT_TRUE(eventually([&] { return q->batches() >= 2 && q->pending() == 1; }));
  EventdStandIn again;
  ASSERT_EQ(again.start(root.path()), 0);
  fwqueue_ev(128, 14, 6, 3, "c", "");
  ASSERT_TRUE(again.wait_for(2, 10000));
  std::vector<log_pacote> got = again.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].u.log.u.eve.msg, "b");
  EXPECT_STREQ(got[1].u.log.u.eve.msg, "c");
  again.stop();
}

TEST_F(FweventdQueue, CloseThenQueueBuildsANewQueue) {
  fwqueue_ev_init();
  FWEventdQueue* first = FWEventdQueue::getInstance();
  fwqueue_ev_close();
  ASSERT_EQ(eventd.start(root.path()), 0);
  fwqueue_ev(128, 14, 6, 7, "after close", "");
  EXPECT_NE(FWEventdQueue::getInstance(), nullptr);
  (void)first;
  ASSERT_TRUE(eventd.wait_for(1, 10000));
  EXPECT_STREQ(eventd.packets().at(0).u.log.u.eve.msg, "after close");
}

}  // namespace
