// The lock protocol with fwledgerd: one 56-byte request, one 56-byte reply,
// over local datagram sockets; and the socket helpers that the cluster-state
// and generic-state clients share with it.
#include "store/confl/clfwadminlog.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"

namespace {

// Creating and closing a reply socket both build the path here, so the name unlinked is the name
// bound as long as the pattern and the process are the same. A formatted path longer than the
// buffer is cut, not overrun.
std::string pattern_path(const char* pattern, pid_t pid) {
  char sys[CONFL_ST_SOCK_LEN];
  std::snprintf(sys, sizeof sys, pattern, static_cast<int>(pid));
  return vk_root_path(sys);
}

int get_lock_before(HCnfPkt* pkt, void* arg) {
  const char* user = static_cast<const char*>(arg);
  // Copies at most 39 characters into the 40-byte field. strncpy adds no terminator when it fills
  // its limit, hence the explicit one. A null user becomes an empty name.
  std::strncpy(pkt->d.userName, user != nullptr ? user : "", HCNF_USER_LEN - 1);
  pkt->d.userName[HCNF_USER_LEN - 1] = '\0';
  return 0;
}

int confl_std_before(HCnfPkt* pkt, void* arg) {
  pkt->lockNum = *static_cast<const vku32*>(arg);
  return 0;
}

// The argument lives on the stack of confl_conf_changed_ex, which is enough because confl_std_op
// runs this before it returns.
int changed_before(HCnfPkt* pkt, void* arg) {
  const ConfLChangedArg* a = static_cast<const ConfLChangedArg*>(arg);
  pkt->lockNum = a->lockNum;
  pkt->d.confNum = static_cast<vku32>(a->tag);
  return 0;
}

int get_lock_after(HCnfPkt* pkt, void* arg) {
  if (pkt->op != HCNFOP_GRANTLOCK) return -1;
  *static_cast<vku32*>(arg) = pkt->lockNum;
  return 0;
}

int confl_std_after(HCnfPkt* pkt, void*) { return pkt->op == HCNFOP_OK ? 0 : -1; }

}  // namespace

int confl_enable_creds(int s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

ssize_t confl_recv_dgram(int s, void* buf, size_t cap, int flags, uid_t* uid) {
  *uid = static_cast<uid_t>(-1);
  iovec iov{buf, cap};
  // Aligned because the CMSG macros read cmsghdr structures straight out of this buffer.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  // MSG_TRUNC: the datagram's real length, so a longer one is seen as such.
  ssize_t n = ::recvmsg(s, &msg, flags | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The length test keeps the copy below from reading past a credentials message that was cut
    // short.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      *uid = cr.uid;
    }
  }
  return n;
}

int confl_get_bound_sock(const char* pattern) {
  std::string path = pattern_path(pattern, ::getpid());
  SOCKET s = -1;
  int r = fwtd_create_dgram_socket(&s, path.c_str(), nullptr);
  // Here -1 means that no socket exists, so there is nothing to close or unlink. The later
  // failures clean up and give -2; confl_std_op turns the two into -11 and -12.
  if (r == -1) return -1;
  if (r != 0 || confl_enable_creds(s) != 0) {
    if (s >= 0) ::close(s);
    ::unlink(path.c_str());
    return -2;
  }
  return s;
}

void confl_close_sock(int s, const char* pattern) {
  // Closing a Unix socket leaves its name in the file system, so the path is removed separately.
  // The process id is read again here, so a forked child would compute another path than its
  // parent bound.
  if (s >= 0) ::close(s);
  ::unlink(pattern_path(pattern, ::getpid()).c_str());
}

int confl_send_pkt_ex(int s, const void* pkt, size_t len, const char* sock_dest) {
  std::string dest = vk_root_path(sock_dest != nullptr ? sock_dest : FWLEDGERD_SOCK_PATH);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that would fill sun_path is refused, leaving at least one zero byte after it.
  if (dest.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, dest.data(), dest.size());
  socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + dest.size());
  // The pauses before attempts two to six are 1 to 5 microseconds. Only a full queue is retried;
  // another error ends the loop at once.
  for (int k = 0; k < 6; ++k) {
    if (k > 0) ::usleep(static_cast<useconds_t>(k));
    ssize_t n = ::sendto(s, pkt, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), alen);
    if (n >= 0 && static_cast<size_t>(n) == len) return 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
  return -1;
}

int confl_get_pkt(int s, void* pkt, size_t pkt_len, int timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, on a clock that time changes don't move, so dropped datagrams and interrupted
  // waits do not extend the timeout.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout) + std::chrono::microseconds(1);
  // Received into a scratch buffer so the caller's packet stays untouched unless a reply is
  // accepted.
  std::vector<vku8> got(pkt_len);
  // A caller's own socket may not ask for credentials yet; without them
  // every datagram would count as a stranger's.
  confl_enable_creds(s);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    // poll, not select: a descriptor number above FD_SETSIZE must not overrun a set.
    pollfd p{s, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -2;
    uid_t uid;
    // MSG_DONTWAIT keeps the receive from blocking past the deadline if poll reported data that is
    // no longer there.
    ssize_t n = confl_recv_dgram(s, got.data(), pkt_len, MSG_DONTWAIT, &uid);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    // Only root speaks for fwledgerd and fwstatexd; anything else is dropped
    // and the wait goes on for the real reply.
    if (uid != 0) continue;
    // Checked after the sender, so a stranger's datagram of odd length cannot end the wait. As n
    // is the real length, an oversized reply fails too.
    if (static_cast<size_t>(n) != pkt_len) return -3;
    std::memcpy(pkt, got.data(), pkt_len);
    return 0;
  }
}

// Offsets keep the failing stage visible in the result: a timeout, -2 from confl_get_pkt, becomes
// -32. Only a socket bound here is released; the caller's stays open.
int confl_std_op(HCnfOp op, ConflPktFunc before, void* bef_arg, ConflPktFunc after, void* aft_arg, int sock) {
  int s = sock;
  if (sock < 0) {
    s = confl_get_bound_sock(FWLEDGERD_RESP_PATTERN);
    if (s < 0) return s - 10;
  }
  auto release = [&] {
    if (sock < 0) confl_close_sock(s, FWLEDGERD_RESP_PATTERN);
  };
  HCnfPkt pkt;
  std::memset(&pkt, 0, sizeof pkt);
  pkt.magicNum = HCNF_MAGIC;
  pkt.pid = static_cast<vki32>(::getpid());
  pkt.op = op;
  if (before != nullptr) {
    int r = before(&pkt, bef_arg);
    if (r != 0) {
      release();
      return r;
    }
  }
  if (confl_send_pkt_ex(s, &pkt, sizeof pkt, nullptr) != 0) {
    release();
    return -21;
  }
  int r = confl_get_pkt(s, &pkt, sizeof pkt, CONFL_REPLY_TIMEOUT);
  release();
  if (r != 0) return r - 30;
  // Tested before `after` runs, so the callbacks need to judge only the operation.
  if (pkt.magicNum != HCNF_MAGIC) return -2;
  return after != nullptr ? after(&pkt, aft_arg) : 0;
}

int confl_conf_changed_ex(ConfLTag tag, vku32 lockNum, int sock) {
  // A writer without an administrator's lock (a daemon saving its own data,
  // a reload) records nothing.
  if (lockNum == 0) return 0;
  ConfLChangedArg arg{tag, lockNum};
  return confl_std_op(HCNFOP_CNFCHANGED, changed_before, &arg, confl_std_after, nullptr, sock);
}

int confl_get_lock_ex(vku32* lockNum, const char* userName, int sock) {
  if (lockNum == nullptr) return -1;
  // The cast only fits the callback's void pointer; get_lock_before does not write to the name.
  return confl_std_op(HCNFOP_GETLOCK, get_lock_before, const_cast<char*>(userName), get_lock_after, lockNum, sock);
}

int confl_release_lock_ex(vku32 lockNum, int sock) {
  // Zero stands for no lock, so releasing it succeeds without contacting fwledgerd.
  if (lockNum == 0) return 0;
  return confl_std_op(HCNFOP_RELLOCK, confl_std_before, &lockNum, confl_std_after, nullptr, sock);
}

// Unlike the release, a zero lock number is not filtered here and goes to fwledgerd, whose answer
// decides.
int confl_start_multiple_conf_ex(vku32 lockNum, int sock) {
  return confl_std_op(HCNFOP_STARTMULT, confl_std_before, &lockNum, confl_std_after, nullptr, sock);
}

int confl_end_multiple_conf_ex(vku32 lockNum, int sock) {
  return confl_std_op(HCNFOP_ENDMULT, confl_std_before, &lockNum, confl_std_after, nullptr, sock);
}
