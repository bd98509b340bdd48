// A flood of malformed datagrams on the session daemon's UDP port while a
// workstation logs in once a second, against the fwpersonad program of this
// build in the sandbox root and network namespace of support/personad_site.h.
//
// The flood: every type byte, every length up to 1500 bytes and the exact
// length of each type and one byte either side, random bodies, headers
// with a wrong digest and headers signed over a body whose inner digest or
// ciphertext is wrong (so the handlers past the header check run), from
// sockets bound to random addresses in 127/8, as fast as the flooding
// threads can send.  The workstation (127.0.3.1, which no flooder uses)
// fetches the public key before the flood starts and then logs in once a
// second with up to three tries of two seconds each.
//
// Prints the logins, the tries they took, the datagrams sent, those the
// kernel dropped at the daemon's full socket (a login try is lost only
// there: what the daemon reads it answers) and the daemon's peak resident
// memory (VmHWM), and exits 1 when a login failed or the daemon died.  FLOOD_SECONDS (default 60) sets the length,
// FLOOD_THREADS (default 4) the flooding threads.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "personad/fwpersonad_udp.h"
#include "support/personad_site.h"

using namespace personad_site;

namespace {

constexpr int kSocketsPerThread = 64;
constexpr int kTries = 3;
constexpr int kTryMs = 2000;
constexpr vku32 kStation = 0x7F000301u;  // 127.0.3.1
constexpr size_t kMaxLength = 1500;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A random address of 127/8 other than the workstation's.
vku32 spoofed(std::mt19937& rng) {
  for (;;) {
    const vku32 a = 0x7F000000u | (rng() & 0x00FFFFFFu);
    if (a != kStation && (a & 0xFFu) != 0 && (a & 0xFFu) != 0xFFu) return a;
  }
}

// One malformed datagram into `out`.
void malformed(std::mt19937& rng, std::vector<vku8>* out) {
  const vku8 type = rng() % 4 == 0 ? static_cast<vku8>(rng()) : static_cast<vku8>(rng() % FWP_N_COMMANDS);
  const size_t want = fwpersonad_command(type).expected_read;
  size_t len;
  switch (rng() % 4) {
    case 0:
      len = rng() % (kMaxLength + 1);
      break;
    case 1:
      len = want > 0 ? want - 1 : 0;
      break;
    case 2:
      len = want + 1;
      break;
    default:
      len = want;
  }
  out->resize(len);
  for (vku8& b : *out) b = static_cast<vku8>(rng());
  if (len >= 2) (*out)[1] = type;
  if (len >= 1 && rng() % 2 == 0) (*out)[0] = static_cast<vku8>(1 + rng() % 2);  // a known version
  // Half of those long enough get a sound header over a bad body.
  if (len >= sizeof(fwpersonad_header) && len >= want && rng() % 2 == 0) {
    fwpersonad_header h;
    std::memcpy(&h, out->data(), sizeof h);
    fwpersonad_sign_header(&h, out->data() + sizeof h, want - sizeof h);
    std::memcpy(out->data(), &h, sizeof h);
  }
}

void flood(int n, const std::atomic<bool>& stop, std::atomic<long>* sent) {
  std::mt19937 rng(static_cast<unsigned>(n) * 104729u + 17);
  std::vector<int> fds;
  for (int i = 0; i < kSocketsPerThread; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = inet(spoofed(rng), 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
      fds.push_back(fd);
    else if (fd >= 0)
      close(fd);
  }
  const sockaddr_in to = inet(INADDR_LOOPBACK, FWPERSONAD_PORT);
  std::vector<vku8> d;
  long count = 0;
  vku8 drain[4096];
  for (size_t i = 0; !stop && !fds.empty(); ++i) {
    const int fd = fds[i % fds.size()];
    malformed(rng, &d);
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) ++count;
    // Whatever the daemon answers (public keys, refusals) is thrown away.
    while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    if (count % 4096 == 0) sent->fetch_add(std::exchange(count, 0));
  }
  sent->fetch_add(count);
  for (int fd : fds) close(fd);
}

// The workstation, its key fetched before the flood (as a workstation does
// once, at its start): logs in once a second until stopped, each login
// with up to kTries tries.
struct Logins {
  std::atomic<long> ok{0}, failed{0};
  std::atomic<long> by_try[kTries + 1] = {};
};

void station(PersonaClient& c, const std::atomic<bool>& stop, Logins* out) {
  std::mt19937 rng(4242);
  while (!stop) {
    const auto next = Clock::now() + std::chrono::seconds(1);
    PersonaLogin l;
    l.user = kUser;
    l.password = kPassword;
    for (vku8& b : l.key) b = static_cast<vku8>(rng());
    for (vku8& b : l.iv) b = static_cast<vku8>(rng());
    int took = 0;
    for (int t = 1; t <= kTries && took == 0; ++t) {
      if (c.send(FWP_REQ_SESS_V2, c.session_payload(FWP_REQ_SESS_V2, l, false)) != 0) continue;
      const auto end = Clock::now() + std::chrono::milliseconds(kTryMs);
      while (took == 0 && Clock::now() < end) {
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        PersonaReply r;
        PersonaSession s;
        if (c.receive(&r, std::max(left, 1)) != 0) break;
        if (c.open_session_reply(r, l, false, &s) == 0 && s.sessao_ok == 0) took = t;
      }
    }
    if (took > 0) {
      out->ok++;
      out->by_try[took]++;
    } else {
      out->failed++;
      std::fprintf(stderr, "flood: a login failed after %d tries\n", kTries);
    }
    std::this_thread::sleep_until(next);
  }
}

// The daemon's status line `key` (e.g. "VmHWM:") in kB, or -1.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// The datagrams the kernel dropped at the daemon's UDP socket (the last
// column of its line in the daemon's /proc net/udp), or -1.
long udp_drops(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", FWPERSONAD_PORT);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, field;
    if (!(f >> slot >> local) || local.size() < 5 || local.compare(local.size() - 5, 5, port) != 0) continue;
    long last = -1;
    while (f >> field) last = std::atol(field.c_str());
    return last;
  }
  return -1;
}

// Alive: neither gone nor a zombie.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

}  // namespace

int main() {
  const int seconds = env_int("FLOOD_SECONDS", 60);
  const int threads = env_int("FLOOD_THREADS", 4);
  std::string why = own_network();
  if (!why.empty()) {
    std::printf("flood: skipped: %s\n", why.c_str());
    return 0;
  }
  Site site;
  // Under the sanitizers the daemon's report goes to a file in its root,
  // printed here should it die.
  const std::string reports = site.root() + "/sanitizer";
  setenv("ASAN_OPTIONS", ("log_path=" + reports).c_str(), 0);
  setenv("UBSAN_OPTIONS", ("print_stacktrace=1:log_path=" + reports).c_str(), 0);
  why = site.start();
  if (!why.empty()) {
    std::printf("flood: %s\n", why.c_str());
    return 1;
  }
  const pid_t pid = site.pid();
  const long rss_start = status_kb(pid, "VmRSS:");
  PersonaClient c(inet(INADDR_LOOPBACK, FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
  if (!c.ok() || c.bind_local(inet(kStation, 0)) != 0 || c.fetch_key(kWaitMs) != 0) {
    std::printf("flood: the workstation got no public key\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  Logins logins;
  std::vector<std::thread> flooders;
  for (int i = 0; i < threads; ++i) flooders.emplace_back(flood, i, std::cref(stop), &sent);
  std::thread ws(station, std::ref(c), std::cref(stop), &logins);
  const auto t0 = Clock::now();
  bool died = false;
  long hwm = 0, drops = 0;
  while (seconds_since(t0) < seconds && !died) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    site.eventd().clear();  // the invalid-request events, thrown away
    died = !alive(pid);
    if (!died) {
      hwm = std::max(hwm, status_kb(pid, "VmHWM:"));
      drops = std::max(drops, udp_drops(pid));
    }
  }
  stop = true;
  for (std::thread& t : flooders) t.join();
  ws.join();
  const double elapsed = seconds_since(t0);
  died = died || !alive(pid);
  std::printf(
      "flood: %.0f s, %ld malformed datagrams (%.0f/s) from %d threads; logins %ld ok, %ld failed "
      "(first try %ld, second %ld, third %ld); %ld dropped by the kernel at the daemon's socket; fwpersonad %s, "
      "VmRSS at start %ld kB, peak VmHWM %ld kB\n",
      elapsed, sent.load(), static_cast<double>(sent) / elapsed, threads, logins.ok.load(), logins.failed.load(),
      logins.by_try[1].load(), logins.by_try[2].load(), logins.by_try[3].load(), drops, died ? "DIED" : "alive",
      rss_start, hwm);
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(site.root(), ec))
    if (f.path().filename().string().rfind("sanitizer", 0) == 0) {
      std::ifstream in(f.path());
      std::printf("flood: %s:\n%s\n", f.path().c_str(), std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
  return died || logins.failed > 0 || logins.ok == 0 ? 1 : 0;
}
