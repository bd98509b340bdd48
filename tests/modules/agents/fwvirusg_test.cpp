/*
 * Exchanges packets between two sessions that share a key over a local socket pair, and checks
 * lengths, padding, encryption and packet numbers. A receiver works in two steps on one packet:
 * virus_recebe_header() decrypts and checks the header, then virus_recebe_pacote() uses those
 * lengths to take the data. Some tests change, repeat or forge the bytes between the two ends to
 * see which step refuses them. The last one derives both sessions from an opening and a password
 * instead of a fixed key.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "agentfix.h"
#include "modules/agents/fwvirusg.h"

namespace {

using agentfix::Pair;

// The two ends of one session: the same key, numbers that start alike.
struct Ends : Pair {
  virus_sess client;
  virus_sess agent;
  // Both ends start from n, and the first packet carries the number after it, so with the default
  // it is 101.
  explicit Ends(vku32 n = 100) {
    virus_chave k;
    const vku8 base[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    virus_separa_chave(base, &k);
    client.s = a;
    agent.s = b;
    virus_seta_chave(&client, &k);
    virus_seta_chave(&agent, &k);
    virus_seta_n(&client, n);
    virus_seta_n(&agent, n);
  }
  // The data must fit in p.data. tam_pack goes in as the bare data length; on the wire it counts
  // the header and the padding too.
  int send(const std::vector<vku8>& data, vku16 op = 2, vku16 status = 0) {
    virus_packet p{};
    // An empty vector may give a null pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!data.empty()) std::memcpy(p.data, data.data(), data.size());
    p.h.operacao = op;
    p.h.status = status;
    p.h.tam_pack = static_cast<vku32>(data.size());
    return virus_envia_pacote(&client, &p);
  }
};

TEST(VirusPackets, PaddingLengthsAndWhatIsEncrypted) {
  // A packet is a 32-byte header plus the data filled up to a multiple of 8. For 68 bytes the
  // padding is 4, so 32 + 72 = 104; for 1 byte it is 7, giving 40; 64 and 4096 need none.
  const struct {
    size_t data;
    vku32 tam_pack;
    vku16 tam_pad;
  } kCases[] = {{68, 104, 4}, {64, 96, 0}, {0, 32, 0}, {1, 40, 7}, {4096, 4128, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    Ends e;
    std::vector<vku8> data(c.data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<vku8>(i * 13);
    ASSERT_EQ(e.send(data, 2, 5), 0);
    ASSERT_EQ(Pair::pending(e.b), c.tam_pack);
    // The header decrypts alone with the zero vector; nothing of it is clear.
    virus_header raw;
    // Peeked, so that the header is still there for the real receive below.
    ASSERT_EQ(recv(e.b, &raw, sizeof raw, MSG_PEEK), 32);
    virus_header clear = raw;
    virus_decripta_buffer(&clear, 32, 0, &e.agent.chave);
    EXPECT_EQ(ntohl(clear.tam_pack), c.tam_pack);
    EXPECT_EQ(ntohs(clear.tam_pad), c.tam_pad);
    EXPECT_NE(std::memcmp(&raw, &clear, 8), 0);
    virus_packet p;
    int len = -1;
    ASSERT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 0);
    // The length handed back leaves out the header but still includes the padding: 72 for 68 bytes
    // of data.
    EXPECT_EQ(len, static_cast<int>(c.tam_pack) - 32);
    EXPECT_EQ(p.h.n, 101u);
    EXPECT_EQ(p.h.tam_pad, c.tam_pad);
    ASSERT_EQ(virus_recebe_pacote(&e.agent, &p), 0);
    // Once the data is in, tam_pack is the caller's length again, without header and padding.
    EXPECT_EQ(p.h.tam_pack, c.data);
    EXPECT_EQ(p.h.operacao, 2);
    EXPECT_EQ(p.h.status, 5);
    EXPECT_EQ(std::vector<vku8>(p.data, p.data + c.data), data);
  }
}

TEST(VirusPackets, NumbersSkipTheLastValueBothWays) {
  Ends e(0xFFFFFFFEu);
  ASSERT_EQ(e.send({1, 2, 3}), 0);
  // After 0xFFFFFFFE the count goes to 1, leaving out both 0xFFFFFFFF and 0. Sender and receiver
  // must skip alike, or the next packet would be refused.
  EXPECT_EQ(e.client.ne, 1u);
  virus_packet p;
  int len;
  ASSERT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 0);
  EXPECT_EQ(p.h.n, 1u);
  ASSERT_EQ(virus_recebe_pacote(&e.agent, &p), 0);
  EXPECT_EQ(e.agent.nr, 1u);
  EXPECT_EQ(virus_next_n(0xFFFFFFFDu), 0xFFFFFFFEu);
}

// Packets the receiver must refuse, and what it returns for each.
TEST(VirusPackets, ReceiverRefusesChangedReplayedAndImpossiblePackets) {
  {
    SCOPED_TRACE("a changed data byte");
    Ends e;
    ASSERT_EQ(e.send(std::vector<vku8>(68, 'x')), 0);
    std::vector<vku8> wire(Pair::pending(e.b));
    ASSERT_EQ(read(e.b, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    // Byte 40 lies 8 bytes into the data, behind the 32-byte header. The header therefore still
    // passes, and only the second step finds the change.
    wire[40] ^= 0x20;
    ASSERT_EQ(write(e.a, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    virus_packet p;
    int len;
    ASSERT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 0);
    EXPECT_EQ(virus_recebe_pacote(&e.agent, &p), 2);
  }
  {
    SCOPED_TRACE("the same packet twice");
    Ends e;
    ASSERT_EQ(e.send({'a', 'b'}), 0);
    std::vector<vku8> wire(Pair::pending(e.b));
    ASSERT_EQ(recv(e.b, wire.data(), wire.size(), MSG_PEEK), static_cast<ssize_t>(wire.size()));
    virus_packet p;
    int len;
    ASSERT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 0);
    ASSERT_EQ(virus_recebe_pacote(&e.agent, &p), 0);
    ASSERT_EQ(write(e.a, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    // The copy still carries 101 while the agent now expects 102. The refusal must leave nr alone,
    // so that the true next packet would still be accepted.
    EXPECT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 1);
    EXPECT_EQ(e.agent.nr, 101u);
  }
  {
    SCOPED_TRACE("data above the caller's maximum");
    Ends e;
    ASSERT_EQ(e.send(std::vector<vku8>(100, 'y')), 0);
    virus_packet p;
    int len;
    EXPECT_EQ(virus_recebe_header(&e.agent, &p, &len, 64), 2);
  }
  {
    SCOPED_TRACE("a header cut short");
    Ends e;
    ASSERT_EQ(write(e.a, "12345", 5), 5);
    // Closing the end turns the missing bytes into an end of stream; with it open the receiver
    // could go on waiting for them.
    e.close_a();
    virus_packet p;
    int len;
    EXPECT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 1);
  }
}

// Headers whose lengths cannot be, with a valid number, refused before any
// data is read, whatever the maximum.
TEST(VirusPackets, ImpossibleLengthsAreRefusedBeforeReading) {
  // 0 and 24 are shorter than the header, and 36 leaves 4 bytes, not a multiple of 8. 40 with
  // padding 8 would be all padding, and 32 with padding 1 has no data to pad. The last two are too
  // large, one of them just past the limit and the other near the top of 32 bits.
  const struct {
    vku32 tam_pack;
    vku16 tam_pad;
  } kCases[] = {{0, 0}, {24, 0}, {36, 0}, {40, 8}, {32, 1}, {40 + VIRUS_MAX_DATA, 0}, {0xFFFFFFF8u, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tam_pack);
    Ends e;
    virus_header h{};
    h.n = htonl(101);
    h.tam_pack = htonl(c.tam_pack);
    h.tam_pad = htons(c.tam_pad);
    // Encrypted as a real sender would do it and numbered 101 as the agent expects, so the lengths
    // are the sole reason left to refuse it.
    virus_encripta_buffer(&h, 32, 0, &e.client.chave);
    ASSERT_EQ(write(e.a, &h, 32), 32);
    virus_packet p;
    int len = -1;
    EXPECT_EQ(virus_recebe_header(&e.agent, &p, &len, 0), 2);
    EXPECT_EQ(len, 0);
    p.h.tam_pack = c.tam_pack;  // as a caller that skipped the header's result
    p.h.tam_pad = c.tam_pad;
    // The second step checks the lengths for itself and does not rely on the first having been
    // heeded.
    EXPECT_EQ(virus_recebe_pacote(&e.agent, &p), 2);
  }
}

TEST(VirusOpening, TheAgentReadsTheSessionWithThePasswordOnly) {
  virus_sess client;
  vku8 opening[VIRUS_OPENING_LEN];
  ASSERT_EQ(virus_monta_abertura(&client, "pw-1", opening), 0);
  EXPECT_EQ(client.ne, client.nr);

  virus_sess agent;
  ASSERT_EQ(virus_le_abertura(&agent, "pw-1", opening), 0);
  EXPECT_EQ(agent.nr, client.nr);
  EXPECT_EQ(std::memcmp(agent.chave.vkey, client.chave.vkey, 16), 0);
  virus_sess wrong;
  // A wrong password is noticed in the opening itself, before any packet is exchanged.
  EXPECT_EQ(virus_le_abertura(&wrong, "pw-2", opening), -1);

  // A packet of the session travels with the keys both derived.
  Pair pair;
  // The opening was built and read in memory, so the sockets are needed only from here on.
  client.s = pair.a;
  agent.s = pair.b;
  virus_packet p{};
  p.h.tam_pack = 3;
  std::memcpy(p.data, "abc", 3);
  ASSERT_EQ(virus_envia_pacote(&client, &p), 0);
  int len;
  ASSERT_EQ(virus_recebe_header(&agent, &p, &len, 0), 0);
  ASSERT_EQ(virus_recebe_pacote(&agent, &p), 0);
  EXPECT_EQ(std::memcmp(p.data, "abc", 3), 0);

  // Keys of different passwords differ in both halves.
  virus_chave k1, k2;
  virus_gera_chave("pw-1", &k1);
  virus_gera_chave("pw-2", &k2);
  // vkey and key.P are compared separately, since a difference in one would not show that the
  // other depends on the password.
  EXPECT_NE(std::memcmp(k1.vkey, k2.vkey, 16), 0);
  EXPECT_NE(std::memcmp(k1.key.P, k2.key.P, sizeof k1.key.P), 0);
}

}  // namespace
