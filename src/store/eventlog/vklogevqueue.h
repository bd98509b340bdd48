// An in-memory queue of events for threads that must not block on the log
// daemon: callers queue a copy and return; one sender thread per queue takes
// the whole queue in one step and sends it, oldest first, through the
// subclass's connection.  Events that could not be sent go back to the head
// of the queue, so the daemon sees them in the order they were queued, and
// are retried when the next event wakes the sender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One queued event.
struct Log {
  char action = 0;
  char module = 0;  // 1-based module number
  int pri = 0;
  int type = 0;  // message number
  std::string msg;
  std::string msg2;
};

// The connection to the log daemon; -1 when there is none.
struct LogHandler {
  int sock = -1;
};

class VkLogEvQueue {
 public:
  // More than this many pending events and new ones are refused.
  static constexpr size_t kMaxPending = 10000;

  // Starts the sender; does not connect (the first batch does).
  VkLogEvQueue();
  virtual ~VkLogEvQueue();
  VkLogEvQueue(const VkLogEvQueue&) = delete;
  VkLogEvQueue& operator=(const VkLogEvQueue&) = delete;

  // Queues a copy and wakes the sender.  Throws VkDataException when more
  // than kMaxPending events are pending; the event is then not queued.
  void sendEvent(const Log& log);
  // Closes and opens the connection again; throws VkConnectException (the
  // error number as complement) when it cannot be opened.
  void connectToServer();

  // Events waiting to be sent (those of a batch being sent not included).
  size_t pending() const;
  bool isConnected() const { return mIsConnected.load(); }
  // Batches the sender has finished sending or putting back.
  unsigned long batches() const { return mBatches.load(); }

 protected:
  // Open the connection (-1 on failure), close it, send one event (negative
  // on failure).  This base accepts and discards events.
  virtual int initLog() { return 0; }
  virtual void closeLog() {}
  virtual int sendLog(Log*) { return 0; }

  // Stops and joins the sender.  A subclass calls it first in its own
  // destructor, so the sender never runs the subclass's operations while
  // the subclass is being torn down.  Safe to call more than once.
  void stopSender();

  LogHandler mHandler;

 private:
  void threadLog();
  bool stopping();

  std::unique_ptr<std::vector<Log>> mLogQueue;
  mutable std::mutex mMutex;  // guards mLogQueue
  std::mutex mCondMutex;      // guards mCondCall and mStop
  std::condition_variable mSendCondWait;
  unsigned long mCondCall = 0;  // events queued so far: the sender's wake-up counter
  bool mStop = false;
  std::atomic<bool> mIsConnected{false};
  std::atomic<unsigned long> mBatches{0};
  std::thread mThreadId;
};
