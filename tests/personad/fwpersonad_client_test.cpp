// The workstation's road through the protocol with the independent test
// client: it fetches the public key, sends encrypted session requests of
// each version and form over real UDP sockets, and opens the replies that
// the daemon's units protect and send as raw datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "personad/clfwpersona.h"
#include "personad/fwpersonad_cmds.h"
#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_udp.h"
#include "runtime/crypto/fwbfish.h"
#include "support/testroot.h"
#include "takedatagram.h"
#include "testkey.h"

namespace {

// Plays both ends of the login protocol in one process: a test client talks over loopback UDP to a
// socket that the fixture reads with the daemon's own functions. A request passes through take(),
// is decrypted with the test RSA key and parsed, and the answer leaves through the raw socket in
// the reply path. Each take() overwrites the sender and arrival address that the next reply is
// sent with, so a request has to be answered before another is taken. The key must be fetched
// before a session request can be built.
class ClientRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    test_key(&cert, priv);
    key = prof_rsa_key(cert, priv);
    ASSERT_TRUE(key);
    path.raw_fd = fwpersonad_open_raw();
    ASSERT_GE(path.raw_fd, 0) << "raw sockets need root";
    daemon = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one; getsockname below then tells the
    // clients where to send.
    ASSERT_EQ(bind(daemon, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(fwpersonad_want_pktinfo(daemon), 0);
    socklen_t n = sizeof server;
    getsockname(daemon, reinterpret_cast<sockaddr*>(&server), &n);
  }
  void TearDown() override {
    close(daemon);
    close(path.raw_fd);
  }

  // One datagram as the main loop takes it: FwpReadResult.
  int take(fwpersonad_request* rq) {
    // Returns -100 when no datagram comes within ten seconds, so a timeout shows up as a failed
    // comparison with the expected read result.
    std::vector<vku8> buf;
    if (take_datagram(daemon, 10000, &buf, &from, &arrived_on) < 0) return -100;
    return fwpersonad_read_request(buf.data(), buf.size(), rq);
  }

  int fetch(PersonaClient* c) {
    // The client blocks until its answer comes, so the daemon's side needs a thread of its own. An
    // ASSERT in the lambda ends only the lambda, and the join still follows before the shared
    // addresses are used again.
    std::thread serve([&] {
      fwpersonad_request rq;
      ASSERT_EQ(take(&rq), FWP_READ_OK);
      EXPECT_EQ(req_pub_command(path, rq, from, arrived_on, cert), FWP_SENT_RAW);
    });
    const int r = c->fetch_key(10000);
    serve.join();
    return r;
  }

  // A zeroed reply bound to the decrypted request, with its keep-alive interval.
  static fwpersonad_resp_v2 reply_to(const fwpersonad_req& m, vku16 time_ping) {
    // The binding is the MD5 of the request's own md5 field, which the client can work out again
    // from the login it sent. Fields not set here stay zero, so sessao_ok is 0 unless a test
    // changes it.
    fwpersonad_resp_v2 resp{};
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, m.md5, sizeof m.md5);
    MD5Final(resp.md5_md5, &ctx);
    resp.time_ping = htons(time_ping);
    return resp;
  }

  TestRoot root;
  fwpersonad_cert cert;
  vku8 priv[FWPERSONAD_RSA_BYTES];
  ProfRsaKeyPtr key;
  FwpReplyPath path;  // no kernel device: never a tunnel
  int daemon = -1;
  sockaddr_in server{};
  sockaddr_in from{};
  vku32 arrived_on = 0;
};

TEST_F(ClientRoad, TheClientGetsTheKeyOfTheFile) {
  PersonaClient c(server, htonl(INADDR_LOOPBACK), 2);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(fetch(&c), 0);
  EXPECT_EQ(std::memcmp(c.modulus_le().data(), cert.modulo_rsa, 128), 0);

  // A request with a digest taken the wrong way gets nothing back.
  std::vector<vku8> bad(24, 0);
  // Only the first two bytes are filled in; the digest is left as zeros and does not match.
  bad[0] = 2;
  bad[1] = FWP_REQ_PUB;
  ASSERT_EQ(c.send_bytes(bad), 0);
  fwpersonad_request rq;
  EXPECT_EQ(take(&rq), FWP_READ_BAD_MD5);
}

TEST_F(ClientRoad, SessionRequestsAndTheirRepliesInEveryForm) {
  struct Case {
    const char* what;
    vku8 versao;
    vku8 tipo;
    bool many;
    vku8 reply_type;
    // Length of the reply both on the wire and once opened. The second case keeps 556 although its
    // request has the old form: the length follows the client's version, not the request type.
    size_t wire;
  } cases[] = {
      {"version 2, multi-user in the record", 2, FWP_REQ_SESS_V2, true, FWP_RESP_SESS, 556},
      {"version 2 client, old request", 2, FWP_REQ_SESS, false, FWP_RESP_SESS, 556},
      {"old client, multi-user", 1, FWP_REQ_MANY_SESS, true, FWP_RESP_SESS, 148},
      {"old client after a SecurID exchange", 1, FWP_REQ_SESS, false, FWP_RESP_SESS_SECUREID, 72},
      {"oldest client, S/Key challenge", 0, FWP_REQ_SESS, false, FWP_RESP_SKEY, 40},
  };
  PersonaClient c(server, htonl(INADDR_LOOPBACK), 2);
  ASSERT_EQ(fetch(&c), 0);
  int round = 0;
  for (const Case& k : cases) {
    c.set_version(k.versao);
    PersonaLogin login;
    login.user = "joana.silva/CORP";
    login.password = "correct horse";
    login.method = 1;
    // Every round gets its own key: round 2 uses bytes 32 to 47, and the last round ends at 79,
    // well within a byte. A key left over from an earlier round would not open the reply.
    for (int i = 0; i < 16; ++i) login.key[i] = static_cast<vku8>(round * 16 + i);
    const vku8 iv[4] = {0xDE, 0xAD, static_cast<vku8>(round), 0x01};
    std::memcpy(login.iv, iv, 4);
    PersonaSecurity sec;
    sec.items = {{7, 1}, {8, 0}, {900, 2}};
    sec.platform_text = "Debian 12";
    sec.platform = 2;
    // The two halves differ, so swapping them would give 0x0000000200000001 and fail the check
    // below.
    sec.os_ver = 0x0000000100000002ull;
    ASSERT_EQ(c.send(k.tipo, c.session_payload(k.tipo, login, k.many, sec)), 0);
    ++round;

    // The daemon's side: the request, its RSA block, its parts.
    fwpersonad_request rq;
    ASSERT_EQ(take(&rq), FWP_READ_OK) << k.what;
    fwpersonad_req block;
    // Old requests tell multi-user by their type; a version-2 request carries it in the record,
    // which replaces this value.
    bool many = rq.tipo == FWP_REQ_MANY_SESS;
    fwpersonad_req_v2 v2;
    if (rq.cmd == FWP_CMD_REQ_SESS_V2) {
      ASSERT_EQ(fwpersonad_get_req_v2(rq, &v2), 0);
      block = v2.req;
      many = v2.many != 0;
    } else {
      ASSERT_EQ(fwpersonad_get_req(rq, &block), 0) << k.what;
    }
    EXPECT_EQ(many, k.many) << k.what;
    // Decrypts in place, and must come before the parsing: the session key, the IV and the
    // password are all inside this block.
    ASSERT_EQ(prof_rsa_decrypt(*key, reinterpret_cast<vku8*>(&block)), 0);
    fwpersonad_req m;
    ASSERT_EQ(fwpersonad_read_req(&block, sizeof block, &m), 0);
    EXPECT_STREQ(m.nome, "joana.silva/CORP") << k.what;
    EXPECT_STREQ(m.senha, "correct horse");
    EXPECT_EQ(m.tipo_auth, 1);
    EXPECT_EQ(std::memcmp(m.chave, login.key, 16), 0);
    EXPECT_EQ(std::memcmp(m.iv, iv, 4), 0);
    if (rq.cmd == FWP_CMD_REQ_SESS_V2) {
      // The security part is encrypted with the session key, not with RSA, so it can be opened
      // only after the block above has yielded m.chave.
      BLOWFISH_KEY bf;
      blowfish_set_key(&bf, m.chave, 16);
      const vku8 zero[8] = {};
      blowfish_cbc_decrypt(&bf, &v2.sec, sizeof v2.sec, zero);
      fwpersonad_sec_info info;
      ASSERT_EQ(fwpersonad_read_user_sec(&v2.sec, sizeof v2.sec, &info), 0);
      EXPECT_EQ(info.n, 3);
      EXPECT_EQ(info.itens[2].id, 900u);
      EXPECT_EQ(info.itens[2].state, 2u);
      EXPECT_STREQ(info.plat_str_info, "Debian 12");
      EXPECT_EQ(info.plat.os_ver, 0x0000000100000002ull);
    }

    // The reply, protected and sent as the protocol fixes it.
    fwpersonad_resp_v2 resp = reply_to(m, 60);
    // A nonzero result for the S/Key challenge shows that the status reaches the client unchanged
    // and is not just the zero of an empty reply.
    const vku8 result = k.reply_type == FWP_RESP_SKEY ? 7 : 0;
    resp.sessao_ok = result;
    std::memcpy(resp.dados, "new-pin data, in the clear......", 32);
    std::strcpy(resp.nome, "joana.silva");
    resp.user_num = htonl(41);
    const FwpRespLen len = fwpersonad_resp_len(rq.hdr.versao, many, k.reply_type);
    ASSERT_EQ(len.wire_len, k.wire) << k.what;
    // Protection works on the finished reply, so every field is set before it. The length it
    // covers is kept apart from the length sent.
    fwpersonad_protege_resp(&resp, len.digest_len, m.chave, m.iv);
    ASSERT_EQ(envia_resposta(path, rq.hdr.versao, k.reply_type, &from, arrived_on, &resp, len.wire_len), FWP_SENT_RAW);

    // The client opens it with nothing but the key and IV it chose.
    PersonaReply reply;
    ASSERT_EQ(c.receive(&reply, 10000), 0) << k.what;
    EXPECT_EQ(reply.tipo, k.reply_type);
    EXPECT_EQ(reply.versao, k.versao);
    PersonaSession s;
    ASSERT_EQ(c.open_session_reply(reply, login, k.many, &s), 0) << k.what;
    EXPECT_EQ(s.plain.size(), k.wire);
    EXPECT_EQ(s.time_ping, 60);
    EXPECT_EQ(s.sessao_ok, result);
    // The 40 and 72 byte replies end before the name and user number.
    if (k.wire >= 148) {
      EXPECT_EQ(s.nome, "joana.silva");
      EXPECT_EQ(ntohl(s.user_num), 41u);
    }
    if (k.wire == 72) {
      // The data starts at byte 40, and 72 - 40 leaves exactly the 32 characters copied in above,
      // with no terminator.
      EXPECT_EQ(std::string(s.plain.begin() + 40, s.plain.end()), "new-pin data, in the clear......");
    }

    // A reply bound to another request is refused by the client.
    PersonaLogin other = login;
    // Key and IV stay the same, so the refusal comes from the request digest and not from a failed
    // decryption.
    other.password = "another";
    EXPECT_EQ(c.open_session_reply(reply, other, k.many, &s), -1) << k.what;
  }
}

// The client program, as the demo runs it: its own process against the
// daemon's units serving the key and one version-2 request.
TEST_F(ClientRoad, TheClientProgramLogsIn) {
  // Serves in the order the program asks: first the key, then the login. It runs beside run_tool,
  // which waits for the program to end.
  std::thread serve([&] {
    fwpersonad_request rq;
    ASSERT_EQ(take(&rq), FWP_READ_OK);
    ASSERT_EQ(req_pub_command(path, rq, from, arrived_on, cert), FWP_SENT_RAW);
    ASSERT_EQ(take(&rq), FWP_READ_OK);
    fwpersonad_req_v2 v2;
    ASSERT_EQ(fwpersonad_get_req_v2(rq, &v2), 0);
    EXPECT_EQ(v2.many, 1u);
    ASSERT_EQ(prof_rsa_decrypt(*key, reinterpret_cast<vku8*>(&v2.req)), 0);
    fwpersonad_req m;
    ASSERT_EQ(fwpersonad_read_req(&v2.req, sizeof v2.req, &m), 0);
    EXPECT_STREQ(m.senha, "s3cret");
    fwpersonad_resp_v2 resp = reply_to(m, 45);
    std::strcpy(resp.nome, m.nome);
    resp.user_num = htonl(3);
    fwpersonad_protege_resp(&resp, sizeof resp, m.chave, m.iv);
    EXPECT_EQ(envia_resposta(path, rq.hdr.versao, FWP_RESP_SESS, &from, arrived_on, &resp, sizeof resp), FWP_SENT_RAW);
  });
  std::string out;
  const int rc = run_tool(
      {std::string(VK_BINARY_DIR) + "/platform/vk-persona-client", "--server",
       "127.0.0.1:" + std::to_string(ntohs(server.sin_port)), "--many", "--user", "rui", "--password", "s3cret"},
      &out);
  serve.join();
  EXPECT_EQ(rc, 0) << out;
  // The name is echoed from the decrypted request, while 3 and 45 are the values set in the reply,
  // converted back from network order.
  EXPECT_EQ(out, "reply 4 sessao_ok 0 nome \"rui\" user_num 3 time_ping 45\n");
}

}  // namespace
