/*
 * Moves events from the calling threads to one sender thread. sendEvent appends under mMutex, then
 * raises mCondCall under mCondMutex and signals; threadLog waits on that counter, connects if
 * needed, swaps the whole queue out and sends it without holding a lock. A failed send marks the
 * connection as lost and puts the rest back. Events still queued when stopSender is called are not
 * sent.
 */
#include "store/eventlog/vklogevqueue.h"

#include <errno.h>
#include <signal.h>

#include <cstdio>
#include <iterator>

#include "runtime/errors/vkexception.h"

namespace {

// Reload signals belong to the main thread.
void block_reload_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGIO, SIGALRM}) sigaddset(&set, sig);
  // The mask applies to the calling thread only, so this must run inside the sender.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void print_exception(const VkException& e) {
  std::fputs(e.debugString().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

VkLogEvQueue::VkLogEvQueue() : mLogQueue(std::make_unique<std::vector<Log>>()) {
  mThreadId = std::thread([this] {
    block_reload_signals();
    try {
      threadLog();
    } catch (const VkException& e) {
      print_exception(e);
    }
  });
}

VkLogEvQueue::~VkLogEvQueue() { stopSender(); }

void VkLogEvQueue::stopSender() {
  {
    std::lock_guard<std::mutex> g(mCondMutex);
    // Set under the mutex so that the sender cannot miss it between testing its condition and
    // going to sleep.
    mStop = true;
  }
  mSendCondWait.notify_all();
  if (mThreadId.joinable()) mThreadId.join();
}

bool VkLogEvQueue::stopping() {
  std::lock_guard<std::mutex> g(mCondMutex);
  return mStop;
}

void VkLogEvQueue::sendEvent(const Log& log) {
  {
    std::lock_guard<std::mutex> g(mMutex);
    // Checked before the push: with 10000 pending the event is still accepted, with 10001 it is
    // refused.
    if (mLogQueue->size() > kMaxPending) throw VkDataException("vklogevqueue", 123, "");
    mLogQueue->push_back(log);
  }
  {
    std::lock_guard<std::mutex> g(mCondMutex);
    ++mCondCall;
  }
  mSendCondWait.notify_one();
}

void VkLogEvQueue::connectToServer() {
  mIsConnected = false;
  closeLog();
  if (initLog() == -1) throw VkConnectException("vklogevqueue", 108, errno);
  mIsConnected = true;
}

size_t VkLogEvQueue::pending() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mLogQueue->size();
}

void VkLogEvQueue::threadLog() {
  std::vector<Log> batch;
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mCondMutex);
      // The counter, not the signal, tells whether there is news: a wake-up
      // sent while the batch was being sent is not lost.
      mSendCondWait.wait(l, [&] { return mStop || mCondCall != seen; });
      if (mStop) return;
      seen = mCondCall;
    }
    {
      std::lock_guard<std::mutex> g(mMutex);
      // An event queued after the counter was read but before the swap leaves with that batch; its
      // count then wakes the sender to an empty queue.
      if (mLogQueue->empty()) continue;
    }
    if (!mIsConnected) {
      try {
        connectToServer();
      } catch (const VkException& e) {
        print_exception(e);  // the sends below fail and keep the events
      }
    }
    {
      std::lock_guard<std::mutex> g(mMutex);
      batch.swap(*mLogQueue);
    }
    size_t sent = 0;
    // Checking for a stop before each event lets stopSender return without waiting for the whole
    // batch.
    while (sent < batch.size() && !stopping()) {
      if (sendLog(&batch[sent]) < 0) {
        mIsConnected = false;
        break;
      }
      ++sent;
    }
    // If the third of five events fails, sent is 2 and the last three go back, the failed one
    // first.
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!batch.empty()) {
      // Ahead of what was queued meanwhile: they are older.
      std::lock_guard<std::mutex> g(mMutex);
      mLogQueue->insert(mLogQueue->begin(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
    }
    batch.clear();
    ++mBatches;
  }
}
