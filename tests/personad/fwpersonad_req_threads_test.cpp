#include "personad/fwpersonad_req_threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_sessoes.h"

namespace {

using Enqueue = int (*)(fwpersonad_req_queues*, int, const sockaddr_in*, const void*, size_t);

sockaddr_in from(const std::string& addr, vku16 port = 40000) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(addr.c_str());
  return a;
}

std::string nth_addr(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// A received datagram of `len` bytes: the header, then the payload filled
// with its own offsets so that each copied part can be recognised.
std::vector<vku8> datagram(vku8 type, size_t len) {
  std::vector<vku8> d(len);
  for (size_t i = sizeof(fwpersonad_header); i < len; i++) d[i] = static_cast<vku8>(i * 7 + 1);
  d[0] = 2;
  d[1] = type;
  vku32 ip_dst = inet_addr("192.168.0.1");
  std::memcpy(&d[4], &ip_dst, 4);
  return d;
}

void set_many(std::vector<vku8>& d, vku32 many) {
  std::memcpy(&d[sizeof(fwpersonad_header) + offsetof(fwpersonad_req_v2, many)], &many, sizeof many);
}

int queue(fwpersonad_req_queues* q, const std::string& addr, vku16 port = 40000) {
  auto d = datagram(3, 152);
  sockaddr_in a = from(addr, port);
  return adiciona_fila_req(q, 5, &a, d.data(), d.size());
}

std::string source(const fwpersonad_req_sess& r) { return inet_ntoa(r.src_addr.sin_addr); }

// Rings without workers: what the main thread's queueing leaves in them.
class Rings : public ::testing::Test {
 protected:
  void TearDown() override { destroy_req_threads(&q_); }
  fwpersonad_req_queues q_{};
};

TEST_F(Rings, RoundRobinOverTheWorkers) {
  struct Case {
    int workers;
    int requests;
    std::vector<int> ring_of;  // the ring that request i lands in
  } cases[] = {
      {15, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}},
      {1, 3, {0, 0, 0}},
      {4, 6, {0, 1, 2, 3, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    ASSERT_EQ(0, fwpersonad_req_queues_init(&q_, c.workers, FWPERSONAD_MAX_PENDING));
    for (int i = 0; i < c.requests; i++) ASSERT_EQ(0, queue(&q_, nth_addr(i)));
    // Each ring in turn, oldest first.
    std::vector<int> ring_of(static_cast<size_t>(c.requests), -1);
    fwpersonad_req_sess r;
    for (int w = 0; w < c.workers; w++) {
      VkRingBuffer* rb = q_.info[w].rb_req_sess;
      for (; vkringbuffer_top(rb, &r) == RBE_SUCCESS; vkringbuffer_pop(rb))
        for (int i = 0; i < c.requests; i++)
          if (source(r) == nth_addr(i)) ring_of[static_cast<size_t>(i)] = w;
    }
    EXPECT_EQ(c.ring_of, ring_of);
    destroy_req_threads(&q_);
  }
}

TEST_F(Rings, OneRequestPendingPerAddress) {
  ASSERT_EQ(0, fwpersonad_req_queues_init(&q_, 3, FWPERSONAD_MAX_PENDING));
  ASSERT_EQ(0, queue(&q_, "10.0.0.1", 1000));
  EXPECT_EQ(0, queue(&q_, "10.0.0.1", 2000));  // another port, same address: dropped
  EXPECT_EQ(1u, q_.n_duplicates.load());
  EXPECT_EQ(1, q_.next_req_thread);  // the repeat took no turn
  ASSERT_EQ(0, queue(&q_, "10.0.0.2"));
  EXPECT_EQ(2u, q_.n_pending.load());

  fwpersonad_req_sess r;
  ASSERT_EQ(1, fwpersonad_req_take(&q_, 1, &r));
  EXPECT_EQ("10.0.0.2", source(r));
  // Pending in another worker's ring counts too.
  EXPECT_EQ(0, queue(&q_, "10.0.0.1", 3000));
  EXPECT_EQ(2u, q_.n_duplicates.load());
  ASSERT_EQ(0, fwpersonad_req_take(&q_, 0, &r));
  EXPECT_EQ(1000, ntohs(r.src_addr.sin_port));
  // Taken by a worker: the client's retry is served again.
  ASSERT_EQ(0, queue(&q_, "10.0.0.1", 3000));
  EXPECT_EQ(1u, q_.n_pending.load());
}

TEST_F(Rings, PendingRequestsAreCapped) {
  ASSERT_EQ(0, fwpersonad_req_queues_init(&q_, 2, 3));
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, queue(&q_, nth_addr(i)));
  EXPECT_EQ(RBE_NO_SPACE_OR_DATA, queue(&q_, nth_addr(3)));
  EXPECT_EQ(RBE_NO_SPACE_OR_DATA, queue(&q_, nth_addr(4)));
  EXPECT_EQ(2u, q_.n_dropped.load());
  EXPECT_EQ(3u, q_.n_pending.load());
  EXPECT_EQ(1, q_.next_req_thread);

  fwpersonad_req_sess r;
  ASSERT_GE(fwpersonad_req_take(&q_, 0, &r), 0);
  EXPECT_EQ(0, queue(&q_, nth_addr(3)));
  EXPECT_EQ(2u, q_.n_dropped.load());
}

// Random queueing and taking over few addresses, against a model of what is
// pending: over the cap a request is dropped, else it is a repeat exactly
// while its address has one in a ring.
TEST_F(Rings, RepeatCheckFollowsWhatIsPending) {
  const size_t kCap = 40;
  ASSERT_EQ(0, fwpersonad_req_queues_init(&q_, 3, kCap));
  std::mt19937 rng(34);
  std::set<std::string> pending;
  for (int step = 0; step < 20000; step++) {
    if (rng() % 3 != 0) {
      std::string a = nth_addr(static_cast<int>(rng() % 64));
      vku64 dups = q_.n_duplicates, drops = q_.n_dropped;
      int rc = queue(&q_, a);
      if (pending.size() >= kCap) {
        ASSERT_EQ(RBE_NO_SPACE_OR_DATA, rc);
        ASSERT_EQ(drops + 1, q_.n_dropped.load());
      } else {
        ASSERT_EQ(0, rc);
        bool repeat = pending.count(a) != 0;
        ASSERT_EQ(dups + (repeat ? 1 : 0), q_.n_duplicates.load()) << step;
        pending.insert(a);
      }
    } else {
      fwpersonad_req_sess r;
      int w = fwpersonad_req_take(&q_, static_cast<int>(rng() % 3), &r);
      if (pending.empty()) {
        ASSERT_EQ(-1, w);
      } else {
        ASSERT_GE(w, 0);
        ASSERT_EQ(1u, pending.erase(source(r)));
      }
    }
    ASSERT_EQ(pending.size(), q_.n_pending.load());
  }
}

TEST_F(Rings, IdleWorkerTakesTheOldestOfTheLowestRing) {
  ASSERT_EQ(0, fwpersonad_req_queues_init(&q_, 3, FWPERSONAD_MAX_PENDING));
  // Rings 0: a d, 1: b e, 2: c f.
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"})
    ASSERT_EQ(0, queue(&q_, a));
  struct Take {
    int own;
    int ring;
    const char* addr;
  } takes[] = {
      {2, 2, "10.0.0.3"}, {2, 2, "10.0.0.6"}, {2, 0, "10.0.0.1"},  // own ring first, then from ring 0
      {1, 1, "10.0.0.2"}, {2, 0, "10.0.0.4"}, {0, 1, "10.0.0.5"}, {0, -1, nullptr},
  };
  for (const Take& t : takes) {
    fwpersonad_req_sess r;
    ASSERT_EQ(t.ring, fwpersonad_req_take(&q_, t.own, &r)) << t.own;
    if (t.addr != nullptr) {
      EXPECT_EQ(t.addr, source(r));
    }
  }
}

// Each request type's record: which parts are copied and flagged, and that
// a datagram shorter than its type is refused before anything is read.
TEST_F(Rings, RecordOfEachRequestType) {
  struct Case {
    const char* name;
    Enqueue fn;
    vku8 type;
    size_t len;
    vku32 many_field;  // version-2 records only
    vku8 many, is_card, sec;
    size_t card_at, sec_at;  // payload offsets, 0 when absent
  } cases[] = {
      {"single", adiciona_fila_req, 3, 152, 0, 0, 0, 0, 0, 0},
      {"multi", adiciona_fila_req, 13, 152, 0, 1, 0, 0, 0, 0},
      {"v2 single", adiciona_fila_req_sec, 20, 680, 0, 0, 0, 1, 0, offsetof(fwpersonad_req_v2, sec)},
      {"v2 multi", adiciona_fila_req_sec, 20, 680, 1, 1, 0, 1, 0, offsetof(fwpersonad_req_v2, sec)},
      // Any non-zero value asks for a multi-user address, not only a set low byte.
      {"v2 multi 0x100", adiciona_fila_req_sec, 20, 680, 0x100, 1, 0, 1, 0, offsetof(fwpersonad_req_v2, sec)},
      {"card", adiciona_fila_cartao, 11, 3484, 0, 0, 1, 0, offsetof(fwpersonad_req_card, card), 0},
      {"multi card", adiciona_fila_cartao, 14, 3484, 0, 1, 1, 0, offsetof(fwpersonad_req_card, card), 0},
      {"v2 card", adiciona_fila_cartao_sec, 21, 4016, 7, 1, 1, 1, offsetof(fwpersonad_req_card_v2, card),
       offsetof(fwpersonad_req_v2, sec)},
  };
  ASSERT_EQ(0, fwpersonad_req_queues_init(&q_, 1, FWPERSONAD_MAX_PENDING));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = datagram(c.type, c.len);
    if (c.sec) set_many(d, c.many_field);
    sockaddr_in a = from("10.9.9.9", 1234);
    EXPECT_EQ(RBE_WRONG_ARGS, c.fn(&q_, 5, &a, d.data(), c.len - 1));
    EXPECT_EQ(RBE_WRONG_ARGS, c.fn(&q_, 5, nullptr, d.data(), c.len));
    d.push_back(0xEE);  // a longer datagram is cut to its type's length
    ASSERT_EQ(0, c.fn(&q_, 5, &a, d.data(), d.size()));
    fwpersonad_req_sess r;
    ASSERT_EQ(0, fwpersonad_req_take(&q_, 0, &r));

    EXPECT_EQ(5, r.s);
    EXPECT_EQ(1234, ntohs(r.src_addr.sin_port));
    EXPECT_EQ(inet_addr("192.168.0.1"), r.ip_dst);
    EXPECT_EQ(2, r.version);
    EXPECT_EQ(c.many, r.many);
    EXPECT_EQ(c.is_card, r.is_card);
    EXPECT_EQ(c.sec, r.sec);
    const vku8* p = d.data() + sizeof(fwpersonad_header);
    EXPECT_EQ(0, std::memcmp(&r.sess, p, sizeof r.sess));
    fwpersonad_card_data no_card{};
    EXPECT_EQ(0, std::memcmp(&r.card, c.card_at ? p + c.card_at : reinterpret_cast<vku8*>(&no_card), sizeof r.card));
    fwpersonad_user_sec no_sec{};
    EXPECT_EQ(0,
              std::memcmp(&r.sec_info, c.sec_at ? p + c.sec_at : reinterpret_cast<vku8*>(&no_sec), sizeof r.sec_info));
  }
}

// A handler that counts what it is given and can be held at a gate.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int handled = 0;
  int entered = 0;  // requests a worker has taken in hand
  std::set<std::string> seen_seq;
  bool repeated = false;

  static void handle(fwpersonad_req_sess* req, BN_CTX* ctx, void* arg) {
    auto* self = static_cast<Recorder*>(arg);
    std::unique_lock<std::mutex> lock(self->m);
    EXPECT_NE(nullptr, ctx);
    self->entered++;
    self->cv.notify_all();
    self->cv.wait(lock, [self] { return self->open; });
    std::string seq(req->sess.senha, strnlen(req->sess.senha, sizeof req->sess.senha));
    if (!seq.empty() && !self->seen_seq.insert(seq).second) self->repeated = true;
    self->handled++;
    self->cv.notify_all();
  }
  void set_open(bool o) {
    std::lock_guard<std::mutex> lock(m);
    open = o;
    cv.notify_all();
  }
  // Waits for a state the workers reach by themselves; the limit only keeps
  // a broken build from hanging.
  template <typename Pred>
  bool wait_for(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return pred(*this); });
  }
};

template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(RequestWorkers, FullRingGrowsAndShrinksWhenIdle) {
  Recorder rec;
  rec.open = false;
  fwpersonad_req_queues q{};
  ASSERT_EQ(0, init_req_threads(&q, 1, Recorder::handle, &rec));
  // At most the first is taken while the worker is held: the ring fills.
  for (int i = 0; i < FWPERSONAD_RING_STEP + 2; i++) ASSERT_EQ(0, queue(&q, nth_addr(i)));
  EXPECT_EQ(1024u, fwpersonad_req_ring_size(&q, 0));

  rec.set_open(true);
  EXPECT_TRUE(rec.wait_for([](Recorder& r) { return r.handled == FWPERSONAD_RING_STEP + 2; }));
  EXPECT_TRUE(eventually([&] { return fwpersonad_req_ring_size(&q, 0) == 512u; }));
  // The shrunk ring still serves.
  ASSERT_EQ(0, queue(&q, "10.200.0.1"));
  EXPECT_TRUE(rec.wait_for([](Recorder& r) { return r.handled == FWPERSONAD_RING_STEP + 3; }));
  destroy_req_threads(&q);
}

TEST(RequestWorkers, StopWaitsForTheRequestInHand) {
  Recorder rec;
  rec.open = false;
  fwpersonad_req_queues q{};
  ASSERT_EQ(0, init_req_threads(&q, 2, Recorder::handle, &rec));
  ASSERT_EQ(0, queue(&q, "10.0.0.1"));
  ASSERT_EQ(0, queue(&q, "10.0.0.2"));
  // Stop only once a worker holds a request: one still in its ring is not in hand.
  ASSERT_TRUE(rec.wait_for([](const Recorder& r) { return r.entered > 0; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    destroy_req_threads(&q);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());  // the rings are not released under a busy worker
  rec.set_open(true);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(0, q.n_req_threads);
}

// One address's request holds its worker (a password check that waits on
// fwverifyd); the others are counted.
struct HeldBack {
  static constexpr const char* kSlow = "10.9.9.9";
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<int> others{0};

  static void handle(fwpersonad_req_sess* req, BN_CTX*, void* arg) {
    auto* self = static_cast<HeldBack*>(arg);
    if (source(*req) == kSlow) {
      self->held = true;
      while (!self->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      self->others++;
    }
  }
};

// Requests come one by one, each after the workers went back to sleep, and
// the round robin puts some of them on the ring of the worker that is held:
// each must be taken by a worker that sleeps, not wait for the held one.
TEST(RequestWorkers, ARequestForABusyWorkerIsTakenByOneThatSleeps) {
  HeldBack work;
  fwpersonad_req_queues q{};
  ASSERT_EQ(0, init_req_threads(&q, 3, HeldBack::handle, &work));
  struct Done {  // the held worker lets go on every way out
    HeldBack* w;
    fwpersonad_req_queues* q;
    ~Done() {
      w->release = true;
      destroy_req_threads(q);
    }
  } done{&work, &q};
  ASSERT_EQ(0, queue(&q, HeldBack::kSlow));
  ASSERT_TRUE(eventually([&] { return work.held.load(); }));
  for (int i = 0; i < 9; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, queue(&q, nth_addr(i)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (work.others.load() < i + 1 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(i + 1, work.others.load()) << "request " << i << " waited for the held worker";
  }
}

// Bursts from the main thread while the workers come and go between sleep
// and work: no request is left in a ring with every worker asleep.
TEST(RequestWorkers, NoRequestIsLeftBehindWhileWorkersFallAsleep) {
  Recorder rec;
  fwpersonad_req_queues q{};
  ASSERT_EQ(0, init_req_threads(&q, 4, Recorder::handle, &rec));
  std::mt19937 rng(7);
  int queued = 0;
  for (int round = 0; round < 300; round++) {
    const int burst = static_cast<int>(rng() % 6) + 1;
    for (int k = 0; k < burst; k++) ASSERT_EQ(0, queue(&q, nth_addr(queued++ % 5000)));
    // Every request of the burst is handled without another push.
    ASSERT_TRUE(rec.wait_for([&](Recorder& r) { return r.handled == queued; })) << "round " << round;
    if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  }
  destroy_req_threads(&q);
}

// Fifteen workers log sessions in to one table under the table's lock while
// the main thread queues requests with repeats; run under ThreadSanitizer.
struct TableWork {
  pthread_rwlock_t lock;
  FwpSessTable table;
  Recorder rec;
};

void login_handler(fwpersonad_req_sess* req, BN_CTX* ctx, void* arg) {
  auto* w = static_cast<TableWork*>(arg);
  vku32 addr = req->src_addr.sin_addr.s_addr;
  {
    RwWriteLock lock(&w->lock);
    fwpersonad_request_sessao r{addr, req->ip_dst, req->many ? FWPERSONAD_MULTI_USER : 0, "user", nullptr};
    if (fwpersonad_request_session(&w->table, &r) == 0) {
      std::strcpy(r.sessao->nome, "user");
      r.sessao->timestamp++;
    }
  }
  {
    RwReadLock lock(&w->lock);
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    EXPECT_EQ(0, fwpersonad_procura_sessao_ip(&w->table, &s, &e, addr));
  }
  Recorder::handle(req, ctx, &w->rec);
}

TEST(RequestWorkers, FifteenWorkersShareTheTable) {
  TableWork work;
  ASSERT_EQ(0, fwpersonad_init_sessoes(&work.table, FWPERSONAD_TABLE_SIZE));
  ASSERT_EQ(0, fwpersonad_rwlock_init(&work.lock));
  fwpersonad_req_queues q{};
  ASSERT_EQ(0, init_req_threads(&q, FWPERSONAD_MAX_REQ_THREADS, login_handler, &work));

  const int kRequests = 6000, kAddresses = 900;
  int queued = 0;
  std::set<std::string> addrs;
  for (int i = 0; i < kRequests; i++) {
    std::string addr = nth_addr(i * 7 % kAddresses);
    auto d = datagram(i % 2 ? 13 : 3, 152);
    std::string seq = std::to_string(i);
    std::memcpy(d.data() + sizeof(fwpersonad_header) + offsetof(fwpersonad_req, senha), seq.c_str(), seq.size() + 1);
    sockaddr_in a = from(addr, static_cast<vku16>(1024 + i));
    vku64 dups = q.n_duplicates;
    ASSERT_EQ(0, adiciona_fila_req(&q, 5, &a, d.data(), d.size()));
    if (q.n_duplicates == dups) {
      queued++;
      addrs.insert(addr);
    }
  }
  EXPECT_TRUE(work.rec.wait_for([&](Recorder& r) { return r.handled == queued; }));
  destroy_req_threads(&q);

  EXPECT_FALSE(work.rec.repeated);  // each request handed to exactly one worker
  EXPECT_EQ(static_cast<vku64>(kRequests), queued + q.n_duplicates.load());
  EXPECT_EQ(0u, q.n_dropped.load());
  // A single-user and a multi-user request of one address conflict, so some
  // logins are refused; every address that got a session has exactly one entry.
  FwpSessTable& table = work.table;
  EXPECT_LE(table.n_sess, addrs.size());
  EXPECT_GT(table.n_sess, 0u);
  for (vku32 i = 0; i < table.n_sess; i++) EXPECT_EQ(1, table.entries[i].n_users);
  while (table.n_sess > 0)
    ASSERT_EQ(0, fwpersonad_remove_sessao(&table, &table.entries[0], &table.entries[0].sessao[0]));
  fwpersonad_rwlock_destroy(&work.lock);
}

// A reader gets in while a writer waits: the daemon's lock order needs it.
TEST(DaemonLocks, ReadersAreNotHeldBackByAWaitingWriter) {
  pthread_rwlock_t lock;
  ASSERT_EQ(0, fwpersonad_rwlock_init(&lock));
  ASSERT_EQ(0, pthread_rwlock_rdlock(&lock));
  std::atomic<bool> writer_started{false}, writer_done{false};
  std::thread writer([&] {
    writer_started = true;
    RwWriteLock w(&lock);
    writer_done = true;
  });
  while (!writer_started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block in the write lock
  EXPECT_EQ(0, pthread_rwlock_tryrdlock(&lock));
  EXPECT_FALSE(writer_done.load());
  pthread_rwlock_unlock(&lock);
  pthread_rwlock_unlock(&lock);
  writer.join();
  EXPECT_TRUE(writer_done.load());
  fwpersonad_rwlock_destroy(&lock);
}

}  // namespace
