// The main job, shown end to end on one machine:
//
//   vk-demo --personad PATH --vpnlinkd PATH [--keep]
//
// In a fresh sandbox root and a network namespace of its own, it starts the
// stand-in platform (kernel, fweventd, fwledgerd, fwverifyd, fwstatexd), then
// fwpersonad and fwvpnlinkd as the appliance starts them; logs a workstation
// user in over the UDP session protocol with the independent test client;
// lets a VPN user in through fwvpnlinkd as the OpenVPN plug-in would; shows
// the session listing of socket.get_prof and the profiles the kernel was
// given; logs both out; and stops everything it started.  Exit status 0 when
// every step did what it should.  --keep leaves the root for inspection.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_daemon.h"
#include "records/core/auth_global_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "records/profiles/acl_doc.h"
#include "records/system/fwvpnlink_msg.h"
#include "records/system/params.h"
#include "records/system/personad_recs.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "standin/netns.h"
#include "statex/statexstandin.h"
#include "store/auth/clfwverify.h"
#include "store/params/clfwparam.h"
#include "store/profiles/clfwverify_acesso.h"
#include "store/profiles/clfwverify_acl.h"
#include "verifyd/verifydstandin.h"
#include "vpnlinkd/fwvpnlinkd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Default limit for wait_until, and also the limit for each client receive and for the plug-in's
// wait for its verdict.
constexpr int kWaitMs = 20000;
// Serial of the "Internet" profile. "VPN" is stored with kSerial + 1, so the two are 7 and 8, and
// the kernel check on bob looks for 8.
constexpr vku32 kSerial = 7;
constexpr const char* kProfile = "Internet";
constexpr const char* kVpnProfile = "VPN";

// Raised only by check(). main turns it into the closing message and the exit status.
int failures = 0;

void say(const char* who, const std::string& what) { std::printf("  %-12s %s\n", who, what.c_str()); }
void step(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }
// A failed check is printed and counted but does not end the run. The result is handed back so
// that a caller can make later work depend on it.
bool check(bool ok, const std::string& what) {
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
  return ok;
}

// Takes the address in network byte order, since inet_ntop reads the four bytes as they lie in
// memory.
std::string dotted(vku32 ip) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &ip, b, sizeof b);
  return b;
}

// The result is in network byte order, ready to compare with the ip fields of listing and kernel
// records. Text that does not parse gives 0, because the structure starts zeroed.
vku32 addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Polls every 20 ms. The condition is tested before the deadline, so one that already holds
// returns at once, and it gets a last test after the final sleep. The limit does not interrupt a
// slow done().
bool wait_until(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Creates the parent directories first, because the sandbox root starts out nearly empty. The
// temporary name is the target plus ".tmp", so it lies in the same directory. Callers take 0 as
// success.
int store_gz(const char* sys_path, const char* text, int len) {
  const std::string path = vk_root_path(sys_path);
  fs::create_directories(fs::path(path).parent_path());
  return save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, text, len);
}

// The parameters (defaults) and two access profiles, stored as the
// configuration daemon stores them.
bool write_config() {
  parametro_reg p;
  fw_par_defaults(&p);
  char* text = nullptr;
  int len = 0;
  if (empacota_parametros(&text, &len, &p, 391, 0) != 0 || store_gz(FW_PARAM_FILE, text, len) != 0) return false;
  std::free(text);

  // Each entry is put in front of the list, so the names are given in reverse: "VPN" (8) goes in
  // first, then "Internet" (7), and the finished list reads Internet, VPN.
  acl_def* head = nullptr;
  for (auto [name, serial] : {std::pair{kVpnProfile, kSerial + 1}, std::pair{kProfile, kSerial}}) {
    auto* a = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    std::snprintf(a->nome, sizeof a->nome, "%s", name);
    a->prof_serial = serial;
    a->prox = head;
    head = a;
  }
  // The pointer still holds the address freed above. Clearing it keeps a failed pack from leading
  // to a second free of that block.
  text = nullptr;
  bool ok = empacota_acl(&text, &len, head, 100) == 0 && store_gz(kAclFile, text, len) == 0;
  RecDoc::_xmlFree(text);
  libera_acl(&head);
  if (!ok) return false;

  // Sessions that tunnel services register take their profile from the
  // access rules: the group vpn of the directory ldap1 gets "VPN".
  auto* rule = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
  rule->tipo = 0;  // a group
  rule->enabled = 1;
  std::snprintf(rule->nome, sizeof rule->nome, "%s", "vpn");
  std::snprintf(rule->auth, sizeof rule->auth, "%s", "ldap1");
  std::snprintf(rule->acl, sizeof rule->acl, "%s", kVpnProfile);
  text = nullptr;
  ok = empacota_acesso(&text, &len, rule) == 0;
  if (ok) {
    const std::string path = vk_root_path(kAcessoFile);
    // Unlike the other files here, this one is written as plain text and not through store_gz.
    FILE* f = std::fopen(path.c_str(), "wb");
    ok = f != nullptr && std::fwrite(text, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len);
    // Buffered data may reach the disk only at the close, so its result counts too. fclose stands
    // first in the expression so that the file is closed even after a short write.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  RecDoc::_xmlFree(text);
  libera_acesso(&rule);
  if (!ok) return false;

  auth_global ag{};
  ag.acesso_ip = 1;
  // The default is "VPN", while alice is later expected under "Internet", so her listing check
  // does not pass on this default.
  std::snprintf(ag.acl_default, sizeof ag.acl_default, "%s", kVpnProfile);
  text = nullptr;
  ok = empacota_auth_global(&text, &len, &ag) == 0 && store_gz(kAuthGlobalFile, text, len) == 0;
  RecDoc::_xmlFree(text);
  return ok;
}

// Starts a daemon that detaches, and waits for its pid file.
pid_t start_daemon(const std::string& program, const std::string& pid_file, std::string* why) {
  VkRunRequest rq;
  rq.argv = {program};
  rq.timeout_ms = 120000;  // a first start makes the session key
  VkRunResult res;
  const int rc = vk_run(rq, &res);
  if (rc != 0) {
    *why = "exit status " + std::to_string(rc) + (res.err.empty() ? "" : ": " + res.err);
    return -1;
  }
  pid_t pid = 0;
  // A readable file is not enough: the number in it must be positive before the daemon counts as
  // started.
  wait_until([&] { return vk_read_pid_file(pid_file.c_str(), &pid) == 0 && pid > 0; });
  if (pid <= 0) *why = "no pid file at " + pid_file;
  return pid;
}

void stop_daemon(pid_t pid) {
  // Covers daemons that never started. It also matters for kill(), where 0 means the caller's
  // whole process group and -1 means every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    // waitpid gives 0 while the daemon runs and its pid once it is reaped. This works on a
    // detached daemon only because main made the demo the subreaper.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 10 seconds without an exit the daemon is killed, and the blocking wait reaps it so that
  // no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The session listing as the configuration daemon reads it: a count, then
// that many 212-byte records.
std::vector<fwpersonad_users> listing() {
  std::vector<fwpersonad_users> out;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", vk_root_path(FWPERSONAD_SOCKET_GET_PROF).c_str());
  auto read_all = [&](void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      // MSG_WAITALL may still return fewer bytes, for instance after a signal, hence the loop. An
      // error or an early close by the daemon makes the whole read fail.
      const ssize_t r = recv(fd, b, n, MSG_WAITALL);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  vku32 count = 0;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && read_all(&count, sizeof count)) {
    out.resize(count);
    // For a count of 2 this reads 424 bytes straight into the records. A partial read drops them
    // all, so zero-filled entries never reach the callers.
    if (count > 0 && !read_all(out.data(), count * sizeof(fwpersonad_users))) out.clear();
  }
  if (fd >= 0) close(fd);
  return out;
}

// Record fields are fixed arrays that may be filled to the last byte without a terminator, so the
// length is bounded by the array size.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

void show_listing(const std::vector<fwpersonad_users>& l) {
  std::printf("  %-15s %-8s %-8s %-10s %-5s %-5s %s\n", "address", "user", "auth", "profile", "crypt", "prof",
              "user code");
  for (const fwpersonad_users& u : l)
    std::printf("  %-15s %-8s %-8s %-10s %-5d %-5d %u\n", dotted(u.ip).c_str(), field(u.nome, sizeof u.nome).c_str(),
                field(u.domain, sizeof u.domain).c_str(), field(u.profile, sizeof u.profile).c_str(), u.crypt, u.prof,
                u.user_num);
  if (l.empty()) std::printf("  (no sessions)\n");
}

void show_kernel(const KernelStandIn& k) {
  const auto profiles = k.profiles();
  for (const KernelProfile& p : profiles)
    std::printf("  kernel: %-15s profile serial %u, user code %u, group \"%s\"\n", dotted(p.ip).c_str(), p.prof_num,
                p.user_num, p.group.c_str());
  if (profiles.empty()) std::printf("  kernel: no address has a profile\n");
}

// The OpenVPN plug-in's side of fwvpnlinkd: a bound socket for the verdict.
class PluginSide {
 public:
  // Binds an abstract name: sun_path[0] stays zero and the length covers exactly the name. With
  // pid 4242 the name is "vk-demo-4242", 12 characters, so the length is 2 + 1 + 12 = 15. No file
  // is created, but two objects cannot be bound at the same time, because the name depends on the
  // pid alone.
  PluginSide() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "vk-demo-" + std::to_string(getpid());
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + 1 + name.size()) == 0;
  }
  ~PluginSide() { close(fd_); }
  bool send(const fwvpnlink_msg& m) const {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", vk_root_path(FWVPNLINKD_SOCKET).c_str());
    // Without a bound name the daemon would have no address to answer, so nothing is sent then.
    return bound_ &&
           sendto(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(sizeof m);
  }
  bool verdict(fwvpnlink_verdict* v) const {
    pollfd p{fd_, POLLIN, 0};
    // The poll bounds the wait, as recv alone could block forever. A datagram shorter than a
    // verdict counts as a failure.
    return poll(&p, 1, kWaitMs) == 1 && recv(fd_, v, sizeof *v, 0) == static_cast<ssize_t>(sizeof *v);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The message starts zeroed, so the tag and password stay empty unless the caller fills them in,
// as the credential check does. That check passes an empty vpn_ip because no address has been
// handed out yet.
fwvpnlink_msg vpn_message(vku8 id, const char* user, const char* vpn_ip) {
  fwvpnlink_msg m{};
  m.id = id;
  std::snprintf(m.u.sess.username, sizeof m.u.sess.username, "%s", user);
  std::snprintf(m.u.sess.vpn_ip, sizeof m.u.sess.vpn_ip, "%s", vpn_ip);
  std::snprintf(m.u.sess.local_ip, sizeof m.u.sess.local_ip, "%s", "192.0.2.1");
  std::snprintf(m.u.sess.remote_ip, sizeof m.u.sess.remote_ip, "%s", "198.51.100.7");
  m.u.sess.src_port = 50000;
  m.u.sess.dst_port = 1194;
  return m;
}

// One signed control message of the session (keep-alive or logout) and
// its answer: true when the daemon answered status 0 signed with the secret.
bool control(PersonaClient& client, const PersonaLogin& login, vku8 tipo, vku32 seq) {
  PersonaControl c;
  c.seq = seq;
  PersonaReply reply;
  PersonaControl answer;
  // The chain stops at the first step that fails. The request is sent once and not repeated, so a
  // lost datagram shows as a failure after kWaitMs.
  return client.send(tipo, PersonaClient::control_payload(tipo, login.key, c)) == 0 &&
         client.receive(&reply, kWaitMs) == 0 &&
         PersonaClient::read_control_reply(reply, tipo, login.key, &answer) == 0 && answer.status == 0;
}

std::string event_line(const fwloga_reg& e) {
  return "event " + std::to_string(e.tipo_msg) + ": " + field(e.u.eve.msg, sizeof e.u.eve.msg) + " | " +
         field(e.u.eve.msg2, sizeof e.u.eve.msg2);
}

// Copies the matching records out in the order packets() gives them. An empty result just means
// that no such event has come yet.
std::vector<fwloga_reg> events(const EventdStandIn& ev, vku16 tipo) {
  std::vector<fwloga_reg> out;
  for (const log_pacote& p : ev.packets())
    if (p.u.log.tipo_msg == tipo) out.push_back(p.u.log);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string personad, vpnlinkd;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--personad" && i + 1 < argc)
      personad = argv[++i];
    else if (a == "--vpnlinkd" && i + 1 < argc)
      vpnlinkd = argv[++i];
    else if (a == "--keep")
      keep = true;
    else
      personad.clear(), i = argc;
  }
  // An unknown argument, or an option without its value, clears personad and ends the loop, so it
  // lands here as well.
  if (personad.empty() || vpnlinkd.empty()) {
    std::fprintf(stderr, "usage: vk-demo --personad PATH --vpnlinkd PATH [--keep]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "vk-demo: run it as root (UDP port 1022, a raw socket, a network namespace)\n");
    return 2;
  }
  // Writing to a peer that has closed then returns an error instead of ending the demo before it
  // has stopped its daemons.
  signal(SIGPIPE, SIG_IGN);

  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/vk-demo.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("vk-demo: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  setenv("VEKMAR_ROOT", root.c_str(), 1);
  // The daemons detach: the demo stays their parent so that it can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::printf("vk-demo: sandbox root %s\n", root.c_str());
  // Must come before any socket is opened, because a socket stays in the network namespace it was
  // created in.
  const std::string why_net = standin_own_network();
  if (!why_net.empty()) {
    std::fprintf(stderr, "vk-demo: %s\n", why_net.c_str());
    return 1;
  }
  fs::create_directories(root + "/tmp");
  fs::create_directories(vk_root_path("/vekmar/bin/firewall/run"));

  KernelStandIn kernel;
  EventdStandIn eventd;
  LedgerStandIn ledger;
  VerifydStandIn verifyd;
  StatexStandIn statex;
  // The value -1 marks a daemon that was not started, and stop_daemon ignores it.
  pid_t personad_pid = -1, vpnlinkd_pid = -1;

  step("The stand-in platform and the configuration");
  VerifydUser alice;  // a workstation user
  alice.name = "alice";
  alice.secret = "correct horse";
  alice.profile = kProfile;
  alice.groups = {"staff"};
  verifyd.add_user(alice);
  VerifydUser bob;  // a VPN user of a directory authenticator
  bob.name = "bob";
  bob.secret = "battery staple";
  bob.auth = "ldap1";
  bob.profile = kVpnProfile;
  bob.groups = {"vpn"};
  verifyd.add_user(bob);
  const bool platform_up = kernel.start(root) == 0 && eventd.start(root) == 0 && ledger.start(root) == 0 &&
                           verifyd.start(root) == 0 && statex.start(root) == 0;
  check(platform_up, "kernel device, fweventd, fwledgerd, fwverifyd and fwstatexd stand-ins serving");
  check(write_config(), std::string("profiles \"") + kProfile + "\" (serial " + std::to_string(kSerial) + ") and \"" +
                            kVpnProfile + "\" (serial " + std::to_string(kSerial + 1) +
                            "), and the access rule \"group vpn of ldap1 gets VPN\" stored");
  say("fwverifyd", "knows alice (password, authenticator local) and bob (password, authenticator ldap1)");

  step("fwpersonad and fwvpnlinkd start");
  std::string why;
  if (platform_up) {
    personad_pid = start_daemon(personad, vk_pid_file_path("fwpersonad"), &why);
    check(personad_pid > 0, "fwpersonad serves UDP port 1022 (pid " + std::to_string(personad_pid) + ") " + why);
    // Cleared so that a reason left by fwpersonad does not appear in the message about fwvpnlinkd.
    why.clear();
    vpnlinkd_pid = start_daemon(vpnlinkd, vk_root_path(FWVPNLINKD_PID), &why);
    check(vpnlinkd_pid > 0,
          "fwvpnlinkd serves " + std::string(FWVPNLINKD_SOCKET) + " (pid " + std::to_string(vpnlinkd_pid) + ") " + why);
  }

  if (personad_pid > 0) {
    step("alice logs in over UDP with the test client");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(1022);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PersonaClient client(server, htonl(INADDR_LOOPBACK));
    PersonaLogin login;
    // Name and password come from the record given to fwverifyd, so the two sides cannot drift
    // apart.
    login.user = alice.name;
    login.password = alice.secret;
    // Fixed bytes make each run alike. The same login object is needed again later, since
    // control() signs with this key and checks the answers with it.
    for (int i = 0; i < 16; ++i) login.key[i] = static_cast<vku8>(0x30 + i);
    login.iv[0] = 7;
    PersonaReply reply;
    PersonaSession session;
    const bool key_ok = check(client.fetch_key(kWaitMs) == 0, "the daemon's public key fetched and checked");
    // The public key must have been fetched before the request is built, so key_ok stands first. A
    // sessao_ok of 0 means the session was accepted.
    const bool in = key_ok &&
                    client.send(FWP_REQ_SESS_V2, client.session_payload(FWP_REQ_SESS_V2, login, false)) == 0 &&
                    client.receive(&reply, kWaitMs) == 0 &&
                    client.open_session_reply(reply, login, false, &session) == 0 && session.sessao_ok == 0;
    check(in, "session reply decrypted: sessao_ok " + std::to_string(session.sessao_ok) + ", user \"" + session.nome +
                  "\", keep-alive every " + std::to_string(session.time_ping) + " s");
    // The event comes from another process and may trail the reply. The result is not checked: if
    // nothing arrives within 5 seconds, the loop below prints nothing and no failure is counted.
    wait_until([&] { return !events(eventd, 138).empty(); }, 5000);
    for (const fwloga_reg& e : events(eventd, 138)) say("fweventd", event_line(e));

    if (vpnlinkd_pid > 0) {
      step("bob connects through OpenVPN: fwvpnlinkd checks him and registers his session");
      PluginSide plugin;
      fwvpnlink_msg auth = vpn_message(FWVPNLINK_AUTH_MSG, bob.name.c_str(), "");
      std::snprintf(auth.u.sess.password, sizeof auth.u.sess.password, "%s", bob.secret.c_str());
      // An arbitrary value that must come back in the verdict, which ties the answer to this
      // request.
      auth.tag = 0x5eed;
      fwvpnlink_verdict v{};
      check(plugin.send(auth) && plugin.verdict(&v) && v.tag == auth.tag && v.accepted == 1,
            "the plug-in's credential check answered: accepted");
      check(plugin.send(vpn_message(FWVPNLINK_C_SESS_MSG, bob.name.c_str(), "10.8.0.6")),
            "the OpenVPN server gave bob 10.8.0.6");
      // No verdict is read for the session message, so its effect is awaited in the listing: two
      // entries, alice and bob.
      wait_until([&] { return listing().size() >= 2; }, 5000);
    }

    step("The session listing (socket.get_prof) and the kernel's profiles");
    // The table and the checks below use this one snapshot, so what is printed is what was judged.
    const auto before = listing();
    show_listing(before);
    show_kernel(kernel);
    // All five values must match within a single record. A right user with a wrong profile, or
    // matches spread over two records, do not count.
    auto listed = [&](vku32 ip, const char* user, const char* profile, int crypt, int prof) {
      for (const fwpersonad_users& u : before)
        if (u.ip == ip && field(u.nome, sizeof u.nome) == user && field(u.profile, sizeof u.profile) == profile &&
            u.crypt == crypt && u.prof == prof)
          return true;
      return false;
    };
    check(listed(htonl(INADDR_LOOPBACK), "alice", kProfile, 0, 1),
          "alice is listed, held by her client (prof 1) with her profile");
    check(kernel.profile(htonl(INADDR_LOOPBACK), ntohl(session.user_num)).has_value(),
          "the kernel holds alice's address with her profile");
    if (vpnlinkd_pid > 0) {
      check(listed(addr("10.8.0.6"), "bob", kVpnProfile, 1, 0),
            "bob is listed at his VPN address, held by fwvpnlinkd (crypt 1)");
      bool bob_in_kernel = false;
      // The demo never receives a user code for bob, so his entry is found by address and profile
      // serial instead.
      for (const KernelProfile& p : kernel.profiles())
        bob_in_kernel |= p.ip == addr("10.8.0.6") && p.prof_num == kSerial + 1;
      check(bob_in_kernel, "the kernel holds bob's VPN address with the VPN profile");
    }

    step("alice's client keeps her session alive, then both log out");
    // Control messages are signed with the session key of the login.
    auto refreshes = [&] {
      const auto p = kernel.profile(htonl(INADDR_LOOPBACK), ntohl(session.user_num));
      return p ? p->refreshes : -1;
    };
    // Read before the keep-alive is sent. Read afterwards, it might already include the refresh
    // that the wait below looks for.
    const int before_ping = refreshes();
    check(control(client, login, FWP_REQ_PING, 1), "keep-alive 1 answered with status 0");
    check(wait_until([&] { return refreshes() > before_ping; }, 5000), "the kernel refreshed alice's profile");
    check(control(client, login, FWP_REQ_LOGOUT, 2), "alice's logout answered with status 0");
    if (vpnlinkd_pid > 0) {
      // The name can be bound again because the earlier PluginSide closed its socket at the end of
      // its block.
      PluginSide plugin;
      check(plugin.send(vpn_message(FWVPNLINK_R_SESS_MSG, bob.name.c_str(), "10.8.0.6")),
            "the OpenVPN server reports bob's disconnection");
    }
    // Both logouts take effect in other processes, so the wait covers the listing and the kernel
    // together. The outcome is checked only after both are printed, so a failure shows what was
    // left.
    const bool empty = wait_until([&] { return listing().empty() && kernel.profiles().empty(); }, 5000);
    show_listing(listing());
    show_kernel(kernel);
    check(empty, "no session is left, and the kernel holds no profile");
    for (const fwloga_reg& e : events(eventd, 139)) say("fweventd", event_line(e));
  }

  step("Stopping everything the demo started");
  stop_daemon(vpnlinkd_pid);
  stop_daemon(personad_pid);
  statex.stop();
  verifyd.stop();
  ledger.stop();
  eventd.stop();
  kernel.stop();
  // Removed last, when nothing started here should still be using files or sockets below it.
  if (!keep) fs::remove_all(root);
  std::printf("\nvk-demo: %s\n", failures == 0 ? "every step did what it should" : "some steps FAILED (see above)");
  return failures == 0 ? 0 : 1;
}
