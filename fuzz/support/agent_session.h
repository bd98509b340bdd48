// The fixed sessions the agent-protocol targets receive on, and a socket
// that holds a fuzz input as the peer's whole stream.  The seed writer
// (modules/agents_seeds.cpp) builds its packets with the same sessions.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "modules/agents/fwvirusg.h"
#include "modules/agents/vekmar_bayes_comm.h"

namespace agentfuzz {

constexpr vku32 kBayesN = 1000;
constexpr vku32 kVirusN = 100;
// The most input handed to a socket: a stream larger than its buffer would
// block the writer.
constexpr size_t kMaxStream = 64 * 1024;

inline bayes_comm_key bayes_key() {
  bayes_comm_key k{};
  vku8 chave[16];
  for (int i = 0; i < 16; ++i) chave[i] = static_cast<vku8>(i);
  bayes_comm_gera_chave("fuzz", chave, &k);
  bayes_comm_init_n(&k, kBayesN);
  return k;
}

inline void virus_session(virus_sess* s) {
  vku8 base[16];
  for (int i = 0; i < 16; ++i) base[i] = static_cast<vku8>(i + 1);
  virus_chave k;
  virus_separa_chave(base, &k);
  virus_seta_chave(s, &k);
  virus_seta_n(s, kVirusN);
}

// A socket whose peer sent `data` (cut at kMaxStream) and closed: the
// reading end, or -1.
inline int stream_of(const uint8_t* data, size_t size) {
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return -1;
  const int buf = 2 * static_cast<int>(kMaxStream);
  setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (size > kMaxStream) size = kMaxStream;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd[1], data + done, size - done, MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd[1]);
  return fd[0];
}

}  // namespace agentfuzz
