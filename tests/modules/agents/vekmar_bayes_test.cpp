/*
 * Checks the MD4 digest, the packet layer and the request builders that a Bayes client and its
 * agent share. Most session tests run both ends in one thread over a socket pair: one side writes
 * a packet, then the other reads it, so every read needs its bytes queued beforehand. Each end
 * holds its own key and a pair of running numbers, ne for sending and nr for receiving, which must
 * stay in step between the ends. A test therefore takes the client's greeting off the agent's side
 * before it reads a later request there.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "agentfix.h"
#include "modules/agents/vekmar_bayes_cli.h"
#include "support/testroot.h"

namespace {

using agentfix::Pair;

// Two lower-case digits per byte; the three-character buffer holds them and the terminating zero
// that snprintf writes.
std::string hex(const vku8* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Uses EXPECT because an ASSERT macro returns without a value and does not compile in a function
// that returns a string.
std::string md4_hex(const std::string& in) {
  vku8 out[16];
  EXPECT_EQ(bayes_comm_md4(in.data(), in.size(), out), 0);
  return hex(out, 16);
}

TEST(BayesMd4, KnownVectorsAndTheOpensslProgram) {
  const struct {
    const char* in;
    const char* want;
  } kVectors[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& v : kVectors) EXPECT_EQ(md4_hex(v.in), v.want) << v.in;

  TestRoot root;
  std::string data;
  // The step 7 shares no factor with 256, so the data runs through every byte value, zeros
  // included. 5000 bytes are 78 blocks of 64 and 8 bytes more, so the padding of a partial last
  // block is covered too.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  root.write("/md4.in", data);
  std::string out;
  // OpenSSL 3 keeps MD4 in the legacy provider. Naming one provider stops the automatic load of
  // the default one, so both are named.
  ASSERT_EQ(run_tool({"openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r", root / "/md4.in"},
                     &out),
            0);
  // With -r the digest comes first on the line and the file name after it, so the first 32
  // characters are the hex digest.
  EXPECT_EQ(out.substr(0, 32), md4_hex(data));

  // The legacy algorithms stay out of the process's default context.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(md, nullptr);
  EVP_MD_free(md);
}

// Both ends of a session over a socket pair: the client's key and the
// agent's, derived from the same secret and key message.
struct Session : Pair {
  bayes_comm_key client{};
  bayes_comm_key agent{};
  // Shared by both directions on the agent's side: agent_recv overwrites it with a request, and
  // answer sends whatever its data holds at that moment.
  bayes_comm_packet p{};

  // Opens the session as the client does, with the agent's side scripted.
  void open(const char* client_secret = "s3cret", const char* agent_secret = "s3cret") {
    bayes_comm_header_key km{};
    km.n = htonl(0x01020304);
    for (int i = 0; i < 16; ++i) km.chave[i] = static_cast<vku8>(i * 11);
    // The key message must be in the socket before the client connects, because the same thread
    // plays both ends and nobody could send it during the client's read.
    ASSERT_EQ(write(b, &km, sizeof km), static_cast<ssize_t>(sizeof km));
    ASSERT_EQ(bayes_comm_gera_chave(agent_secret, km.chave, &agent), 0);
    // The agent starts from the same number that went out in km.n, here in host order; a different
    // start would make the first packet's number wrong.
    bayes_comm_init_n(&agent, 0x01020304);
    ASSERT_EQ(bayes_cli_connect_common(&a, client_secret, &client, 5), 0);
  }
  // The agent takes the next request.
  int agent_recv(vku16* op, vku32* ctx, int* tam) {
    vku32 st;
    return bayes_comm_recv(b, &p, &agent, op, ctx, &st, tam, 5000);
  }
  // The agent answers with `tam` bytes of p.data.
  void answer(vku16 op, int tam, vku32 status, vku32 ctx) {
    // Returns the whole length to send, header included, and advances the agent's ne, which the
    // repeat case later winds back.
    const int n = bayes_comm_preenche_header(&p, &agent, op, tam, status, ctx);
    ASSERT_GT(n, 0);
    ASSERT_EQ(write(b, &p, n), n);
  }
  int client_recv(vku16* op, vku32* ctx, vku32* st, int* tam) {
    bayes_comm_packet in;
    const int rc = bayes_cli_recv(a, &in, &client, op, ctx, st, tam);
    // Copied whatever the result was, so the contents of got mean something only after a return of
    // 0.
    got = in;
    return rc;
  }
  bayes_comm_packet got{};
};

TEST(BayesSession, OpeningSendsTheGreetingThatTheAgentChecks) {
  Session s;
  s.open();
  // A 48-byte header and 8 bytes of data.
  EXPECT_EQ(Pair::pending(s.b), 56u);
  vku16 op;
  vku32 ctx;
  int tam;
  ASSERT_EQ(s.agent_recv(&op, &ctx, &tam), 0);
  EXPECT_EQ(op, BAYES_OP_GREETING);
  EXPECT_EQ(tam, 8);
  const vku8 want[8] = {1, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.p.data, want, 8), 0);
  // The greeting used up one sending number, while nr still waits for the first answer at the
  // starting number.
  EXPECT_EQ(s.client.ne, 0x01020305u);
  EXPECT_EQ(s.client.nr, 0x01020304u);
}

TEST(BayesSession, AnotherSecretIsRefusedByTheAgent) {
  Session s;
  // Opening succeeds even with different secrets, since the client sends its greeting without
  // waiting for an answer. The mismatch shows when the agent checks that packet.
  s.open("s3cret", "other");
  vku16 op;
  vku32 ctx;
  int tam;
  EXPECT_EQ(s.agent_recv(&op, &ctx, &tam), -2);
}

TEST(BayesSession, OpeningThatFailsClosesTheSocket) {
  Pair p;
  const vku8 cut[10] = {};
  // Ten bytes are fewer than the key message needs, and closing the other end turns the wait for
  // the rest into an end of stream.
  ASSERT_EQ(write(p.b, cut, sizeof cut), 10);
  p.close_b();
  bayes_comm_key k;
  // Kept aside because the failed call sets p.a to -1, and the descriptor itself must still be
  // probed.
  const int fd = p.a;
  EXPECT_EQ(bayes_cli_connect_common(&p.a, "x", &k, 5), -3);
  EXPECT_EQ(p.a, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed, not only forgotten
}

// Answers the client must refuse, each on a fresh session.
TEST(BayesSession, ReceiverRefusesBadAnswersAndKeepsItsNumbers) {
  enum Fault { kNone, kLength4096, kLength4097, kFlipData, kFlipHeader, kRepeat, kClosed, kCut };
  const struct {
    const char* what;
    Fault fault;
    int want;
  } kCases[] = {
      {"a plain answer", kNone, 0},
      {"4096 data bytes", kLength4096, 0},
      {"4097 data bytes", kLength4097, -2},
      {"a data byte changed", kFlipData, -2},
      {"a header byte changed", kFlipHeader, -2},
      {"the first answer's number again", kRepeat, -2},
      {"the connection closed", kClosed, -3},
      {"the data cut short", kCut, -3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.open();
    vku16 op;
    vku32 ctx, st;
    int tam;
    if (c.fault == kRepeat) {
      s.answer(BAYES_OP_PING, 0, 0, 0);
      ASSERT_EQ(s.client_recv(&op, &ctx, &st, &tam), 0);
      // The first answer was accepted and moved both ends on by one. Winding the agent back makes
      // the next answer carry the number already used, with checksums that are otherwise right.
      --s.agent.ne;
    }
    // Taken after the extra exchange of the repeat case, so the comparison below covers the answer
    // under test alone.
    const bayes_comm_key before = s.client;
    std::memset(s.p.data, 'm', sizeof s.p.data);
    const int len = c.fault == kLength4096 ? 4096 : 20;
    const int n = bayes_comm_preenche_header(&s.p, &s.agent, BAYES_OP_CLASS_END, len, 7, 42);
    ASSERT_GT(n, 0);
    // The faults are put into a copy of the finished packet, after its checksums were computed, so
    // they no longer match the changed bytes.
    std::vector<vku8> wire(reinterpret_cast<vku8*>(&s.p), reinterpret_cast<vku8*>(&s.p) + n);
    if (c.fault == kLength4097) {
      // A checksum that holds over the longer length: only the bound refuses it.
      bayes_comm_header h = s.p.h;
      h.tam_pack = htons(4097);
      // The header checksum is computed with both digest fields zero, over the key, the header and
      // the key again. Leaving an old digest in either field would give a different value.
      std::memset(h.md4, 0, 16);
      std::memset(h.md4_hdr, 0, 16);
      std::string in(reinterpret_cast<char*>(s.agent.vkey), 16);
      in.append(reinterpret_cast<char*>(&h), sizeof h).append(reinterpret_cast<char*>(s.agent.vkey), 16);
      ASSERT_EQ(bayes_comm_md4(in.data(), in.size(), h.md4_hdr), 0);
      std::memcpy(wire.data(), &h, sizeof h);
      wire.resize(48 + 4097, 'm');
    }
    if (c.fault == kFlipData) wire[48 + 5] ^= 1;
    if (c.fault == kFlipHeader) wire[13] ^= 1;
    // Leaves the header whole and 3 of the 20 data bytes, so the failure comes while reading the
    // data and gives -3, not the -2 of a bad checksum.
    if (c.fault == kCut) wire.resize(48 + 3);
    if (c.fault != kClosed) {
      ASSERT_EQ(write(s.b, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }
    if (c.fault == kClosed || c.fault == kCut) s.close_b();
    EXPECT_EQ(s.client_recv(&op, &ctx, &st, &tam), c.want);
    if (c.want == 0) {
      EXPECT_EQ(op, BAYES_OP_CLASS_END);
      EXPECT_EQ(ctx, 42u);
      EXPECT_EQ(st, 7u);
      EXPECT_EQ(tam, len);
      EXPECT_EQ(s.got.data[len - 1], 'm');
      EXPECT_EQ(s.client.nr, before.nr + 1);
    } else {
      // A refused answer must not use up a number, or the two ends would fall out of step for the
      // next good one.
      EXPECT_EQ(s.client.nr, before.nr);
      EXPECT_EQ(std::memcmp(s.client.vkey, before.vkey, 16), 0);
    }
  }
}

TEST(BayesLines, FillUpTo4095BytesAndTravelWhole) {
  // Each line takes its length plus a zero, up to 4095 bytes, and one closing zero fills the 4096
  // of data. For 1000, 2000 and 1092 that is 1001 + 2001 + 1093 = 4095; one more character is
  // refused.
  const struct {
    std::vector<size_t> lines;  // lengths
    int last_rc;
  } kCases[] = {
      {{4094}, 0},   // 4094 characters and the zero: 4095
      {{4095}, -1},  // one more character
      {{1000, 2000, 1092}, 0},
      {{1000, 2000, 1093}, -1},
  };
  for (const auto& c : kCases) {
    Session s;
    s.open();
    vku16 op;
    vku32 ctx;
    int tam;
    ASSERT_EQ(s.agent_recv(&op, &ctx, &tam), 0);  // the greeting
    bayes_comm_packet q;
    bayes_comm_init_line(&q);
    std::vector<std::string> sent;
    int rc = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      std::string line(c.lines[i], static_cast<char>('a' + i));
      rc = bayes_comm_add_line(&q, line.c_str());
      // A refused line leaves the earlier ones in place, so the expected data is built from the
      // accepted lines. When the single line of 4095 is refused, only the closing zero travels and
      // tam is 1.
      if (rc == 0) sent.push_back(line);
    }
    EXPECT_EQ(rc, c.last_rc);
    const int n = bayes_comm_gera_data(&q, &s.client, BAYES_OP_TRAIN_DATA, 9);
    ASSERT_GT(n, 0);
    ASSERT_EQ(write(s.a, &q, n), n);
    ASSERT_EQ(s.agent_recv(&op, &ctx, &tam), 0);
    EXPECT_EQ(op, BAYES_OP_TRAIN_DATA);
    EXPECT_EQ(ctx, 9u);
    std::string expect;
    for (const std::string& l : sent) expect.append(l).push_back('\0');
    expect.push_back('\0');
    ASSERT_EQ(tam, static_cast<int>(expect.size()));
    EXPECT_EQ(std::memcmp(s.p.data, expect.data(), expect.size()), 0);
  }
  bayes_comm_packet q;
  bayes_comm_init_line(&q);
  ASSERT_EQ(bayes_comm_add_line(&q, "abc"), 0);
  bayes_comm_key k{};
  ASSERT_EQ(bayes_comm_gera_data(&q, &k, BAYES_OP_CLASS_DATA, 1), 48 + 5);
  EXPECT_EQ(std::memcmp(q.data, "abc\0\0", 5), 0);
}

// Every builder, as the agent reads it.
TEST(BayesRequests, BuildersFillTheRecordsTheAgentReads) {
  Session s;
  s.open();
  vku16 op;
  vku32 ctx;
  int tam;
  ASSERT_EQ(s.agent_recv(&op, &ctx, &tam), 0);
  const std::string longname(200, 'b');
  bayes_comm_packet q;
  // Sends what a builder left in q and reads it into s.p, where the records are then examined. Its
  // ASSERTs leave the lambda, not the test.
  auto send_and_read = [&](int n, vku16 want_op, vku32 want_ctx, int want_tam) {
    ASSERT_EQ(n, 48 + want_tam);
    ASSERT_EQ(write(s.a, &q, n), n);
    ASSERT_EQ(s.agent_recv(&op, &ctx, &tam), 0);
    EXPECT_EQ(op, want_op);
    EXPECT_EQ(ctx, want_ctx);
    EXPECT_EQ(tam, want_tam);
  };
  // One after another on one session: the numbers follow.
  send_and_read(bayes_comm_gera_get_context(&q, &s.client), BAYES_OP_GET_CONTEXT, 0, 0);
  send_and_read(bayes_comm_gera_free_context(&q, &s.client, 5), BAYES_OP_FREE_CONTEXT, 5, 0);
  // 136 bytes are two 4-byte numbers and a 128-byte name; both numbers travel in network order.
  send_and_read(bayes_comm_gera_class_new(&q, &s.client, 6, 1, 0x0A0B, "base1"), BAYES_OP_CLASS_NEW, 6, 136);
  bayes_comm_class_new cn;
  std::memcpy(&cn, s.p.data, sizeof cn);
  EXPECT_EQ(ntohl(cn.save), 1u);
  EXPECT_EQ(ntohl(cn.long_queue), 0x0A0Bu);
  EXPECT_STREQ(cn.base_name, "base1");
  send_and_read(bayes_comm_gera_class_end(&q, &s.client, 6), BAYES_OP_CLASS_END, 6, 0);
  send_and_read(bayes_comm_gera_train_new(&q, &s.client, 7, 1, longname.c_str()), BAYES_OP_TRAIN_NEW, 7, 132);
  bayes_comm_train_new tn;
  std::memcpy(&tn, s.p.data, sizeof tn);
  EXPECT_EQ(tn.spam, 1u);  // host order
  // strnlen stops at the field's end, so a name without its zero would show as a wrong length
  // instead of reading on. The 200 characters are cut to 127.
  EXPECT_EQ(std::string(tn.base_name, strnlen(tn.base_name, 128)), std::string(127, 'b'));
  send_and_read(bayes_comm_gera_train_end(&q, &s.client, 7), BAYES_OP_TRAIN_END, 7, 0);
  // 164 bytes are 4 of flags, 32 of message id and 128 of base name. The id of 40 characters is
  // cut to 31 and its zero.
  send_and_read(bayes_comm_gera_train_id(&q, &s.client, 8, 0, 3, std::string(40, 'i').c_str(), "b2"), BAYES_OP_TRAIN_ID,
                8, 164);
  bayes_comm_train_id ti;
  std::memcpy(&ti, s.p.data, sizeof ti);
  EXPECT_EQ(ti.flags, BAYES_TRAIN_RESERVED);
  EXPECT_EQ(std::string(ti.msg_id, strnlen(ti.msg_id, 32)), std::string(31, 'i'));
  EXPECT_STREQ(ti.base_name, "b2");
  send_and_read(bayes_comm_gera_calc_base(&q, &s.client, "b3"), BAYES_OP_CALC_BASE, 0, 128);
  EXPECT_STREQ(reinterpret_cast<char*>(s.p.data), "b3");
  send_and_read(bayes_comm_gera_del_base(&q, &s.client, "b4"), BAYES_OP_DEL_BASE, 0, 128);
  send_and_read(bayes_comm_gera_ping(&q, &s.client), BAYES_OP_PING, 0, 0);
}

TEST(BayesRequests, OperationTextsAndTheClassificationAnswer) {
  // Texts exist for 1 to 13; the values just outside and a negative one must fall back to the same
  // text.
  EXPECT_STREQ(bayes_comm_operation_string(0), "Unknown operation");
  EXPECT_STREQ(bayes_comm_operation_string(14), "Unknown operation");
  EXPECT_STREQ(bayes_comm_operation_string(-1), "Unknown operation");
  EXPECT_STREQ(bayes_comm_operation_string(1), "Request context");
  EXPECT_STREQ(bayes_comm_operation_string(13), "Client greeting");

  bayes_comm_packet p{};
  bayes_comm_class_end r;
  // With every byte a '7', a reader that ran past a field would pick up more digits and change the
  // score or the id.
  std::memset(&r, '7', sizeof r);  // neither text terminated
  std::memcpy(r.classif, "0.25", 4);
  std::memcpy(&p.data, &r, sizeof r);
  double score = -1;
  char id[BAYES_MSG_ID_SIZE];
  bayes_comm_get_class(&p, &score, id);
  EXPECT_DOUBLE_EQ(score, 0.2577777777777);  // cut at 15 characters
  EXPECT_EQ(std::string(id), std::string(31, '7'));
}

}  // namespace
