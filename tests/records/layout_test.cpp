// Byte images of the records that other processes, files and the kernel read
// raw.  Each case fills a zeroed record and compares its bytes with the image
// those readers expect: listed bytes must match, pointer slots are ignored,
// and every other byte (padding, the rest of a text) must be zero.  The
// sizes and offsets themselves are checked at compile time in the headers;
// these cases also pin the byte order and width of each value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/libera.h"
#include "records/proxies/urld_hit.h"

namespace {

// Cleared in place: a record returned by value may come back in registers,
// member by member, with whatever its padding held.
template <typename T>
void zero(T& t) {
  std::memset(static_cast<void*>(&t), 0, sizeof(t));
}

// Copies all sizeof(T) bytes, padding and pointers included, so the image stays valid after the
// local record it came from is gone.
template <typename T>
std::vector<unsigned char> image(const T& t) {
  const auto* p = reinterpret_cast<const unsigned char*>(&t);
  return {p, p + sizeof(T)};
}

// The terminator is left out: the zero after the text is covered by the rule that unlisted bytes
// must be zero.
std::vector<unsigned char> text(const char* s) { return {s, s + std::strlen(s)}; }

// Digits come in pairs, and blanks may stand only between pairs. "2c01 0c" gives the three bytes
// 2c, 01 and 0c.
std::vector<unsigned char> hex(const char* h) {
  std::vector<unsigned char> out;
  while (*h) {
    if (*h == ' ') {  // blanks only group the bytes for the reader
      h++;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(h, 2), nullptr, 16)));
    h += 2;
  }
  return out;
}

struct Bytes {
  size_t offset;
  std::vector<unsigned char> bytes;
};
struct Ignore {
  size_t offset, size;
};
// The size is written by hand in each case and compared with the image, so a record that grows or
// shrinks fails before any byte is looked at.
struct ImageCase {
  const char* name;
  std::vector<unsigned char> image;
  size_t size;
  std::vector<Bytes> bytes;
  std::vector<Ignore> ignore;  // pointer slots: meaningless outside the process
};

void expect_image(const ImageCase& c) {
  SCOPED_TRACE(c.name);
  // This must be fatal, since the loop below indexes the image up to the expected size.
  ASSERT_EQ(c.image.size(), c.size);
  // The expected values are int so that -1, which no byte can equal, can mark the ignored
  // positions. All others start at 0, which is what checks the padding.
  std::vector<int> want(c.size, 0);
  for (const Ignore& ig : c.ignore)
    for (size_t i = 0; i < ig.size; i++) want[ig.offset + i] = -1;
  for (const Bytes& b : c.bytes)
    for (size_t i = 0; i < b.bytes.size(); i++) want[b.offset + i] = b.bytes[i];
  for (size_t i = 0; i < c.size; i++) {
    if (want[i] < 0) continue;
    EXPECT_EQ(c.image[i], want[i]) << "byte " << i;
  }
}

ImageCase regra_block_case() {
  regra_block r;
  zero(r);
  const unsigned char ip[4] = {10, 0, 0, 1};  // network order as the kernel gives it
  std::memcpy(&r.ip_origem, ip, 4);
  // Four different bytes make the order visible: 0x01020304 is stored as 04 03 02 01, while the
  // address before it keeps its network order.
  r.timeout = 0x01020304;
  r.log = 1;
  r.modulo = 7;
  return {"regra_block", image(r), 12, {{0, hex("0a000001 04030201 0107")}}, {}};
}

// 300 is 0x012c, stored as 2c 01, and 12 as 0c 00. The sixth byte is padding and must be zero.
ImageCase socks_case() {
  socks_reg s;
  zero(s);
  s.timeout = 300;
  s.max_procs = 12;
  s.autentica = 1;
  return {"socks_reg", image(s), 6, {{0, hex("2c01 0c00 01")}}, {}};
}

ImageCase pscan_case() {
  pscan_par p;
  zero(p);
  p.pscan_enabled = 1;
  p.num_scan = 6;
  p.num_hosts = 12;
  p.timeout = 86400;
  p.block_time = 3600;
  // Non-null pointers make a moved slot show: their bytes would then land where zeros or other
  // values are expected. The two slots fill bytes 16 to 31.
  p.protected_ents = p.excluded_ents = reinterpret_cast<char*>(&p);
  return {"pscan_par", image(p), 32, {{0, hex("01000000 0600 0c00 80510100 100e0000")}}, {{16, 16}}};
}

// The pointer starts at 40 and the size at 48. The total of 52 is no multiple of 8, so the record
// ends right after the size, with no padding for the pointer's alignment.
ImageCase netrule_case() {
  NetRule n;
  zero(n);
  std::memcpy(n.ifEntity, "eth0", 4);
  n.externalIf = 1;
  n.netEnts = reinterpret_cast<char*>(&n);
  n.netEntsSize = 11;
  return {"NetRule", image(n), 52, {{0, text("eth0")}, {37, hex("01")}, {48, hex("0b000000")}}, {{40, 8}}};
}

// Four pointers fill the first 32 bytes. The count 100 is 0x64, the switch follows at 36, and the
// last three bytes are padding.
ImageCase ctrlconn_case() {
  CtrlConnRule c;
  zero(c);
  c.next = &c;
  c.src = c.dst = c.serv = reinterpret_cast<char*>(&c);
  c.n_conns = 100;
  c.enabled = 1;
  return {"CtrlConnRule", image(c), 40, {{32, hex("64000000 01")}}, {{0, 32}}};
}

ImageCase download_progress_case() {
  download_update_status d;
  zero(d);
  // 0.5 is 0x3fe0000000000000 as an IEEE double, so only the last two of its eight stored bytes,
  // e0 3f, are not zero.
  d.down_prog = 0.5;
  d.down_status = BASE_DOWNLOAD_INSTALING;
  return {"download_update_status", image(d), 16, {{0, hex("000000000000e03f 02000000")}}, {}};
}

ImageCase download_status_case() {
  clfwbpf_download_status d;
  zero(d);
  d.last_ids_update = 1;
  d.last_app_flts_update = 2;
  d.last_failed_donwload = -1;
  d.ids_update_ver = 0x0102030405060708;
  d.app_flts_update_ver = 5;
  std::strcpy(d.last_error_reason, "timeout");
  return {"clfwbpf_download_status",
          image(d),
          144,
          {{0, hex("0100000000000000 0200000000000000 ffffffffffffffff")},
           {24, hex("0807060504030201 0500000000000000")},
           {40, text("timeout")}},
          {}};
}

ImageCase saved_hit_case() {
  fwsitefilterd_saved_hit h;
  zero(h);
  h.serial = 1;
  h.timestamp = -2;
  h.host = 3;
  h.user = 4;
  h.profile = 5;
  h.n_prof_rule = 6;
  // Each word holds 32 categories, counted from 1 at the lowest bit, so the lowest bit of the
  // second word is category 33. The two words lie at offsets 24 and 28.
  h.cats.bits[0] = 1;  // category 1
  h.cats.bits[1] = 1;  // category 33
  h.accepted = 1;
  h.categorized = -1;
  std::strcpy(h.url, "http://a/");
  return {"fwsitefilterd_saved_hit",
          image(h),
          188,
          {{0, hex("01000000 feffffff 03000000 04000000 05000000 06000000")},
           {24, hex("01000000 01000000")},
           {56, hex("01ff")},
           {58, text("http://a/")}},
          {}};
}

ImageCase attach_case() {
  regra_attach a;
  zero(a);
  std::strcpy(a.nome, "exe");
  std::strcpy(a.type, "application");
  std::strcpy(a.subtype, "x-msdownload");
  // The single-byte fields get the values 1 to 7, each different, so two swapped fields cannot go
  // unnoticed.
  a.acao = 1;
  a.operacao = 2;
  a.forma = 3;
  a.evento = 4;
  std::strcpy(a.string, "*.exe");
  a.envia_adm = 5;
  a.notifica_emissor = 6;
  a.v_remove = 7;
  std::strcpy(a.e_mail, "adm@x");
  a.prox = &a;
  return {"regra_attach",
          image(a),
          280,
          {{0, text("exe")},
           {16, text("application")},
           {32, text("x-msdownload")},
           {104, hex("01020304")},
           {108, text("*.exe")},
           {188, hex("050607")},
           {191, text("adm@x")}},
          {{272, 8}}};
}

// The POP3 context file holds the antivirus agent's entity image; its
// readers take the agent's first address and its password from it.
void fill_imap(contexto_imap& c) {
  // Clearing the whole IMAP record also clears the POP3 record inside it, which is filled through
  // the reference below.
  zero(c);
  contexto_pop3& p = c.pop3;
  std::strcpy(p.nome, "pop");
  p.id = 5;
  p.n_procs = 3;
  p.timeout = 600;
  std::strcpy(p.e_mail, "pm@x");
  p.n_attachs = 2;
  p.attachs = reinterpret_cast<regra_attach*>(&c);
  std::strcpy(p.virus.name, "av");
  p.virus.type = ENT_AGENT_9;
  std::strcpy(p.virus.u.auth.ip_auth[0], "10.0.0.9");
  std::strcpy(p.virus.u.auth.password, "pw");
  p.prox = &p;
  // The highest and lowest bits are set, so the image 01 00 00 80 shows both the width and the
  // byte order.
  p.flags = 0x80000001;
  c.connectToServerUsingSSL = true;
  c.serverSSLPort = 993;
}

// Shared by the POP3 and IMAP cases. The six bytes at 38 are the id 5, the 3 processes and the
// timeout 600, which is 0x0258 and so stored as 58 02.
std::vector<Bytes> pop3_bytes() {
  return {{0, text("pop")}, {38, hex("0500 0300 5802")}, {44, text("pm@x")}, {124, hex("0200")},    {136, text("av")},
          {174, hex("09")}, {176, text("10.0.0.9")},     {224, text("pw")},  {352, hex("01000080")}};
}

ImageCase pop3_case() {
  contexto_imap c;
  fill_imap(c);
  return {"contexto_pop3", image(c.pop3), 360, pop3_bytes(), {{128, 8}, {344, 8}}};
}

ImageCase imap_case() {
  contexto_imap c;
  fill_imap(c);
  std::vector<Bytes> b = pop3_bytes();
  // The POP3 part comes first and keeps its offsets, and the IMAP fields follow at 360: the SSL
  // flag, one padding byte, then port 993, which is 0x03e1.
  b.push_back({360, hex("01 00 e103")});
  return {"contexto_imap", image(c), 368, b, {{128, 8}, {344, 8}}};
}

ImageCase user_case() {
  User_def u;
  zero(u);
  u.admin = 7;
  std::strcpy(u.name, "Ana");
  std::strcpy(u.login, "ana");
  // The password is 16 raw bytes, not a text, so all of it is filled and no terminator is
  // expected.
  std::memset(u.pass, 0xAB, sizeof(u.pass));
  u.pass_flag = 2;
  u.next = &u;
  return {"User_def",
          image(u),
          84,
          {{0, hex("07")},
           {1, text("Ana")},
           {41, text("ana")},
           {56, std::vector<unsigned char>(16, 0xAB)},
           {72, hex("02")}},
          {{76, 8}}};
}

ImageCase member_id_case() {
  ent_set_id m;
  zero(m);
  m.id = 0x0102030405060708;
  m.icon = 9;
  std::strcpy(m.name, "web");
  return {"ent_set_id", image(m), 46, {{0, hex("0807060504030201 09")}, {9, text("web")}}, {}};
}

// The first three fields are numbers and appear byte-swapped, 0x11223344 as 44 33 22 11. The
// single bytes and the node keep the order in which they are written.
ImageCase uuid_case() {
  clfwdce_uuid u;
  zero(u);
  u.detailed.time_low = 0x11223344;
  u.detailed.time_mid = 0x5566;
  u.detailed.time_high_and_version = 0x7788;
  u.detailed.clock_seq_hi_and_reserved = 0x99;
  u.detailed.clock_seq_low = 0xAA;
  std::memcpy(u.detailed.node, "\x01\x02\x03\x04\x05\x06", 6);
  return {"clfwdce_uuid", image(u), 16, {{0, hex("44332211 6655 8877 99aa 010203040506")}}, {}};
}

// A size mismatch ends only that record's check, since a fatal assertion returns from expect_image
// alone, and the remaining records are still compared.
TEST(RecordLayout, RawImagesHoldEachFieldWhereTheirReadersLook) {
  for (const ImageCase& c : {regra_block_case(), socks_case(), pscan_case(), netrule_case(), ctrlconn_case(),
                             download_progress_case(), download_status_case(), saved_hit_case(), attach_case(),
                             pop3_case(), imap_case(), user_case(), member_id_case(), uuid_case()})
    expect_image(c);
}

}  // namespace
