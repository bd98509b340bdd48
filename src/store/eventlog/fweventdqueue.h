// The process's event queue to fweventd, and the plain entry points through
// which the session daemon queues its events.
#pragma once

#include "store/eventlog/vklogevqueue.h"

class FWEventdQueue : public VkLogEvQueue {
 public:
  // The process's queue, built on the first call.  Not guarded: the first
  // call is made once by the main thread before other threads exist.
  static FWEventdQueue* getInstance();
  // Destroys the queue when there is one.
  static void eraseInstance();

  ~FWEventdQueue() override;

 protected:
  int initLog() override;
  void closeLog() override;
  int sendLog(Log* log) override;

 private:
  FWEventdQueue() = default;
  static FWEventdQueue* mInstance;
};

// Builds the process's queue (once, at start, before other threads exist).
void fwqueue_ev_init();
// Queues one event; NULL texts are empty, action and module are cut to 8
// bits.  Never throws and never blocks on the log daemon: an event that
// cannot be queued is reported on standard output and dropped.
void fwqueue_ev(int action, int module_, int priority, int type, const char* msg, const char* msg2);
// Destroys the queue; a later fwqueue_ev builds a new one.
void fwqueue_ev_close();
