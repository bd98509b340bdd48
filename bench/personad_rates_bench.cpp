// Keep-alives and who-is queries per second through the fwpersonad program of
// this build, in the sandbox root and network namespace of
// support/personad_site.h.  Each client sends a window of requests and then
// reads their answers: with a window of 1 the rate is set by the round
// trip's latency, with 8 the server is kept busy and the rate is its own.
//
// "keepalives": clients each from an address of their own in 127/8, logged
// in once before the clock starts, then sending keep-alives (type 5, the
// digest keyed with the session's secret, rising sequence numbers); the
// daemon checks both digests, refreshes the address in the kernel stand-in,
// commits the keep-alive to the cluster's fwledgerd stand-in and asks the
// kernel stand-in whether the answer goes through a tunnel.  No RSA.
// Reference: the bare UDP round trip of datagrams of the same sizes to one
// echo thread on loopback, the same clients and windows.  Goal: at least
// 100,000 keep-alives a second.
//
// "whois": who-is queries on socket.prof (224 bytes) for the logged-in
// addresses, each answered (276 bytes) on the asking socket's path.
// Reference: the bare unix-datagram round trip of the same sizes to one
// echo thread.  Goal: at least 200,000 a second.
//
// The absolute rates are the counters; the ratios are ours against the
// bare round trips.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_local.h"
#include "personad/fwpersonad_udp.h"
#include "support/personad_site.h"

using namespace personad_site;

namespace {

constexpr int kKeepAliveClients = 8;
constexpr int kWhoisClients = 16;
constexpr double kWarmSeconds = 0.5;
constexpr double kRunSeconds = 4.0;
constexpr int kAnswerMs = 1000;
constexpr size_t kPingSize = sizeof(fwpersonad_header) + 28;
constexpr size_t kPingAnswerSize = sizeof(fwpersonad_header) + 28;

vku32 client_ip(int n) { return 0x7F000201u + static_cast<vku32>(n); }  // 127.0.2.(n + 1)

// Round trips per second of `clients` threads, each running `one` until
// stopped, counted after a warm-up.  `one` sends a window of requests and
// reads their answers: it returns how many were answered (the rest are
// lost).  The bench runs with a window of 1, where each client waits for
// each answer and the rate is set by the round trip's latency, and with a
// larger window, where the server is kept busy and the rate is its own.
struct Drive {
  double rate = 0;
  long lost = 0;
};
using Window = std::function<int()>;
Drive drive(int clients, int window, const std::function<Window(int)>& make) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, lost{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      Window one = make(i);
      ready++;
      if (!one) return;
      while (!stop) {
        const int got = one();
        done += got;
        lost += window - got;
      }
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmSeconds));
  const long d0 = done, l0 = lost;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
  Drive r;
  r.rate = static_cast<double>(done - d0) / seconds_since(t0);
  r.lost = lost - l0;
  stop = true;
  for (std::thread& t : threads) t.join();
  return r;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

void report(benchmark::State& st, const Drive& r, const std::string& why, const char* counter) {
  if (!why.empty() || r.rate <= 0) {
    st.SkipWithError(why.empty() ? "nothing answered" : why.c_str());
    return;
  }
  st.counters[counter] = r.rate;
  st.counters["lost"] = static_cast<double>(r.lost);
}

// A logged-in workstation of the keep-alive and who-is runs.
struct Station {
  std::unique_ptr<PersonaClient> c;
  PersonaLogin login;
  vku32 seq = 0;
};

std::unique_ptr<Station> log_in(int n) {
  auto s = std::make_unique<Station>();
  s->c = std::make_unique<PersonaClient>(inet(INADDR_LOOPBACK, FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  s->login.user = kUser;
  s->login.password = kPassword;
  for (int i = 0; i < 16; ++i) s->login.key[i] = static_cast<vku8>(n * 31 + i);
  if (!s->c->ok() || s->c->bind_local(inet(client_ip(n), 0)) != 0 || s->c->fetch_key(kWaitMs) != 0) return nullptr;
  for (int tries = 0; tries < 3; ++tries) {
    PersonaReply r;
    PersonaSession sess;
    if (s->c->send(FWP_REQ_SESS_V2, s->c->session_payload(FWP_REQ_SESS_V2, s->login, false)) == 0 &&
        s->c->receive(&r, kWaitMs / 4) == 0 && s->c->open_session_reply(r, s->login, false, &sess) == 0)
      return sess.sessao_ok == 0 ? std::move(s) : nullptr;
  }
  return nullptr;
}

// `w` keep-alives in a row, each signed with the session's secret and
// saying the session is alive, then their answers: how many came back
// saying so.
int keep_alives(Station* s, int w) {
  const vku32 first = s->seq + 1;
  for (int k = 0; k < w; ++k) {
    PersonaControl c;
    c.seq = ++s->seq;
    if (s->c->send(FWP_REQ_PING, PersonaClient::control_payload(FWP_REQ_PING, s->login.key, c)) != 0) return 0;
  }
  int ok = 0;
  for (;;) {
    PersonaReply r;
    if (s->c->receive(&r, kAnswerMs) != 0) return ok;
    PersonaControl got;
    if (PersonaClient::read_control_reply(r, FWP_REQ_PING, s->login.key, &got) != 0) return ok;
    if (got.seq < first) continue;  // an answer to one that timed out
    if (got.status == 0) ++ok;
    if (got.seq == s->seq) return ok;
  }
}

// The daemon started, with `n` workstations logged in: "" or why not.
std::string start_logged_in(Site* site, int n, std::vector<std::unique_ptr<Station>>* stations) {
  std::string why = site->start();
  stations->resize(static_cast<size_t>(n));
  for (int i = 0; i < n && why.empty(); ++i)
    if (!((*stations)[i] = log_in(i))) why = "a login failed";
  return why;
}

void keepalives_ours(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0));
  std::string why = own_network();
  Drive r;
  for (auto _ : st) {
    if (!why.empty()) break;
    Site site;
    std::vector<std::unique_ptr<Station>> stations;
    why = start_logged_in(&site, kKeepAliveClients, &stations);
    if (!why.empty()) break;
    r = drive(kKeepAliveClients, w, [&](int i) -> Window {
      Station* s = stations[i].get();
      return [s, w] { return keep_alives(s, w); };
    });
    st.SetIterationTime(r.rate > 0 ? 1.0 / r.rate : 1.0);
  }
  report(st, r, why, "keepalives_per_s");
}

// A UDP socket of 127.0.0.1 that sends every datagram back to its sender
// until closed from outside; one thread, as the daemon's main loop.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = inet(INADDR_LOOPBACK, 0);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    addr_ = a;
    thread_ = std::thread([this] {
      vku8 buf[2048];
      while (!stop_) {
        if (!readable(fd_, 100)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t got = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (got > 0) sendto(fd_, buf, kPingAnswerSize, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  const sockaddr_in& addr() const { return addr_; }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void keepalives_ref(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0));
  std::string why = own_network();
  Drive r;
  for (auto _ : st) {
    if (!why.empty()) break;
    UdpEcho echo;
    r = drive(kKeepAliveClients, w, [&](int i) -> Window {
      auto fd = std::make_shared<int>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in me = inet(client_ip(i), 0);
      if (bind(*fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return {};
      const sockaddr_in to = echo.addr();
      return [fd, to, w] {
        vku8 out[kPingSize] = {5}, in[2048];
        for (int k = 0; k < w; ++k)
          if (sendto(*fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return 0;
        int got = 0;
        while (got < w && readable(*fd, kAnswerMs) && recv(*fd, in, sizeof in, MSG_DONTWAIT) == kPingAnswerSize) ++got;
        return got;
      };
    });
    st.SetIterationTime(r.rate > 0 ? 1.0 / r.rate : 1.0);
  }
  report(st, r, why, "round_trips_per_s");
}

// A unix datagram socket bound at `path`: the descriptor or -1.
int unix_bound(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.data(), path.size());
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

sockaddr_un unix_addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// One client of socket.prof (or of the reference echo at `to`): asks, `w`
// times in a row, who sits behind one of the logged-in addresses, and reads
// the answers.
struct Asker {
  int fd = -1;
  sockaddr_un to{};
  fwpersonad_local_req req{};
  ~Asker() {
    if (fd >= 0) close(fd);
  }
  int ask(int w, size_t answer_size) {
    const vku32 first = req.id + 1;
    for (int k = 0; k < w; ++k) {
      ++req.id;
      if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof req) return 0;
    }
    int got = 0;
    for (;;) {
      fwpersonad_local_resp resp;
      if (!readable(fd, kAnswerMs)) return got;
      if (recv(fd, &resp, sizeof resp, MSG_DONTWAIT) != static_cast<ssize_t>(answer_size)) return got;
      if (resp.id < first) continue;  // an answer to one that timed out
      ++got;
      if (resp.id == req.id) return got;
    }
  }
};

Window asker(const std::string& dir, int i, const std::string& to, int w, size_t answer_size) {
  auto a = std::make_shared<Asker>();
  const std::string path = dir + "/asker." + std::to_string(i);
  a->fd = unix_bound(path);
  if (a->fd < 0) return {};
  a->to = unix_addr(to);
  a->req.tipo_req = FWPERSONAD_LOCAL_WHOIS;
  a->req.ip_src = htonl(client_ip(i % 4));
  a->req.port_src = htons(static_cast<vku16>(40000 + i));
  std::snprintf(a->req.sock_name, sizeof a->req.sock_name, "%s", path.c_str());
  return [a, w, answer_size] { return a->ask(w, answer_size); };
}

void whois_ours(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0));
  std::string why = own_network();
  Drive r;
  for (auto _ : st) {
    if (!why.empty()) break;
    Site site;
    std::vector<std::unique_ptr<Station>> stations;
    why = start_logged_in(&site, 4, &stations);
    if (!why.empty()) break;
    const std::string prof = vk_root_path(FWPERSONAD_SOCKET_PROF);
    r = drive(kWhoisClients, w, [&](int i) { return asker(site.root(), i, prof, w, sizeof(fwpersonad_local_resp)); });
    st.SetIterationTime(r.rate > 0 ? 1.0 / r.rate : 1.0);
  }
  report(st, r, why, "whois_per_s");
}

void whois_ref(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0));
  Drive r;
  std::string why = own_network();
  for (auto _ : st) {
    if (!why.empty()) break;
    TempDir dir;
    const std::string path = dir.path + "/echo";
    const int fd = unix_bound(path);
    if (fd < 0) {
      why = "no unix socket";
      break;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
      vku8 buf[2048] = {};
      while (!stop) {
        if (!readable(fd, 100)) continue;
        sockaddr_un from{};
        socklen_t fl = sizeof from;
        const ssize_t got = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        // The answer carries the request's tag where the daemon's does.
        if (got == sizeof(fwpersonad_local_req)) {
          fwpersonad_local_resp resp{};
          std::memcpy(&resp.id, buf + offsetof(fwpersonad_local_req, id), sizeof resp.id);
          sendto(fd, &resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
    r = drive(kWhoisClients, w, [&](int i) { return asker(dir.path, i, path, w, sizeof(fwpersonad_local_resp)); });
    stop = true;
    echo.join();
    close(fd);
    st.SetIterationTime(r.rate > 0 ? 1.0 / r.rate : 1.0);
  }
  report(st, r, why, "round_trips_per_s");
}

}  // namespace

// Windows of 1 (latency-bound) and of 8 in flight per client.  A window
// must stay below the depth of a unix datagram queue: an asker whose own
// queue cannot take its answers would hold up the answering thread.
BENCHMARK(keepalives_ref)->Name("keepalives/ref")->UseManualTime()->Iterations(1)->Arg(1)->Arg(8);
BENCHMARK(keepalives_ours)->Name("keepalives/ours")->UseManualTime()->Iterations(1)->Arg(1)->Arg(8);
BENCHMARK(whois_ref)->Name("whois/ref")->UseManualTime()->Iterations(1)->Arg(1)->Arg(8);
BENCHMARK(whois_ours)->Name("whois/ours")->UseManualTime()->Iterations(1)->Arg(1)->Arg(8);
