/*
 * Binds the generic sender queue to fweventd and keeps one such queue per process. fwqueue_ev
 * copies its arguments into a Log and queues it; the base class's thread later calls initLog,
 * sendLog and closeLog on a socket of the queue's own, separate from the one init_log opens. The
 * instance is created on first use and guarded by instance_lock.
 */
#include "store/eventlog/fweventdqueue.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "runtime/errors/vkexception.h"
#include "store/eventlog/fwcllog.h"

FWEventdQueue* FWEventdQueue::mInstance = nullptr;

namespace {

// Guards mInstance: the first events of a process may be raised by several
// threads at once (request workers refusing keep-alives together).
std::mutex& instance_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

FWEventdQueue* FWEventdQueue::getInstance() {
  std::lock_guard<std::mutex> hold(instance_lock());
  if (mInstance == nullptr) mInstance = new FWEventdQueue();
  return mInstance;
}

void FWEventdQueue::eraseInstance() {
  FWEventdQueue* gone = nullptr;
  {
    std::lock_guard<std::mutex> hold(instance_lock());
    std::swap(gone, mInstance);
  }
  delete gone;  // outside the lock: stopping the sender waits for its thread
}

// The sender must stop before closeLog, as it uses mHandler.sock. The destructor takes
// instance_lock itself, so deleting the queue while holding that lock would deadlock.
FWEventdQueue::~FWEventdQueue() {
  stopSender();
  closeLog();
  std::lock_guard<std::mutex> hold(instance_lock());
  if (mInstance == this) mInstance = nullptr;
}

int FWEventdQueue::initLog() {
  mHandler.sock = init_log_r();
  return mHandler.sock;
}

void FWEventdQueue::closeLog() {
  close_log_r(mHandler.sock);
  mHandler.sock = -1;
}

int FWEventdQueue::sendLog(Log* log) {
  // A 0 from a passive failover member is not negative, so the sender counts the event as done and
  // does not requeue it.
  return envia_novo_ev_r(mHandler.sock, log->action, log->module, static_cast<vki16>(log->pri),
                         static_cast<vki16>(log->type), log->msg.c_str(), log->msg2.c_str());
}

void fwqueue_ev_init() { FWEventdQueue::getInstance(); }

void fwqueue_ev(int action, int module_, int priority, int type, const char* msg, const char* msg2) {
  try {
    Log log;
    log.action = static_cast<char>(action);
    log.module = static_cast<char>(module_);
    log.pri = priority;
    log.type = type;
    log.msg = msg != nullptr ? msg : "";
    log.msg2 = msg2 != nullptr ? msg2 : "";
    FWEventdQueue::getInstance()->sendEvent(log);
  } catch (const VkException& e) {
    std::fputs(e.debugString().c_str(), stdout);
    std::fflush(stdout);
  } catch (...) {
    std::printf("Exception %s:%d\n", "fweventdqueue", 95);
    std::fflush(stdout);
  }
}

void fwqueue_ev_close() { FWEventdQueue::eraseInstance(); }
