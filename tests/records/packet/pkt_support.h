// Shared pieces of the packet-layer tests: a fixed session, sockets, and the
// capture of the raw bytes a sender writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/packet/fwadmin_pkt.h"

// The session key both ends use in the tests.
inline Chave test_session_key() {
  Chave k;
  const unsigned char bytes[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::memcpy(&k, bytes, sizeof k);
  return k;
}

// Installs the keys derived from the test key, both counters at 0 and the
// given time-out.
inline void install_test_session(int timeout) {
  Chave k = test_session_key();
  Chave_crypt ksc;
  Chave ksa;
  separa_k(&k, &ksc, &ksa);
  set_ksc(&ksc);
  set_ksa(&ksa);
  set_ne(0);
  set_nr(0);
  set_timeout(timeout);
}

// A connected pair of stream sockets; closed on destruction.
struct SockPair {
  int fd[2] = {-1, -1};
  SockPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~SockPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_writer() {
    ::close(fd[0]);
    fd[0] = -1;
  }
};

// Everything waiting on `fd` now.
inline std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The raw packet the sender writes for `payload` (with the session's counter).
inline std::string capture_packet(const std::string& payload, vki32 tag = 7, vki32 tag_st = -3) {
  SockPair sp;
  int rc = fwadmin_manda_pacote(sp.fd[0], payload.empty() ? nullptr : payload.data(),
                                static_cast<vku32>(payload.size()), tag, tag_st);
  return rc == 0 ? drain(sp.fd[1]) : std::string();
}

// Receives from raw bytes written into a fresh stream that is then closed.
struct Received {
  int rc = -2;
  std::string payload;
  bool null_payload = false;
  vki32 tag = 0, tag_st = 0;
};
inline Received receive_bytes(const std::string& wire) {
  SockPair sp;
  Received r;
  if (!wire.empty() && ::send(sp.fd[0], wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) return r;
  sp.close_writer();
  char* p = nullptr;
  int len = -1;
  r.rc = fwadmin_recebe_pacote(sp.fd[1], &p, &len, &r.tag, &r.tag_st);
  r.null_payload = p == nullptr;
  if (p != nullptr) r.payload.assign(p, static_cast<size_t>(len));
  std::free(p);
  return r;
}
