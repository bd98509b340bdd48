// The instant-messaging proxy's documents: round trips of every record kind,
// the readers' defaults and older names on hand-written documents, and the
// failures, each leaving nothing behind for LeakSanitizer.
#include "records/proxies/fwchatprox_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// Packs the messaging proxy's records to XML, reads them back and compares fields or bytes, then
// feeds the readers short handwritten documents for defaults, older names and errors. Rules and
// access entries are linked lists, users and services come back as arrays and a profile is filled
// in place, so their release differs. names_of turns a packed name list into text and shows NULL
// and an empty list alike. Reading reverses the rules but keeps the order of access entries, which
// decides how round trips are compared. The last test makes allocations fail.
std::string names_of(const char* list) {
  std::string out;
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) out += std::string(p) + ",";
  return out;
}

// ---- the profile part

std::string pack_prof(const fwchatprox_prof* p) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_msn_prof(&text, &len, p), 0);
  return take_doc(text, len);
}

// Fills a record that belongs to the caller, who releases its rules with libera_msn_prof.
int unpack_prof(const std::string& doc, fwchatprox_prof* p) {
  return desempacota_msn_prof(doc.c_str(), static_cast<int>(doc.size()), p);
}

TEST(MsnProfile, RoundTripDefaultsAndFailures) {
  // The array is on the stack, so in is not passed to libera_msn_prof; out, whose rules the reader
  // allocated, is.
  vki32 serials[] = {7, -1, 300};
  fwchatprox_prof in{CLFWCHATPROX_PROF_FLAGS_CONTROLLED | CLFWCHATPROX_PROF_FLAGS_LOGCHAT, 3, 3, serials};
  std::string doc = pack_prof(&in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<n_rules>3</n_rules><rule><serial>7</serial></rule><rule><serial>-1</serial>"));
  fwchatprox_prof out{};
  ASSERT_EQ(unpack_prof(doc, &out), 0);
  ASSERT_EQ(out.n_rules, 3);
  EXPECT_EQ(out.rules[2], 300);
  EXPECT_EQ(pack_prof(&out), doc);
  // The release clears rules, so out can be read into again below.
  libera_msn_prof(&out);
  EXPECT_EQ(out.rules, nullptr);

  // Missing flags read as blocked; empty input leaves the caller's record.
  ASSERT_EQ(unpack_prof("<data><msn_profile/></data>", &out), 0);
  EXPECT_EQ(out.flags, static_cast<vku32>(CLFWCHATPROX_PROF_FLAGS_BLOCKED));
  EXPECT_EQ(out.n_rules, 0);
  // Values that differ from the defaults, so a reader that wrote them on empty input would be
  // noticed.
  fwchatprox_prof kept{5, 6, 0, nullptr};
  EXPECT_EQ(desempacota_msn_prof(nullptr, 0, &kept), 0);
  // A length of 0 makes the input empty even though the text has a character.
  EXPECT_EQ(desempacota_msn_prof("x", 0, &kept), 0);
  EXPECT_EQ(kept.flags, 5u);
  EXPECT_EQ(desempacota_msn_prof("", 1, &kept), -2);  // a first NUL is parsed here
  EXPECT_EQ(desempacota_msn_prof("<data/>", 7, nullptr), -3);

  char* text = reinterpret_cast<char*>(1);
  int len = 1;
  // No record gives no document, and both outputs are overwritten from their starting value of 1.
  EXPECT_EQ(empacota_msn_prof(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);

  // The first document counts two rules and has one; the second has a rule without a serial.
  // Either way the caller must be left with neither an array nor a count.
  for (const char* bad : {"<data><msn_profile><n_rules>2</n_rules><rule><serial>1</serial></rule></msn_profile></data>",
                          "<data><msn_profile><n_rules>1</n_rules><rule><x>1</x></rule></msn_profile></data>"}) {
    fwchatprox_prof p{};
    EXPECT_NE(unpack_prof(bad, &p), 0) << bad;
    EXPECT_EQ(p.rules, nullptr);
    EXPECT_EQ(p.n_rules, 0);
  }
}

// ---- rules

fwchatprox_rule* rule(vku32 serial, vku8 accept) {
  auto* r = new_rec<fwchatprox_rule>();
  r->serial_number = serial;
  r->flags = 0x10;
  r->enabled = 1;
  r->src_ents = make_list({"lan", "dmz"});
  r->dst_ents = make_list({"internet"});
  r->file_ents = make_list({"exe"});
  r->services = make_list({"file transfer", "webcam"});
  std::memset(r->week, 0, sizeof(r->week));
  // Only the last hour of the last day is set, so a grid cut short or shifted on the way shows up.
  r->week[6][23] = 1;
  r->accept = accept;
  r->log = CLFWCHATPROX_COMPLETE;
  std::strcpy(r->quota_ent, "daily quota");
  return r;
}

std::string pack_rules(const fwchatprox_rule* first, vki32 last) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_msn_rule(&text, &len, first, last), 0);
  return take_doc(text, len);
}

struct Rules {
  fwchatprox_rule* list = nullptr;
  // A value that none of the documents holds, so a read that doesn't write last can be told from
  // one that does.
  vki32 last = -99;
  int rc;
  explicit Rules(const std::string& doc) {
    rc = desempacota_msn_rule(doc.c_str(), static_cast<int>(doc.size()), &list, &last);
  }
  // Runs after failed reads as well, where list is NULL.
  ~Rules() { libera_msn_rules(list); }
  // A copy would release the list twice.
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;
};

TEST(MsnRules, ReadBackReversedAndStableOverTwoRounds) {
  // The middle rule has accept 0 and the outer ones 1, so the document must hold both limits: 0
  // for the former and 1440 for the latter.
  fwchatprox_rule* a = rule(1, 1);
  a->next = rule(2, 0);
  a->next->next = rule(3, 1);
  std::string doc = pack_rules(a, 41);
  // The rules are gone before the text is read, so the checks on the result can't depend on them.
  libera_msn_rules(a);
  expect_valid_doc(doc);
  // Destinations twice, under the older name too; the limit follows accept.
  EXPECT_TRUE(has(doc,
                  "<dst_ent><name>internet</name></dst_ent><source_ent><name>internet</name></source_ent>"
                  "<n_dst_ents>1</n_dst_ents><n_source_ents>1</n_source_ents>"));
  EXPECT_TRUE(has(doc, "<serial_number>2</serial_number>"));
  EXPECT_TRUE(has(doc, "<daily_limit>0</daily_limit>"));
  EXPECT_TRUE(has(doc, "<daily_limit>1440</daily_limit>"));
  EXPECT_TRUE(has(doc, "<last_serial>41</last_serial>"));

  Rules once(doc);
  ASSERT_EQ(once.rc, 0);
  EXPECT_EQ(once.last, 41);
  ASSERT_NE(once.list, nullptr);
  // The last rule of the document comes first in the list: 1, 2, 3 is read back as 3, 2, 1.
  EXPECT_EQ(once.list->serial_number, 3u);
  EXPECT_EQ(once.list->next->next->serial_number, 1u);
  EXPECT_EQ(once.list->next->next->next, nullptr);
  // Rule 2 sits in the middle in either order.
  const fwchatprox_rule* r = once.list->next;
  EXPECT_EQ(names_of(r->src_ents), "lan,dmz,");
  EXPECT_EQ(names_of(r->dst_ents), "internet,");
  EXPECT_EQ(names_of(r->services), "file transfer,webcam,");
  EXPECT_EQ(r->week[6][23], 1);
  EXPECT_EQ(r->week[0][0], 0);
  EXPECT_EQ(r->log, CLFWCHATPROX_COMPLETE);
  EXPECT_STREQ(r->quota_ent, "daily quota");
  EXPECT_EQ(r->flags, 0x10u);

  // Packing what was read writes the rules reversed; reading that restores
  // the first order.
  std::string reversed = pack_rules(once.list, once.last);
  EXPECT_LT(reversed.find("<serial_number>3<"), reversed.find("<serial_number>1<"));
  Rules twice(reversed);
  ASSERT_EQ(twice.rc, 0);
  // Two reversals cancel out, so the whole text must match, name lists and limits included.
  EXPECT_EQ(pack_rules(twice.list, twice.last), doc);
}

TEST(MsnRules, ReaderDefaultsOlderNamesAndFailures) {
  // rules holds the rule elements and tail the count, so a case can leave the count out or make it
  // wrong.
  auto doc = [](const std::string& rules, const std::string& tail) {
    return "<data><msn_rules><last_serial>9</last_serial>" + rules + tail + "</msn_rules></data>";
  };
  // Gives the destinations under source_ent and n_source_ents only, and leaves out enabled, log,
  // the grid and the sources so that their defaults show.
  const std::string older =
      "<rule><serial_number>4</serial_number><source_ent><name>a</name></source_ent>"
      "<source_ent><name>" +
      std::string(50, 'b') + "</name></source_ent><n_source_ents>2</n_source_ents><accept>0</accept></rule>";
  {
    Rules u(doc(older, "<n_rules>1</n_rules>"));
    ASSERT_EQ(u.rc, 0);
    EXPECT_EQ(u.last, 9);
    const fwchatprox_rule* r = u.list;
    EXPECT_EQ(names_of(r->dst_ents), "a," + std::string(36, 'b') + ",");  // cut to 36
    // Without its element enabled reads as 2, while the accept that is present keeps its 0.
    EXPECT_EQ(r->enabled, 2);
    EXPECT_EQ(r->accept, 0);
    EXPECT_EQ(r->log, CLFWCHATPROX_NONE);
    // A rule without a grid in the document gets 1 for each hour.
    for (const auto& day : r->week)
      for (vku8 hour : day) ASSERT_EQ(hour, 1);
    // names_of gives the same text for NULL, so the pointer needs the check of its own below.
    EXPECT_EQ(names_of(r->src_ents), "");
    ASSERT_NE(r->src_ents, nullptr);  // the list exists, holding only its end
    // The document that was read had no limit; the writer derives it from accept, here 0.
    EXPECT_TRUE(has(pack_rules(r, 0), "<daily_limit>0</daily_limit>"));
  }
  {
    // Zero rules is a success with a NULL list, and last_serial is still read.
    Rules none(doc("", "<n_rules>0</n_rules>"));
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.list, nullptr);
    EXPECT_EQ(none.last, 9);
  }
  {
    Rules empty("");
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.last, -99);  // not written for empty input
  }
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {doc(older, ""), -5},                                                    // n_rules required
      {doc(older, "<n_rules>2</n_rules>"), -8},                                // a rule missing
      {doc("<rule><enabled>1</enabled></rule>", "<n_rules>1</n_rules>"), -6},  // serial_number
      {doc("<rule><serial_number>1</serial_number><n_services>2</n_services><service><name>x</name></service></rule>",
           "<n_rules>1</n_rules>"),
       -8},
      {doc(older + "<rule><serial_number>x</serial_number></rule>", "<n_rules>2</n_rules>"), -2},
  };
  // A failure gives no partial list. In the last case the first rule is good and the second has an
  // unreadable serial, so the reader has to drop the good one too.
  for (const Case& c : cases) {
    Rules u(c.doc);
    EXPECT_EQ(u.rc, c.rc) << c.doc;
    EXPECT_EQ(u.list, nullptr) << c.doc;
  }
  // An empty list still gives a document.
  EXPECT_TRUE(has(pack_rules(nullptr, 3), "<msn_rules><last_serial>3</last_serial><n_rules>0</n_rules></msn_rules>"));
}

// ---- users and services

TEST(MsnUsersAndServices, RoundTripCutsAndCounts) {
  fwchatprox_user users[2] = {};
  users[0].rule_serial = 12;
  std::strcpy(users[0].name, "someone@example.com");
  std::strcpy(users[0].auth_name, "some one");
  // Above the range of a signed 32-bit number, so the address has to be written and read as
  // unsigned.
  users[0].last_ip = 0xC0A80001u;
  users[0].time = -5;
  std::memset(users[1].name, 'n', sizeof(users[1].name));  // no terminator: written cut to 195
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_msn_user(&text, &len, users, 2), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  fwchatprox_user* u = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_msn_user(doc.c_str(), static_cast<int>(doc.size()), &u, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(u[0].last_ip, 0xC0A80001u);
  EXPECT_EQ(u[0].time, -5);
  EXPECT_EQ(std::strlen(u[1].name), 195u);
  // The second name was already cut in the first text, so writing it again gives the same bytes.
  ASSERT_EQ(empacota_msn_user(&text, &len, u, n), 0);
  EXPECT_EQ(take_doc(text, len), doc);
  // The users are one array and are released as a single block.
  rec_free(u);

  fwchatprox_service svc{};
  svc.icon = -3;
  // svc is zeroed, so the byte after the 63 characters is the terminator.
  std::memset(svc.name, 's', 63);
  std::strcpy(svc.string, "MSNFTP");
  std::strcpy(svc.description, "file transfer");
  ASSERT_EQ(empacota_msn_service(&text, &len, &svc, 1), 0);
  doc = take_doc(text, len);
  expect_valid_doc(doc);
  // Lengthens the name to 70 characters in the text itself, to see the reader cut it back to 63.
  doc.replace(doc.find(std::string(63, 's')), 63, std::string(70, 's'));
  fwchatprox_service* s = nullptr;
  ASSERT_EQ(desempacota_msn_service(doc.c_str(), static_cast<int>(doc.size()), &s, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(s[0].name), std::string(63, 's'));
  EXPECT_EQ(s[0].icon, -3);
  rec_free(s);

  // No array still gives a document; it counts what it holds.
  ASSERT_EQ(empacota_msn_user(&text, &len, nullptr, 5), 0);
  EXPECT_TRUE(has(take_doc(text, len), "<msn_users><n_users>0</n_users></msn_users>"));
  // A missing count reads as no users, but a negative one is an error. A user without a serial
  // fails with -6, while one with just serial and name is accepted. A service without a
  // description fails with -6.
  struct Case {
    const char* doc;
    int rc;
    int n;
  } cases[] = {
      {"<data><msn_users/></data>", 0, 0},
      {"<data><msn_users><n_users>-1</n_users></msn_users></data>", -2, 0},
      {"<data><msn_users><n_users>1</n_users><user><name>a</name></user></msn_users></data>", -6, 0},
      {"<data><msn_users><n_users>1</n_users><user><serial>1</serial><name>a</name></user></msn_users></data>", 0, 1},
      {"<data><msn_services><n_services>1</n_services><service><icon>1</icon><name>a</name><string>b</string>"
       "</service></msn_services></data>",
       -6, 0},
  };
  // One loop serves both readers; the text of the document picks the one to call.
  for (const Case& c : cases) {
    void* out = nullptr;
    // Preset, so the 0 expected after a failure must have been written by the reader.
    n = -1;
    int rc = std::strstr(c.doc, "msn_users") != nullptr
                 ? desempacota_msn_user(c.doc, static_cast<int>(std::strlen(c.doc)),
                                        reinterpret_cast<fwchatprox_user**>(&out), &n)
                 : desempacota_msn_service(c.doc, static_cast<int>(std::strlen(c.doc)),
                                           reinterpret_cast<fwchatprox_service**>(&out), &n);
    EXPECT_EQ(rc, c.rc) << c.doc;
    EXPECT_EQ(n, c.n) << c.doc;
    EXPECT_EQ(out != nullptr, c.n > 0) << c.doc;
    // Also called with NULL, after failures and for an empty result.
    rec_free(out);
  }
}

// ---- messages

TEST(MsnMessages, EveryPresentTextWrittenAndAllFifteenRead) {
  // A NULL entry stands for a text that isn't there and gets no element.
  char* in[MSN_MSG_ARRAY_LEN] = {};
  std::string texts[MSN_MSG_ARRAY_LEN];
  for (int i = 0; i < MSN_MSG_ARRAY_LEN; i++) {
    if (i == MSN_MSG_PEER_CANT_RECV_MSN) continue;  // the fourth text absent
    texts[i] = "text " + std::to_string(i);
    // in only borrows the characters, so texts must stay alive and unchanged until the packing
    // call is done.
    in[i] = texts[i].data();
  }
  std::string long_text(1000, 'L');
  // Replaces the entry made by the loop. With 1000 characters against a 900-byte buffer, 899 and a
  // NUL are what fits.
  in[MSN_MSG_MONITORED_BY_VEKMAR] = long_text.data();
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_msn_messages(&text, &len, in), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_FALSE(has(doc, "peer_msg_block"));
  // The gap at the fourth text shifts nothing: the later ones are still found under their own
  // element names.
  EXPECT_TRUE(has(doc, "<file_block>text 4</file_block>"));
  EXPECT_TRUE(has(doc, "<peer_overbytes>text 13</peer_overbytes>"));

  char** out = nullptr;
  ASSERT_EQ(desempacota_msn_messages(doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < MSN_MSG_ARRAY_LEN; i++) {
    ASSERT_NE(out[i], nullptr) << i;
    // Writing the last byte reaches the end of each buffer, so a shorter allocation would be
    // caught by a memory checker.
    out[i][MSN_MSG_TEXT_SIZE - 1] = '\0';  // every text is a whole 900-byte buffer
  }
  // A text absent from the document still gets a buffer, holding an empty string, and not a NULL
  // entry.
  EXPECT_STREQ(out[MSN_MSG_PEER_CANT_RECV_MSN], "");
  EXPECT_STREQ(out[MSN_MSG_EXTERNAL_MOTD], "text 11");
  EXPECT_EQ(std::strlen(out[MSN_MSG_MONITORED_BY_VEKMAR]), 899u);
  libera_msn_msgs(out);

  ASSERT_EQ(empacota_msn_messages(&text, &len, nullptr), 0);
  EXPECT_TRUE(has(take_doc(text, len), "<data><msn_messages/></data>"));
  // Starts non-null, so the NULL after empty input must have been written by the reader.
  out = reinterpret_cast<char**>(1);
  EXPECT_EQ(desempacota_msn_messages(nullptr, 0, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(desempacota_msn_messages("<data><msn_messages>", 20, &out), -2);
  EXPECT_EQ(out, nullptr);
}

// ---- settings, access list, antivirus

TEST(MsnSettings, ConfigAndAntivirusDefaultsAndOmittedServers) {
  char* text = nullptr;
  int len = 0;
  // No settings at all still give a document, and reading it back yields the defaults 1024, 2 and
  // 1.
  ASSERT_EQ(empacota_msn_config(&text, &len, nullptr), 0);
  std::string empty = take_doc(text, len);
  EXPECT_TRUE(has(empty, "<data><msn_config/></data>"));
  fwchatprox_config* conf = nullptr;
  ASSERT_EQ(desempacota_msn_config(empty.c_str(), static_cast<int>(empty.size()), &conf), 0);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->process_max_fds, 1024);
  EXPECT_EQ(conf->proxy_messages_interval, 2);
  EXPECT_EQ(conf->flags, 1);
  // Needs more than 32 bits, so a narrower conversion in the writer or the reader would lose it.
  conf->proxy_messages_interval = 1LL << 40;
  // An explicit 0 must survive and not be taken for a missing element, whose default is 1.
  conf->flags = 0;
  ASSERT_EQ(empacota_msn_config(&text, &len, conf), 0);
  std::string doc = take_doc(text, len);
  // Released before conf is reused for the second read.
  rec_free(conf);
  expect_valid_doc(doc);
  ASSERT_EQ(desempacota_msn_config(doc.c_str(), static_cast<int>(doc.size()), &conf), 0);
  EXPECT_EQ(conf->proxy_messages_interval, 1LL << 40);
  EXPECT_EQ(conf->flags, 0);
  rec_free(conf);

  // The second server is empty and gets no element. The third keeps its own element name, so it
  // comes back as server3 and doesn't move up.
  fwchatproxd_av_conf av{1, 0, "10.0.0.1", "", "10.0.0.3", "s3cret"};
  ASSERT_EQ(empacota_av_msn_config(&text, &len, &av), 0);
  doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_FALSE(has(doc, "server2"));
  EXPECT_TRUE(has(doc, "<server3>10.0.0.3</server3><password>s3cret</password>"));
  fwchatproxd_av_conf* back = nullptr;
  ASSERT_EQ(desempacota_av_msn_config(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_STREQ(back->server2, "");
  EXPECT_STREQ(back->server3, "10.0.0.3");
  EXPECT_EQ(back->enabled, 1);
  rec_free(back);
  ASSERT_EQ(empacota_av_msn_config(&text, &len, nullptr), 0);
  EXPECT_TRUE(has(take_doc(text, len), "<data><msn_av_config/></data>"));
  // back still holds the address released above, so the NULL checked next must come from the
  // reader. As with the profile, a length of 1 over a NUL is parsed and fails.
  EXPECT_EQ(desempacota_av_msn_config("", 1, &back), -2);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(desempacota_av_msn_config("<data/>", 7, nullptr), -3);
}

TEST(MsnAccess, DocumentOrderDefaultsAndFailures) {
  fwchatprox_access* a = new_rec<fwchatprox_access>();
  // 0 is the opposite of the reader's default, so a lost element would show up as 1 in the second
  // text.
  a->enabled = 0;
  a->passports = make_list({"one@example.com", "two@example.com"});
  std::strcpy(a->profile, "staff");
  a->next = new_rec<fwchatprox_access>();
  a->next->enabled = 1;
  std::strcpy(a->next->profile, "guests");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_msn_access(&text, &len, a), 0);
  std::string doc = take_doc(text, len);
  libera_msn_accesses(a);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<passport><name>two@example.com</name></passport><n_passport_ents>2</n_passport_ents>"
                  "<profile>staff</profile><enabled>0</enabled>"));
  fwchatprox_access* back = nullptr;
  ASSERT_EQ(desempacota_msn_access(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  ASSERT_NE(back, nullptr);
  // The first entry is first again, unlike with rules, so a single round trip already repeats the
  // bytes.
  EXPECT_STREQ(back->profile, "staff");
  EXPECT_EQ(names_of(back->passports), "one@example.com,two@example.com,");
  ASSERT_NE(back->next, nullptr);
  EXPECT_STREQ(back->next->profile, "guests");
  ASSERT_EQ(empacota_msn_access(&text, &len, back), 0);
  EXPECT_EQ(take_doc(text, len), doc);
  libera_msn_accesses(back);

  const std::string no_enabled =
      "<data><msn_access><access><profile>p</profile></access><n_accesses>1</n_accesses></msn_access></data>";
  ASSERT_EQ(desempacota_msn_access(no_enabled.c_str(), static_cast<int>(no_enabled.size()), &back), 0);
  // The default is 1 here, where a rule without the element reads as 2.
  EXPECT_EQ(back->enabled, 1);
  libera_msn_accesses(back);
  // An empty list needs a count that says so: 0 succeeds, a missing n_accesses is -5. A passport
  // count above the names present is -8.
  struct Case {
    const char* doc;
    int rc;
  } cases[] = {
      {"<data><msn_access><n_accesses>0</n_accesses></msn_access></data>", 0},
      {"<data><msn_access></msn_access></data>", -5},
      {"<data><msn_access><access><n_passport_ents>1</n_passport_ents></access><n_accesses>1</n_accesses>"
       "</msn_access></data>",
       -8},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so NULL is proved for the zero count as well as for the failures.
    back = reinterpret_cast<fwchatprox_access*>(1);
    EXPECT_EQ(desempacota_msn_access(c.doc, static_cast<int>(std::strlen(c.doc)), &back), c.rc) << c.doc;
    EXPECT_EQ(back, nullptr) << c.doc;
  }
  ASSERT_EQ(empacota_msn_access(&text, &len, nullptr), 0);
  EXPECT_TRUE(has(take_doc(text, len), "<msn_access><n_accesses>0</n_accesses></msn_access>"));
}

// Every allocation of every reader may fail: the result is -4 and the
// caller holds nothing.
TEST(MsnDocs, AllocationFailuresLeaveNothing) {
  fwchatprox_rule* r = rule(1, 1);
  // With a second rule a failure can also strike after the first one is complete.
  r->next = rule(2, 1);
  std::string rules = pack_rules(r, 1);
  libera_msn_rules(r);
  int failures = each_allocation_failing(
      [&] {
        fwchatprox_rule* list = nullptr;
        vki32 last = 0;
        int rc = desempacota_msn_rule(rules.c_str(), static_cast<int>(rules.size()), &list, &last);
        // A rule finished before the failure must be released by the reader, since the caller gets
        // no pointer to it.
        if (rc != 0) {
          EXPECT_EQ(list, nullptr);
        }
        // Releases the list of the run that succeeds; after a failure it gets NULL.
        libera_msn_rules(list);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // Only a lower bound, so the test doesn't depend on how many allocations a rule takes.
  EXPECT_GT(failures, 4);

  char* in[MSN_MSG_ARRAY_LEN] = {};
  std::string t = "hello";
  in[0] = t.data();
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_msn_messages(&text, &len, in), 0);
  std::string msgs = take_doc(text, len);
  failures = each_allocation_failing(
      [&] {
        char** out = nullptr;
        int rc = desempacota_msn_messages(msgs.c_str(), static_cast<int>(msgs.size()), &out);
        if (rc != 0) {
          EXPECT_EQ(out, nullptr);
        }
        libera_msn_msgs(out);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // One for the array of pointers and one for each text, although just one text is in the
  // document.
  EXPECT_EQ(failures, 1 + MSN_MSG_ARRAY_LEN);

  vki32 serials[] = {1, 2};
  fwchatprox_prof p{4, 0, 2, serials};
  std::string prof = pack_prof(&p);
  failures = each_allocation_failing(
      [&] {
        fwchatprox_prof out{};
        int rc = unpack_prof(prof, &out);
        // Called after failures too, so a failed read must leave out in a state that can be
        // released.
        libera_msn_prof(&out);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // The rules array is the single allocation that fails here; the record itself is the caller's.
  EXPECT_EQ(failures, 1);
}

}  // namespace
