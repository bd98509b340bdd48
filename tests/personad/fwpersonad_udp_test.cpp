// The session protocol's datagrams as the daemon reads them (the request
// table, cutting, the header digest, the records of each type, the decrypted
// parts) and the protection of the session reply, checked by decrypting it
// with the openssl program.
#include "personad/fwpersonad_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/testroot.h"

namespace {

// Builds request datagrams by hand, passes them to fwpersonad_read_request, and hands the
// resulting request to the getters for each record type. Decrypted blocks are tested separately,
// from raw bytes laid out at fixed offsets. Replies go the other way: a clear sample is digested
// and encrypted in place, then decrypted by an outside program and compared with the sample.
// Expected digests come from a direct MD5 call and not from the code under test. The random
// payloads use fixed seeds, so a failure can be repeated.
std::vector<vku8> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<vku8> v(n);
  for (vku8& b : v) b = static_cast<vku8>(rng());
  return v;
}

// A request datagram of type `tipo`: a header signed over `signed_len`
// payload bytes, then `payload`.
std::vector<vku8> datagram(vku8 tipo, const std::vector<vku8>& payload, size_t signed_len) {
  fwpersonad_header h{};
  h.versao = 2;
  h.tipo_req = tipo;
  h.ip_dst = htonl(0x0A000001);
  // Signing comes last because the digest covers the header as well as the payload; a field
  // changed afterwards would make the datagram invalid.
  fwpersonad_sign_header(&h, payload.data(), signed_len);
  std::vector<vku8> d(reinterpret_cast<vku8*>(&h), reinterpret_cast<vku8*>(&h) + sizeof h);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// The usual case, where the digest covers exactly the payload that is sent.
std::vector<vku8> datagram(vku8 tipo, const std::vector<vku8>& payload) {
  return datagram(tipo, payload, payload.size());
}

std::vector<vku8> md5_evp(const void* p, size_t n) {
  std::vector<vku8> out(16);
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// Two digits for each byte, high half first, as the -K and -iv options of openssl expect: 0x1F
// becomes "1f".
std::string hex(const vku8* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The total includes the 24-byte header, so type 3 with its 152 bytes carries a payload of 128.
struct TypeCase {
  vku8 tipo;
  vku32 total;
  FwpCommand cmd;
};

const TypeCase kTypes[] = {
    {1, 24, FWP_CMD_REQ_PUB},
    {3, 152, FWP_CMD_REQ_SESS},
    {5, 52, FWP_CMD_PING},
    {6, 52, FWP_CMD_PING},
    {9, 24, FWP_CMD_CHALL_CARD},
    {11, 3484, FWP_CMD_CARD_SESS},
    {13, 152, FWP_CMD_REQ_SESS},
    {14, 3484, FWP_CMD_CARD_SESS},
    {15, 56, FWP_CMD_MANY_PING},
    {16, 56, FWP_CMD_MANY_PING},
    {18, 56, FWP_CMD_BIND_PORT},
    {20, 680, FWP_CMD_REQ_SESS_V2},
    {21, 4016, FWP_CMD_CARD_SESS_V2},
};

// Runs through all 256 values of the type byte. Those outside kTypes must ask for the header alone
// and lead to the invalid command, so no byte is left without an entry.
TEST(FwpRequestTable, EveryTypeByteHasItsLengthAndHandler) {
  for (int t = 0; t < 256; ++t) {
    const handler_task_t& e = fwpersonad_command(static_cast<vku8>(t));
    const TypeCase* want = nullptr;
    for (const TypeCase& c : kTypes)
      if (c.tipo == t) want = &c;
    if (want != nullptr) {
      EXPECT_EQ(e.expected_read, want->total) << t;
      EXPECT_EQ(e.task, want->cmd) << t;
    } else {
      EXPECT_EQ(e.expected_read, 24u) << t;
      EXPECT_EQ(e.task, FWP_CMD_INVALID) << t;
    }
  }
}

TEST(FwpReadRequest, ExactLongAndShortDatagrams) {
  for (const TypeCase& c : kTypes) {
    const size_t len = c.total - 24;
    // The noise is 48 bytes longer than the type takes; its front part serves as the exact
    // payload, and the whole of it as the overlong one.
    const std::vector<vku8> payload = noise(len + 48, c.tipo);
    const std::vector<vku8> exact(payload.begin(), payload.begin() + len);
    fwpersonad_request rq;

    // The datagram is a temporary that is gone after this statement, so the comparison of
    // rq.payload below needs the request to hold its own copy.
    ASSERT_EQ(fwpersonad_read_request(datagram(c.tipo, exact).data(), c.total, &rq), FWP_READ_OK) << int(c.tipo);
    EXPECT_EQ(rq.cmd, c.cmd);
    EXPECT_EQ(rq.payload_len, len);
    if (len > 0) {
      EXPECT_EQ(std::memcmp(rq.payload, exact.data(), len), 0);
    }

    // 48 bytes too many: read as the exact datagram, the excess never digested.
    std::vector<vku8> longer = datagram(c.tipo, payload, len);
    ASSERT_EQ(fwpersonad_read_request(longer.data(), longer.size(), &rq), FWP_READ_OK) << int(c.tipo);
    EXPECT_EQ(rq.payload_len, len);

    // One byte short: dropped, and nothing of it kept.
    if (len > 0) {
      std::vector<vku8> shorter = datagram(c.tipo, exact);
      shorter.pop_back();
      // The request still holds the previous successful read, so the invalid command and zero
      // length show that a refused datagram clears it. Type 1 is left out because it has no
      // payload to shorten.
      EXPECT_EQ(fwpersonad_read_request(shorter.data(), shorter.size(), &rq), FWP_READ_SHORT) << int(c.tipo);
      EXPECT_EQ(rq.cmd, FWP_CMD_INVALID);
      EXPECT_EQ(rq.payload_len, 0u);
    }
  }
}

TEST(FwpReadRequest, InvalidTypesAreNotDigestCheckedAndKeepTheirHeader) {
  for (int t : {0, 2, 4, 7, 8, 10, 12, 17, 19, 22, 200, 255}) {
    std::vector<vku8> d = datagram(static_cast<vku8>(t), noise(30, t));
    d[10] ^= 0xFF;  // a wrong digest does not matter: these are never checked
    fwpersonad_request rq;
    // The result is FWP_READ_INVALID and not FWP_READ_BAD_MD5, which shows that the type is judged
    // before the digest.
    EXPECT_EQ(fwpersonad_read_request(d.data(), d.size(), &rq), FWP_READ_INVALID) << t;
    EXPECT_EQ(rq.hdr.tipo_req, t);  // the event names the received type byte
    EXPECT_EQ(rq.payload_len, 0u);
  }
}

TEST(FwpReadRequest, DamageAndShortHeadersAreDropped) {
  fwpersonad_request rq;
  std::vector<vku8> pub = datagram(FWP_REQ_PUB, {});
  // One byte less than a header is refused, and so is a null pointer with length 0.
  EXPECT_EQ(fwpersonad_read_request(pub.data(), 23, &rq), FWP_READ_SHORT);
  EXPECT_EQ(fwpersonad_read_request(nullptr, 0, &rq), FWP_READ_SHORT);

  // A digest taken over the header without zeroing its digest field first.
  fwpersonad_header h{};
  h.versao = 2;
  h.tipo_req = FWP_REQ_PUB;
  std::memset(h.md5, 0x5A, sizeof h.md5);
  // The digest is taken while its own field holds 0x5A bytes. The reader computes it with that
  // field zeroed, so the two values differ.
  std::vector<vku8> unzeroed = md5_evp(&h, sizeof h);
  std::memcpy(h.md5, unzeroed.data(), 16);
  EXPECT_EQ(fwpersonad_read_request(&h, sizeof h, &rq), FWP_READ_BAD_MD5);

  // One bit is flipped in turn at the first header byte, inside the header, at the first payload
  // byte and at the last byte of the 152. The check asks only for a refusal, whatever its reason.
  for (size_t at : {size_t{0}, size_t{4}, size_t{24}, size_t{151}}) {
    std::vector<vku8> d = datagram(FWP_REQ_SESS, noise(128, 3));
    d[at] ^= 0x01;
    EXPECT_NE(fwpersonad_read_request(d.data(), d.size(), &rq), FWP_READ_OK) << at;
    EXPECT_EQ(rq.payload_len, 0u);
  }
}

TEST(FwpRecords, EachTypeGivesOnlyItsRecord) {
  fwpersonad_request v2, card_v2, ctl, port;
  std::vector<vku8> p = noise(656, 20);
  // Four different bytes in network order, so a missing or doubled conversion would show in the
  // value read back.
  const vku32 many_be = htonl(0x01020304);
  std::memcpy(p.data() + offsetof(fwpersonad_req_v2, many), &many_be, 4);
  ASSERT_EQ(fwpersonad_read_request(datagram(20, p).data(), 680, &v2), FWP_READ_OK);
  std::vector<vku8> pc = noise(3992, 21);
  // The card record begins with a complete version 2 request, so the field is reached through req
  // and the card itself follows at 656.
  std::memcpy(pc.data() + offsetof(fwpersonad_req_card_v2, req.many), &many_be, 4);
  ASSERT_EQ(fwpersonad_read_request(datagram(21, pc).data(), 4016, &card_v2), FWP_READ_OK);
  ASSERT_EQ(fwpersonad_read_request(datagram(5, noise(28, 5)).data(), 52, &ctl), FWP_READ_OK);
  std::vector<vku8> pp(32, 0);
  // Bytes 12 and 13 form the port, 0x1F90 = 8080 with the high byte first, and byte 14 is the
  // protocol, 6 for TCP.
  pp[12] = 0x1F;
  pp[13] = 0x90;
  pp[14] = 6;
  ASSERT_EQ(fwpersonad_read_request(datagram(18, pp).data(), 56, &port), FWP_READ_OK);

  fwpersonad_req_v2 r2;
  ASSERT_EQ(fwpersonad_get_req_v2(v2, &r2), 0);
  EXPECT_EQ(r2.many, 0x01020304u);  // host order for the queue
  // The security block is compared as raw bytes: the getter converts many but leaves this part as
  // it was received.
  EXPECT_EQ(std::memcmp(&r2.sec, p.data() + 128, sizeof r2.sec), 0);
  fwpersonad_req_card_v2 rc;
  ASSERT_EQ(fwpersonad_get_req_card_v2(card_v2, &rc), 0);
  EXPECT_EQ(rc.req.many, 0x01020304u);
  EXPECT_EQ(std::memcmp(&rc.card, pc.data() + 656, sizeof rc.card), 0);
  fwpersonad_port_ctl pc2;
  ASSERT_EQ(fwpersonad_get_port_ctl(port, &pc2), 0);
  // Unlike many, the port stays in network order in the record, so the reader of it has to
  // convert.
  EXPECT_EQ(ntohs(pc2.port), 8080);
  EXPECT_EQ(pc2.protocol, 6);

  // Asking a request for another type's record gives nothing.
  fwpersonad_ctl c;
  // Filling the record with 0xEE first proves that a refused getter clears its output.
  std::memset(&c, 0xEE, sizeof c);
  EXPECT_EQ(fwpersonad_get_ctl(v2, &c), -1);
  EXPECT_EQ(c.seq, 0u);
  fwpersonad_ctl_ex cx;
  EXPECT_EQ(fwpersonad_get_ctl_ex(ctl, &cx), -1);
  fwpersonad_req r;
  EXPECT_EQ(fwpersonad_get_req(card_v2, &r), -1);
  fwpersonad_req_card rcard;
  EXPECT_EQ(fwpersonad_get_req_card(v2, &rcard), -1);
  EXPECT_EQ(fwpersonad_get_req_v2(ctl, &r2), -1);
  // The same getter succeeds on a request of its own type, so the refusal above came from the
  // mismatch.
  EXPECT_EQ(fwpersonad_get_ctl(ctl, &c), 0);
}

TEST(FwpDecryptedParts, SessionBlockTextsAreCut) {
  // No byte of the block is a terminator, so both texts must be cut by the reader: to 62
  // characters for the name and 22 for senha.
  std::vector<vku8> b(128, 'x');
  fwpersonad_req r;
  ASSERT_EQ(fwpersonad_read_req(b.data(), b.size(), &r), 0);
  EXPECT_EQ(std::strlen(r.nome), 62u);
  EXPECT_EQ(std::strlen(r.senha), 22u);
  EXPECT_EQ(r.tipo_auth, 'x');
  EXPECT_EQ(fwpersonad_read_req(b.data(), 127, &r), -1);
  // The earlier read left 'x' here; a block one byte short is refused and the record is emptied.
  EXPECT_EQ(r.tipo_auth, 0);
}

TEST(FwpDecryptedParts, SecurityInformation) {
  // Lays out the 520-byte block: the count in the first two bytes, fifty items of 8 bytes from
  // offset 4, the text at 404, the platform at 504 and the two halves of the version at 512 and
  // 516. Numbers are big-endian.
  auto sec = [](vku8 count_hi, vku8 count_lo, vku8 junk) {
    std::vector<vku8> s(520, 0);
    s[0] = count_hi;
    s[1] = count_lo;
    s[2] = s[3] = junk;  // not part of the count
    for (int i = 0; i < 50; ++i) {
      const vku32 id = htonl(1000 + i), st = htonl(i % 3);
      std::memcpy(s.data() + 4 + 8 * i, &id, 4);
      std::memcpy(s.data() + 8 + 8 * i, &st, 4);
    }
    std::memset(s.data() + 404, 'L', 100);  // no terminator
    // The halves join as 1 shifted up by 32 bits plus 0x80000000, giving 0x180000000. The top bit
    // of the low half is set, so a sign extension while joining them would be noticed.
    const vku32 plat = htonl(VK_PLATFORM_WINDOWS), hi = htonl(0x00000001), lo = htonl(0x80000000);
    std::memcpy(s.data() + 504, &plat, 4);
    std::memcpy(s.data() + 512, &hi, 4);
    std::memcpy(s.data() + 516, &lo, 4);
    return s;
  };
  // The count is limited to the fifty items that fit: 51, 256 (bytes 1 and 0) and 65535 all read
  // as 50. Junk in the next two bytes must not change it.
  struct Case {
    const char* what;
    std::vector<vku8> data;
    int result;
    int n;
  } cases[] = {
      {"no items", sec(0, 0, 0xFF), 0, 0},
      {"all fifty, junk after the count", sec(0, 50, 0xFF), 0, 50},
      {"fifty-one reads fifty", sec(0, 51, 0), 0, 50},
      {"a count in the high byte reads fifty", sec(1, 0, 0), 0, 50},
      {"the largest count reads fifty", sec(0xFF, 0xFF, 0), 0, 50},
      {"cut short", std::vector<vku8>(519), -1, 0},
  };
  for (const Case& c : cases) {
    fwpersonad_sec_info info;
    ASSERT_EQ(fwpersonad_read_user_sec(c.data.data(), c.data.size(), &info), c.result) << c.what;
    EXPECT_EQ(info.n, c.n) << c.what;
    if (c.result != 0) continue;
    // Checked even for the row whose count is 0: the items are decoded whatever the count says,
    // and n alone tells how many are meant.
    EXPECT_EQ(info.itens[49].id, 1049u) << c.what;
    EXPECT_EQ(info.itens[2].state, 2u) << c.what;
    // The 100 unterminated letters give 99 characters, the last place going to the terminator.
    EXPECT_EQ(std::strlen(info.plat_str_info), 99u) << c.what;
    EXPECT_EQ(info.plat.platform, vku32{VK_PLATFORM_WINDOWS}) << c.what;
    EXPECT_EQ(info.plat.os_ver, 0x0000000180000000ull) << c.what;
  }
}

// The signature length must be a multiple of 8, so 12 is refused. 0xFFF8 is such a multiple but
// far too large. A certificate may have 3072 bytes but not 3073, and lengths of zero are accepted.
TEST(FwpDecryptedParts, SmartCardLengths) {
  struct Case {
    int sig, cert, result;
  } cases[] = {{256, 3072, 0}, {0, 0, 0}, {8, 1, 0}, {260, 100, -1}, {12, 100, -1}, {64, 3073, -1}, {0xFFF8, 0, -1}};
  for (const Case& c : cases) {
    fwpersonad_card_data card{};
    card.sig_len = htons(static_cast<vku16>(c.sig));
    card.cert_len = htons(static_cast<vku16>(c.cert));
    // Starting from 1 shows that a refused card sets both lengths to 0, even when only one of them
    // is wrong.
    vku16 sig = 1, cert = 1;
    EXPECT_EQ(fwpersonad_card_lengths(card, &sig, &cert), c.result) << c.sig << "/" << c.cert;
    EXPECT_EQ(sig, c.result == 0 ? c.sig : 0);
    EXPECT_EQ(cert, c.result == 0 ? c.cert : 0);
  }
}

// ---- The session reply ------------------------------------------------------------

class FwpReplyProtection : public ::testing::Test {
 protected:
  // A reply with its numbers in network order and distinct contents in many fields. The md5 field
  // is left zero, which the later comparison with the decrypted reply relies on.
  static fwpersonad_resp_v2 sample() {
    fwpersonad_resp_v2 r{};
    r.time_ping = htons(60);
    std::memset(r.md5_md5, 0xA5, sizeof r.md5_md5);
    r.sessao_ok = 0;
    r.padding = 0x3C;
    std::memcpy(r.dados, "otp-md5 499 ke1234 abcdefghijklm", 32);
    std::strcpy(r.nome, "maria");
    r.user_num = htonl(7);
    r.reason = htons(2);
    r.rule_number = htons(1);
    for (int i = 0; i < 50; ++i) r.itens[i] = {htonl(i), htonl(1)};
    r.n_itens = htonl(50);
    return r;
  }

  // The first `n` bytes of `data` decrypted by the openssl program.
  std::string openssl_decrypt(const vku8* data, size_t n) {
    std::vector<vku8> iv8(iv, iv + 4);
    // The cipher needs an 8-byte vector but only 4 bytes are given; the rest are their
    // complements, so 11 22 33 F0 is followed by EE DD CC 0F.
    for (int i = 0; i < 4; ++i) iv8.push_back(static_cast<vku8>(~iv[i]));
    std::string in(reinterpret_cast<const char*>(data), n), out;
    // Blowfish is in OpenSSL's legacy provider, which has to be named. Padding is turned off
    // because only whole blocks are encrypted; otherwise the last block would be checked for
    // padding and shortened.
    EXPECT_EQ(run_tool({"openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-nopad",
                        "-K", hex(chave, 16), "-iv", hex(iv8.data(), 8)},
                       &out, &in),
              0);
    return out;
  }

  const vku8 chave[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const vku8 iv[4] = {0x11, 0x22, 0x33, 0xF0};
};

TEST_F(FwpReplyProtection, WholeBlocksDecryptWithOpensslAndTheDigestCoversTheClearTail) {
  // Digest and wire length can differ: in the last row the digest covers 40 bytes of the 72 sent,
  // and the other 32 go out in clear and outside it.
  struct Case {
    vku8 versao;
    bool many;
    vku8 tipo;
    size_t digest_len, wire_len;
  } cases[] = {
      {2, false, FWP_RESP_SESS, 556, 556},        {3, true, FWP_RESP_SESS_SECUREID, 556, 556},
      {1, true, FWP_RESP_SESS, 148, 148},         {0, false, FWP_RESP_SKEY, 40, 40},
      {1, false, FWP_RESP_SESS_SECUREID, 40, 72},
  };
  for (const Case& c : cases) {
    const FwpRespLen len = fwpersonad_resp_len(c.versao, c.many, c.tipo);
    ASSERT_EQ(len.digest_len, c.digest_len);
    ASSERT_EQ(len.wire_len, c.wire_len);

    const fwpersonad_resp_v2 plain = sample();
    fwpersonad_resp_v2 sent = plain;
    fwpersonad_protege_resp(&sent, len.digest_len, chave, iv);
    const vku8* wire = reinterpret_cast<const vku8*>(&sent);
    // Only full 8-byte blocks are encrypted: 556 gives 552 and 148 gives 144, leaving 4 clear
    // bytes each, while 40 leaves none.
    const size_t whole = len.digest_len / 8 * 8;

    std::string back = openssl_decrypt(wire, whole);
    ASSERT_EQ(back.size(), whole);
    // Everything past the whole blocks travels as it was.
    EXPECT_EQ(std::memcmp(wire + whole, reinterpret_cast<const vku8*>(&plain) + whole, len.wire_len - whole), 0);

    // The decrypted bytes are the reply with its digest over the first L bytes.
    std::vector<vku8> got(back.begin(), back.end());
    // The digest was taken before encryption, so the decrypted blocks and the clear rest are
    // joined again before it is checked.
    got.insert(got.end(), wire + whole, wire + len.digest_len);
    std::vector<vku8> zeroed = got;
    std::memset(zeroed.data() + offsetof(fwpersonad_resp_v2, md5), 0, 16);
    EXPECT_EQ(
        std::memcmp(got.data() + offsetof(fwpersonad_resp_v2, md5), md5_evp(zeroed.data(), zeroed.size()).data(), 16),
        0);
    // With the digest zeroed again the bytes must equal the sample, so protecting a reply changes
    // nothing else in its digested part.
    EXPECT_EQ(std::memcmp(zeroed.data(), &plain, len.digest_len), 0);
  }
}

// The two replies differ only in n_itens. Their digests, the 16 bytes at offset 19 of the
// decrypted text, must differ too, so a change to that count cannot pass with the old digest.
TEST_F(FwpReplyProtection, TheClearTailIsStillBoundByTheDigest) {
  fwpersonad_resp_v2 a = sample(), b = sample();
  b.n_itens = htonl(49);
  fwpersonad_protege_resp(&a, 556, chave, iv);
  fwpersonad_protege_resp(&b, 556, chave, iv);
  std::string da = openssl_decrypt(reinterpret_cast<vku8*>(&a), 552);
  std::string db = openssl_decrypt(reinterpret_cast<vku8*>(&b), 552);
  EXPECT_NE(da.substr(19, 16), db.substr(19, 16));
}

TEST(FwpCert, DigestCoversTheWholeRecord) {
  fwpersonad_cert c{};
  c.rsa_publica[0] = 1;
  c.rsa_publica[2] = 1;
  c.modulo_rsa[127] = 0xC1;
  fwpersonad_sign_cert(&c);
  EXPECT_TRUE(fwpersonad_cert_md5_ok(c));
  fwpersonad_cert zeroed = c;
  // The certificate follows the same rule as the header: its digest covers the whole record with
  // the digest field zeroed.
  std::memset(zeroed.md5, 0, 16);
  EXPECT_EQ(std::memcmp(c.md5, md5_evp(&zeroed, sizeof zeroed).data(), 16), 0);
  // One changed bit in the modulus is enough for the check to fail.
  c.modulo_rsa[5] ^= 1;
  EXPECT_FALSE(fwpersonad_cert_md5_ok(c));
}

}  // namespace
