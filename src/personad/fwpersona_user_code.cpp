#include "personad/fwpersona_user_code.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <new>
#include <system_error>
#include <thread>

#include "runtime/sys/vkclock.h"
#include "store/auth/clfwverify.h"

namespace {

// How long one real wait lasts: the deadline is on the system's clock, which
// tests move forward, so the saver looks at it at least this often.
constexpr long long kSliceMs = 250;

struct Saver {
  std::mutex m;  // guards the fields below but `pending`
  std::condition_variable cv;
  std::thread th;
  bool running = false;
  bool stop = false;
  int period = FWPERSONA_SAVE_PERIOD;
  // End of the current wait on the system's clock; set at start, so a clock
  // moved before the thread first runs still counts.
  long long deadline = 0;
  const std::vector<clfwverify_user_code>* table = nullptr;
  std::recursive_mutex* lock = nullptr;
  fwpersona_evento_fn evento = nullptr;
  // Changed under the table's lock, read by the saver without it.
  std::atomic<int> pending{0};
};

Saver& saver() {
  static Saver s;
  return s;
}

void block_daemon_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGWINCH, SIGALRM, 29, 30}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes the table when changes are pending: true when nothing was pending
// or the write succeeded.  On failure the changes stay pending.
bool save_pending(Saver& s) {
  std::vector<clfwverify_user_code> copy;
  int taken = 0;
  try {
    std::lock_guard<std::recursive_mutex> g(*s.lock);
    taken = s.pending.exchange(0);
    if (taken == 0) return true;
    copy = *s.table;
  } catch (const std::bad_alloc&) {
    s.pending.fetch_add(taken);
    return false;
  }
  if (clfwverify_save_codes(copy.data(), static_cast<int>(copy.size())) == 0) return true;
  s.pending.fetch_add(taken);
  return false;
}

void report_failure(Saver& s) {
  if (s.evento == nullptr) return;
  FwpEvento ev;
  ev.set(FWP_EV_SAVE_FAILED, FWP_PRI_ERROR, "", "Possivel problema no disco rigido ou espaco insuficiente.");
  s.evento(ev);
}

// The saver's life.  A failed write is reported once and tried again at the
// next wake-up, not at once (a full disk would otherwise be written to in a
// loop), and never ends the saver: the changes must reach the file later.
void run(Saver& s) {
  block_daemon_signals();
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);  // not permitted: runs as it is
  bool failing = false;
  std::unique_lock<std::mutex> lk(s.m);
  while (!s.stop) {
    for (;;) {
      if (s.stop || (!failing && s.pending.load() >= FWPERSONA_SAVE_AT_ONCE)) break;
      const long long left = s.deadline - vk_time_ms();
      if (left <= 0) break;
      s.cv.wait_for(lk, std::chrono::milliseconds(std::min(left, kSliceMs)));
    }
    if (s.stop) break;
    lk.unlock();
    const bool ok = save_pending(s);
    if (!ok && !failing) report_failure(s);
    failing = !ok;
    lk.lock();
    s.deadline = vk_time_ms() + s.period * 1000LL;
  }
  lk.unlock();
  if (!save_pending(s)) report_failure(s);
}

}  // namespace

int fwpersona_usr_cod_init(const std::vector<clfwverify_user_code>* table, std::recursive_mutex* lock,
                           fwpersona_evento_fn evento) {
  if (table == nullptr || lock == nullptr) return -6;
  Saver& s = saver();
  std::lock_guard<std::mutex> g(s.m);
  if (s.running) return -7;
  s.table = table;
  s.lock = lock;
  s.evento = evento;
  s.stop = false;
  s.pending.store(0);
  s.deadline = vk_time_ms() + s.period * 1000LL;
  try {
    s.th = std::thread(run, std::ref(s));
  } catch (const std::system_error&) {
    return -10;
  }
  s.running = true;
  return 0;
}

void fwpersona_usr_cod_ask_for_update() {
  Saver& s = saver();
  if (s.pending.fetch_add(1) + 1 != FWPERSONA_SAVE_AT_ONCE) return;
  // Under the saver's mutex, so the wake-up cannot fall between its look at
  // the count and its wait.
  std::lock_guard<std::mutex> g(s.m);
  s.cv.notify_one();
}

int fwpersona_usr_cod_end() {
  Saver& s = saver();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (!s.running) return -1;
    s.stop = true;
    s.cv.notify_one();
  }
  s.th.join();
  std::lock_guard<std::mutex> g(s.m);
  s.running = false;
  s.table = nullptr;
  s.lock = nullptr;
  return 0;
}

void fwpersona_set_wake_thread_time(int seconds) {
  Saver& s = saver();
  std::lock_guard<std::mutex> g(s.m);
  s.period = std::max(seconds, 1);
}

int fwpersona_usr_cod_pending() { return saver().pending.load(); }
