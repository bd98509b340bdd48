// Writes the seed corpora of the agent-protocol targets: answers and packets
// built with the sessions the targets receive on (support/agent_session.h).
// Run once with the corpus directory (fuzz/corpus) as its argument; not a
// test.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_session.h"

namespace {

using Bytes = std::vector<vku8>;

// Missing directories are made on the way, and a seed of the same name is overwritten, so a second
// run replaces the corpus files.
void put(const std::string& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// The payload is the alphabet repeated (byte 26 is 'a' again), in place before the header call.
// That call's return value is taken as the length of the whole packet, header included. The key
// goes in by pointer, so answers built in a row on one key form one session.
Bytes bayes_answer(bayes_comm_key* k, vku16 op, int tam, vku32 status, vku32 ctx) {
  bayes_comm_packet p{};
  for (int i = 0; i < tam; ++i) p.data[i] = static_cast<vku8>('a' + i % 26);
  const int n = bayes_comm_preenche_header(&p, k, op, tam, status, ctx);
  const vku8* b = reinterpret_cast<const vku8*>(&p);
  return Bytes(b, b + n);
}

// What a sender puts on the wire for `data` bytes of payload.
Bytes virus_wire(virus_sess* s, size_t data) {
  int fd[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
  s->s = fd[0];
  virus_packet p{};
  for (size_t i = 0; i < data; ++i) p.data[i] = static_cast<vku8>(i * 7);
  p.h.operacao = 2;
  p.h.tam_pack = static_cast<vku32>(data);
  virus_envia_pacote(s, &p);
  // A 32-byte header, then the payload rounded up to whole blocks of 8: 68 bytes give 32 + 72 =
  // 104, none gives 32. MSG_WAITALL blocks until that many have come, so a size above what the
  // sender wrote would hang here.
  Bytes b(32 + (data + 7) / 8 * 8);
  recv(fd[1], b.data(), b.size(), MSG_WAITALL);
  close(fd[0]);
  close(fd[1]);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  {
    bayes_comm_key k = agentfuzz::bayes_key();
    Bytes two = bayes_answer(&k, BAYES_OP_GET_CONTEXT, 0, 0, 7);
    const Bytes second = bayes_answer(&k, BAYES_OP_CLASS_END, 48, 0, 7);
    two.insert(two.end(), second.begin(), second.end());
    put(root + "/bayes_recv", "context_then_class_end", two);
    // A fresh key, because each seed is replayed from the start of a session.
    k = agentfuzz::bayes_key();
    put(root + "/bayes_recv", "full_4096", bayes_answer(&k, BAYES_OP_CLASS_DATA, 4096, 0, 1));
    k = agentfuzz::bayes_key();
    Bytes cut = bayes_answer(&k, BAYES_OP_PING, 100, 0, 0);
    // Ends the answer inside its 100 payload bytes.
    cut.resize(70);
    put(root + "/bayes_recv", "cut_data", cut);
  }
  {
    virus_sess s;
    agentfuzz::virus_session(&s);
    Bytes two = virus_wire(&s, 68);
    const Bytes next = virus_wire(&s, 0);
    two.insert(two.end(), next.begin(), next.end());
    put(root + "/virus_header", "eicar_sized_then_empty", two);
    agentfuzz::virus_session(&s);
    put(root + "/virus_header", "full_4096", virus_wire(&s, 4096));
  }
  {
    // The packet target: the header as the receiver holds it, then the data.
    virus_sess s;
    agentfuzz::virus_session(&s);
    const Bytes w = virus_wire(&s, 68);
    virus_sess r;
    agentfuzz::virus_session(&r);
    int fd[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    // Only the header is sent; the data is later taken from the wire bytes as they stand. The
    // receiver has its own session, since sending has already used the other one.
    send(fd[1], w.data(), 32, 0);
    r.s = fd[0];
    virus_packet p{};
    int len;
    virus_recebe_header(&r, &p, &len, 0);
    close(fd[0]);
    close(fd[1]);
    Bytes b(reinterpret_cast<const vku8*>(&p.h), reinterpret_cast<const vku8*>(&p.h) + 32);
    b.insert(b.end(), w.begin() + 32, w.end());
    put(root + "/virus_packet", "eicar_sized", b);
    Bytes huge = b;
    const vku32 big = 0xFFFFFFF8u;
    // Overwrites four header bytes with a multiple of 8 just below 2^32, while only 72 data bytes
    // follow.
    std::memcpy(huge.data() + 24, &big, 4);
    put(root + "/virus_packet", "claims_4g", huge);
  }
  return 0;
}
