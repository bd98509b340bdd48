// The kill and session-listing documents: round trips, raw texts without
// terminators bounded to their fields, and the required elements.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/personad_recs.h"
#include "sysdoc_support.h"

namespace {

// Gives the address in network byte order, as the records hold it, so its value as a number
// depends on the machine's byte order.
vku32 addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(PersonadDoc, KillRoundTripAndAddressForm) {
  fwpersonad_kill_sess k{FWPERSONAD_KILL, addr("192.168.1.1"), 4000000000u};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_fwpersonad_kill_sess(&text, &len, &k), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  // The address is written as a plain number, not in dotted form. On a little-endian machine the
  // bytes 192, 168, 1, 1 read as 192 + 168*256 + 1*65536 + 1*16777216 = 16885952.
  EXPECT_NE(doc.find("<ip>16885952</ip>"), std::string::npos);
  fwpersonad_kill_sess back;
  // A pattern in place of zeros, so a field the reader skipped cannot pass for one it read.
  std::memset(&back, 0x55, sizeof(back));
  ASSERT_EQ(desempacota_fwpersonad_kill_sess(doc.c_str(), doc_len(doc), &back), 0);
  EXPECT_EQ(back.tipo_req, k.tipo_req);
  EXPECT_EQ(back.ip, k.ip);
  EXPECT_EQ(back.user_num, k.user_num);
}

TEST(PersonadDoc, KillRefusals) {
  fwpersonad_kill_sess k{};
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_fwpersonad_kill_sess(&text, &len, nullptr), -3);
  EXPECT_EQ(empacota_fwpersonad_kill_sess(nullptr, &len, &k), -3);
  EXPECT_EQ(desempacota_fwpersonad_kill_sess(nullptr, 5, &k), -3);
  EXPECT_EQ(desempacota_fwpersonad_kill_sess("<data/>", 7, nullptr), -3);
  // Marks the record, to show that empty input does not even clear it.
  k.user_num = 9;
  EXPECT_EQ(desempacota_fwpersonad_kill_sess("", 0, &k), 0);
  EXPECT_EQ(k.user_num, 9u) << "empty input leaves the record";
  // Two of the three elements are sound and only user_num is missing. The record must not keep the
  // 1 and the 5 that come before the gap.
  const char* no_user = "<data><kill_sess><tipo_req>1</tipo_req><ip>5</ip></kill_sess></data>";
  EXPECT_EQ(desempacota_fwpersonad_kill_sess(no_user, static_cast<int>(std::strlen(no_user)), &k), -5);
  EXPECT_EQ(k.tipo_req, 0) << "no half record on failure";
  EXPECT_EQ(k.ip, 0u);
}

TEST(PersonadDoc, UsersRoundTripWithRawTexts) {
  // Zeroed in full, because the memcmp at the end also covers the bytes behind each text.
  fwpersonad_users u[2] = {};
  u[0].ip = addr("10.1.2.3");
  u[0].crypt = 1;
  std::memset(u[0].nome, 'n', sizeof(u[0].nome));  // raw from the daemon: no terminator
  std::memset(u[0].domain, 'd', sizeof(u[0].domain));
  std::memset(u[0].profile, 'p', sizeof(u[0].profile));
  u[0].log_time = -1;
  // The largest unsigned value, next to a log_time of -1, checks that each field keeps its own
  // signedness.
  u[0].user_num = 4294967295u;
  u[0].req_type = 3;
  u[1].prof = 1;
  std::strcpy(u[1].nome, "Jos\xe9");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_fwpersonad_users(&text, &len, u, 2), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  // The field has 64 bytes, and the packer writes at most 63 so that the text fits again with a
  // terminator.
  EXPECT_NE(doc.find("<nome>" + std::string(63, 'n') + "</nome>"), std::string::npos);
  fwpersonad_users* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_fwpersonad_users(doc.c_str(), doc_len(doc), &back, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::string(back[0].profile), std::string(63, 'p'));
  // Brings the originals to the form the reader returns. This must come after packing, or the
  // unterminated texts would never be tried.
  u[0].nome[63] = u[0].domain[63] = u[0].profile[63] = '\0';
  EXPECT_EQ(std::memcmp(back, u, sizeof(u)), 0);
  // The records come as one array with their texts inside, so a single free is enough.
  std::free(back);
}

TEST(PersonadDoc, UsersReaderCases) {
  // A complete user except for crypt and prof, which the reader may do without.
  const std::string item =
      "<user><ip>1</ip><nome>a</nome><domain>d</domain><profile>p</profile><log_time>5</log_time>"
      "<user_num>6</user_num><req_type>7</req_type></user>";
  // The codes tell the faults apart: -5 for a missing count, -6 for a user lacking a required
  // element, -8 for fewer users than counted. A count of 0 and empty input both succeed with no
  // array.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
  } cases[] = {
      {"crypt and prof optional", "<data><fwpersonad_users><n_reg>1</n_reg>" + item + "</fwpersonad_users></data>", 0,
       1},
      {"two said, one there", "<data><fwpersonad_users><n_reg>2</n_reg>" + item + "</fwpersonad_users></data>", -8, 0},
      {"no count", "<data><fwpersonad_users>" + item + "</fwpersonad_users></data>", -5, 0},
      {"item without a name",
       "<data><fwpersonad_users><n_reg>1</n_reg><user><ip>1</ip></user></fwpersonad_users></data>", -6, 0},
      {"count 0", "<data><fwpersonad_users><n_reg>0</n_reg></fwpersonad_users></data>", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    // A pointer that is neither null nor usable: in the cases without users the reader has to
    // replace it with null, which the free at the end of the loop also needs.
    fwpersonad_users* back = reinterpret_cast<fwpersonad_users*>(8);
    int n = -1;
    ASSERT_EQ(desempacota_fwpersonad_users(c.doc.c_str(), doc_len(c.doc), &back, &n), c.rc) << c.what;
    ASSERT_EQ(n, c.n) << c.what;
    if (n == 0) {
      EXPECT_EQ(back, nullptr) << c.what;
    }
    if (n == 1) {
      // The absent flags must read as 0. Neither is expected to be negative, so their sum checks
      // both.
      EXPECT_EQ(back[0].crypt + back[0].prof, 0) << c.what;
    }
    std::free(back);
  }
  char* text = reinterpret_cast<char*>(1);
  int len = 1;
  fwpersonad_users one{};
  // Packing no users succeeds and produces no text, and both outputs are reset.
  EXPECT_EQ(empacota_fwpersonad_users(&text, &len, &one, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
}

}  // namespace
