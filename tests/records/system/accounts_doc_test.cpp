// The administrator and local-user documents: whole-field Base64 logins,
// digests and hashes, required and optional elements, and `users.passwd`
// written to a file and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/accounts.h"
#include "sysdoc_support.h"

namespace {

// Runs the packers and readers of two record arrays against each other: records with awkward bytes
// are packed to XML text, read back, compared as memory and packed again to show that the text
// does not change. The pack helpers expect return code 0, so refused calls are made directly
// instead. A reader hands back one array, which the test releases with std::free. Hand-written
// documents then pin the return codes and what the outputs hold after a failure.
std::string pack_admins(const User_def* u, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_users(&text, &len, u, n), 0);
  return take_text(text, len);
}

std::string pack_pwds(const fw_pwd* p, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_fw_pwd(&text, &len, p, n), 0);
  return take_text(text, len);
}

User_def admin(char level, const char* login, char flag) {
  User_def u{};
  u.admin = level;
  std::snprintf(u.name, sizeof(u.name), "Admin %s", login);
  // Copies the letters without a terminator. "fifteen_letters" fills all 15 bytes of the field, so
  // a login has to be handled by its size and not as a C string.
  std::memcpy(u.login, login, std::strlen(login));
  // Gives the bytes 0xF0 to 0xFF, none of them ASCII, so the field survives only if it is carried
  // as binary.
  for (int i = 0; i < 16; i++) u.pass[i] = static_cast<char>(0xF0 + i);
  u.pass_flag = flag;
  return u;
}

TEST(AdminDoc, RoundTripChainsTheArray) {
  User_def u[3] = {admin(1, "root", 2), admin(-1, "operator", 2), admin(0, "fifteen_letters", 0)};
  u[0].next = &u[1];  // links are not part of the document
  std::string doc = pack_admins(u, 3);
  expect_sound_doc(doc);
  // Four letters then eleven zero bytes, as one Base64 text.
  EXPECT_NE(doc.find("<login>cm9vdAAAAAAAAAAAAAAA</login>"), std::string::npos) << doc;
  User_def* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_users(doc.c_str(), doc_len(doc), &back, &n), 0);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; i++) {
    // The comparison stops at next because the reader sets its own links, which differ from those
    // in u.
    EXPECT_EQ(std::memcmp(&back[i], &u[i], offsetof(User_def, next)), 0) << i;
    User_def* next = back[i].next;  // read by value: the member is not pointer-aligned
    EXPECT_EQ(next, i < 2 ? &back[i + 1] : nullptr) << i;
  }
  // Here the whole array is chained, while in u only the first link was set; equal text shows that
  // the packer ignores links.
  EXPECT_EQ(pack_admins(back, n), doc);
  std::free(back);
}

TEST(AdminDoc, RequiredAndOptionalElements) {
  const std::string name = "<name>A</name>";
  const std::string login = "<login>cm9vdAAAAAAAAAAAAAAA</login>";
  const std::string pass = "<pass>AAAAAAAAAAAAAAAAAAAAAA==</pass>";
  auto doc = [](const std::string& users) { return "<data>" + users + "</data>"; };
  auto user = [](const std::string& inner) { return "<USER>" + inner + "</USER>"; };
  // One bad user fails the whole read: "second without name" gives -6 and no array although its
  // first user is complete. A missing or unreadable number only becomes 0.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int n;
  } cases[] = {
      {"no admin nor pass_flag", doc(user(name + login + pass)), 0, 1},
      {"unreadable admin", doc(user("<admin>high</admin>" + name + login + pass + "<pass_flag>x</pass_flag>")), 0, 1},
      {"no USER", "<data/>", 0, 0},
      {"second without name", doc(user(name + login + pass) + user(login + pass)), -6, 0},
      {"without login", doc(user(name + pass)), -6, 0},
      {"without pass", doc(user(name + login)), -6, 0},
      {"not a document", "<data><USER>", -2, 0},
  };
  for (const Case& c : cases) {
    // Starting from a non-null pointer and -1 proves that the reader sets both outputs itself, on
    // failure as well.
    User_def* back = reinterpret_cast<User_def*>(1);
    int n = -1;
    ASSERT_EQ(desempacota_users(c.doc.c_str(), doc_len(c.doc), &back, &n), c.rc) << c.what;
    ASSERT_EQ(n, c.n) << c.what;
    if (c.n == 0) {
      EXPECT_EQ(back, nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(back[0].admin, 0) << c.what;
    EXPECT_EQ(back[0].pass_flag, 0) << c.what;
    EXPECT_EQ(std::memcmp(back[0].login, "root\0\0\0\0\0\0\0\0\0\0\0", 15), 0) << c.what;
    std::free(back);
  }
}

TEST(AdminDoc, BadCalls) {
  User_def u = admin(1, "a", 2);
  char* text = reinterpret_cast<char*>(1);
  int len = 9;
  // A refused call still resets the length, here from 9 to 0.
  EXPECT_EQ(empacota_users(&text, &len, &u, -1), -3);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_users(&text, &len, nullptr, 2), -3);
  EXPECT_EQ(empacota_users(nullptr, &len, &u, 1), -3);
  // A null array is accepted only with count 0, and then there is no text at all.
  EXPECT_EQ(empacota_users(&text, &len, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
  User_def* back = nullptr;
  int n = 0;
  EXPECT_EQ(desempacota_users("<data/>", 7, nullptr, &n), -3);
  EXPECT_EQ(desempacota_users("<data/>", 7, &back, nullptr), -3);
  // Null input of length 0 counts as an empty list, not as a bad call.
  EXPECT_EQ(desempacota_users(nullptr, 0, &back, &n), 0);
  EXPECT_EQ(back, nullptr);
}

fw_pwd local_user(const char* login, const char* group) {
  fw_pwd p{};
  std::snprintf(p.login, sizeof(p.login), "%s", login);
  std::snprintf(p.name, sizeof(p.name), "Full name of %s", login);
  std::snprintf(p.group, sizeof(p.group), "%s", group);
  // Four letters and 32 hex digits put the terminator at index 36, so the byte set at 40 lies
  // beyond the string.
  std::snprintf(p.pass, sizeof(p.pass), "s4Lt%032x", 0xabcdef12u);
  p.pass[40] = 'J';  // bytes after the terminator travel too
  return p;
}

TEST(LocalUserDoc, UsersPasswdFileReadsBack) {
  // The first login is plain; the second user has a Latin-1 byte and a group with markup
  // characters, which must be escaped to keep the XML well formed.
  fw_pwd p[2] = {local_user("maria", "sales"), local_user("jo\xe3o", "ops & <dev>")};
  std::string doc = pack_pwds(p, 2);
  expect_sound_doc(doc);
  TestRoot root;
  root.write("/vekmar/users.passwd", doc);
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / "/vekmar/users.passwd"}, &out), 0) << out;
  std::string text = root.read("/vekmar/users.passwd");
  fw_pwd* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_fw_pwd(text.c_str(), doc_len(text), &back, &n), 0);
  ASSERT_EQ(n, 2);
  // Compares every byte of both records, including those after the terminators, which are zero
  // except for the 'J' in pass.
  EXPECT_EQ(std::memcmp(back, p, sizeof(p)), 0);
  EXPECT_EQ(pack_pwds(back, n), doc);
  std::free(back);

  // All 48 bytes of the hash field are in the document.
  size_t at = doc.find("<pass>") + 6;
  std::string b64 = doc.substr(at, doc.find("</pass>") - at);
  // 48 bytes are 16 groups of three, so 64 characters without padding.
  EXPECT_EQ(b64.size(), 64u) << b64;
}

TEST(LocalUserDoc, EmptyBaseIsAnEmptyFileAndMissingFieldsFail) {
  EXPECT_EQ(pack_pwds(nullptr, 0), "");
  fw_pwd one = local_user("a", "g");
  EXPECT_EQ(pack_pwds(&one, 0), "");
  fw_pwd* back = reinterpret_cast<fw_pwd*>(1);
  int n = -1;
  EXPECT_EQ(desempacota_fw_pwd("", 0, &back, &n), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(n, 0);

  std::string good = pack_pwds(&one, 1);
  // Adding 6 steps over "</pwd>", so close is where a second user can be inserted.
  size_t open = good.find("<pwd>"), close = good.find("</pwd>") + 6;
  std::string item = good.substr(open, close - open);
  for (const char* field : {"login", "name", "group", "pass"}) {
    std::string cut = item;
    size_t a = cut.find(std::string("<") + field + ">");
    // The 3 counts "</" and ">": for login the closing tag is 5 + 3 = 8 characters long.
    size_t b = cut.find(std::string("</") + field + ">") + std::strlen(field) + 3;
    cut.erase(a, b - a);
    std::string doc = good;
    doc.insert(close, cut);  // the second user lacks the field
    back = reinterpret_cast<fw_pwd*>(1);
    n = -1;
    // The complete first user does not save the read: the array is dropped and the count is 0.
    EXPECT_EQ(desempacota_fw_pwd(doc.c_str(), doc_len(doc), &back, &n), -6) << field;
    EXPECT_EQ(back, nullptr) << field;
    EXPECT_EQ(n, 0) << field;
  }
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_fw_pwd(&text, &len, nullptr, 1), -3);
  EXPECT_EQ(empacota_fw_pwd(nullptr, &len, &one, 1), -3);
  EXPECT_EQ(desempacota_fw_pwd("<data/>", 7, nullptr, &n), -3);
}

}  // namespace
