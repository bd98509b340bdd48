// One captured packet taken apart with outside tools only: openssl derives
// the keys, decrypts header and body and recomputes the MAC; zlib-flate
// inflates the body.
#include <gtest/gtest.h>

#include "pkt_support.h"
#include "support/testroot.h"

namespace {

// Rebuilds a sender's packet from the outside, so that agreement does not depend on the packet
// code's own receiver. The test sets a known session and counter, captures the wire bytes, derives
// two keys and decrypts the header first, since its pad length is needed to trim the body before
// inflating. The MAC comes last because it needs both parts in clear.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string be32(vku32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

vku32 read_be32(const std::string& s, size_t at) {
  vku32 v = 0;
  // The cast keeps a byte such as 0xFF from sign-extending and setting the higher bits already
  // gathered.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string md5_of(const std::string& data) {
  std::string out;
  EXPECT_EQ(run_tool({"openssl", "dgst", "-md5", "-binary"}, &out, &data), 0);
  return out;
}

std::string bf_cbc_decrypt(const std::string& key, const std::string& iv, const std::string& data) {
  std::string out;
  // -nopad makes openssl keep the final bytes: the packet pads with zeros counted in its header,
  // not with openssl's own padding. Blowfish needs the legacy provider, and naming one provider
  // means default must be named too.
  EXPECT_EQ(run_tool({"openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-nopad", "-K",
                      hex(key), "-iv", hex(iv)},
                     &out, &data),
            0);
  return out;
}

TEST(PacketOutsideTools, CapturedPacketDecryptsInflatesAndAuthenticates) {
  TestRoot root;
  install_test_session(10);
  const vku32 seq = 0x01020304;
  // One below the wanted value: the sender advances the counter before stamping it, so the header
  // carries 0x01020304.
  set_ne(static_cast<int>(seq - 1));
  std::string payload = "<?xml version=\"1.0\"?>\n<data><rules><n_rule>3</n_rule>";
  for (int i = 0; i < 3; ++i) payload += "<rule><id>" + std::to_string(i) + "</id><action>accept</action></rule>";
  payload += "</rules></data>\n";
  ASSERT_GT(payload.size(), FWADMIN_STORE_MAX);
  std::string wire = capture_packet(payload, 42, 5);
  // A failed capture is an empty string; stopping here keeps the substr calls below in range.
  ASSERT_GT(wire.size(), FWADMIN_HDR_LEN);

  // The key split: MD5 of the session key and a separator byte.
  Chave k = test_session_key();
  std::string session(reinterpret_cast<const char*>(&k), sizeof k);
  std::string cipher_key = md5_of(session + '\x01');
  std::string mac_key = md5_of(session + '\x02');

  std::string header = bf_cbc_decrypt(cipher_key, be32(0) + be32(0xFFFFFFFFu), wire.substr(0, FWADMIN_HDR_LEN));
  ASSERT_EQ(header.size(), FWADMIN_HDR_LEN);
  EXPECT_EQ(read_be32(header, 0), seq);
  EXPECT_EQ(read_be32(header, 4), 42u);
  EXPECT_EQ(read_be32(header, 8), 5u);
  EXPECT_EQ(read_be32(header, 28), wire.size());
  const vku32 pad = read_be32(header, 32);
  EXPECT_LT(pad, 8u);
  EXPECT_EQ(read_be32(header, 36), payload.size());

  // The header used the fixed pair 0 and 0xFFFFFFFF as IV; the body uses this packet's counter and
  // its complement.
  std::string body = bf_cbc_decrypt(cipher_key, be32(seq) + be32(~seq), wire.substr(FWADMIN_HDR_LEN));
  ASSERT_EQ(body.size(), wire.size() - FWADMIN_HDR_LEN);
  EXPECT_EQ(body.substr(body.size() - pad), std::string(pad, '\0'));
  std::string inflated;
  std::string stream = body.substr(0, body.size() - pad);
  EXPECT_EQ(run_tool({"zlib-flate", "-uncompress"}, &inflated, &stream), 0);
  EXPECT_EQ(inflated, payload);

  std::string zeroed = header;
  // The MAC covers the header with its own 16 bytes, 12 to 27, set to zero, then the still
  // compressed and padded body.
  zeroed.replace(12, 16, std::string(16, '\0'));
  EXPECT_EQ(md5_of(mac_key + zeroed + body + mac_key), header.substr(12, 16));
}

}  // namespace
