// The administrators file usuarios.tab: records in place, deletion and
// reuse, compaction, the whole-list exchange with its User_def records.
#include "store/auth/fwuser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "authsupport.h"
#include "runtime/crypto/md5.h"

namespace {

// Exercises the administrators table through its record calls (add, get, delete, compact) and
// through the exchange of the whole list as User_def records. Most checks make a change with a
// call and then parse the raw file, so deleted records, which the lookups hide, can be seen too.
// Changes reported to the ledger are compared as a list, and the test of failures stops the ledger
// to see what the calls return without it. The helpers build a zeroed record with a plain password
// in its hash field and compute the digest expected to replace it.
tipo_usuario admin(signed char level, const char* login, const char* nome, const char* pass) {
  tipo_usuario u{};
  u.nivel = level;
  // Copying at most size - 1 bytes into a zeroed record keeps the last byte as terminator.
  std::strncpy(u.login, login, sizeof u.login - 1);
  std::strncpy(u.nome, nome, sizeof u.nome - 1);
  // Copies up to the full field, without a terminator if the password fills it; a shorter one
  // stays padded with zeros.
  std::memcpy(u.hash, pass, strnlen(pass, sizeof u.hash));
  return u;
}

// Gives the 16 raw digest bytes, not hex. The length is passed explicitly because a digest may
// contain NUL bytes.
std::string md5_of(const std::string& s) {
  MD5_CTX c;
  vku8 d[16];
  MD5Init(&c);
  MD5Update(&c, s.data(), static_cast<vku32>(s.size()));
  MD5Final(d, &c);
  return std::string(reinterpret_cast<char*>(d), 16);
}

class AdminsTest : public AccountsTest {
 protected:
  // Parses the file's bytes directly, so records marked deleted are returned as well, in file
  // order.
  std::vector<tipo_usuario> stored() const {
    std::string bytes = root.read(FW_USERS_FILE);
    std::vector<tipo_usuario> out;
    fwuser_parse(bytes.data(), bytes.size(), &out);
    return out;
  }
  void add(signed char level, const char* login, const char* nome, const char* pass) {
    tipo_usuario u = admin(level, login, nome, pass);
    // The first argument 0 says the hash field holds a plain password, to be digested before
    // storing. A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(fw_add_user(0, &u, lock), 0) << login;
  }
};

TEST_F(AdminsTest, AddedPasswordsBecomeDigestsAndLoginsMatchIgnoringCase) {
  add(3, "root", "Super", "toor");
  // A password of all 16 bytes has no terminator in its field.
  add(1, "ops", "Operator", "0123456789abcdef");
  // Kept in a local variable rather than going through add(), to see what the call does to the
  // caller's record.
  tipo_usuario mine = admin(2, "audit", "Auditor", "pw");
  ASSERT_EQ(fw_add_user(0, &mine, lock), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mine.hash), 16), md5_of("pw")) << "the caller's record too";

  std::vector<tipo_usuario> recs = stored();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(recs[0].hash), 16), md5_of("toor"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(recs[1].hash), 16), md5_of("0123456789abcdef"));
  // The digest is the one md5sum computes.
  std::string sum, input = "toor", hex;
  // With no file argument md5sum reads the password from standard input.
  ASSERT_EQ(run_tool({"md5sum"}, &sum, &input), 0);
  for (vku8 b : recs[0].hash) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  // md5sum prints 32 hex digits and then a file name, so only the digits are compared.
  EXPECT_EQ(hex, sum.substr(0, 32));

  tipo_usuario* u = fw_get_user("ROOT");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->nome, "Super");
  EXPECT_EQ(fw_get_user("nobody"), nullptr);

  // The same login in other case replaces the record in place, digest as given.
  tipo_usuario again = admin(4, "Root", "Super 2", "");
  std::memcpy(again.hash, md5_of("new").data(), 16);
  // The first argument 1 stores the 16 bytes as they are; with 0 the digest would be digested
  // again.
  ASSERT_EQ(fw_add_user(1, &again, lock), 0);
  recs = stored();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_STREQ(recs[0].login, "Root");
  EXPECT_EQ(recs[0].nivel, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(recs[0].hash), 16), md5_of("new"));
  // Three additions and one replacement make four reports.
  EXPECT_EQ(changes(), std::vector<vku32>(4, CONFL_ADMIN));

  struct stat st;
  ASSERT_EQ(stat((root / FW_USERS_FILE).c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 1u);
}

TEST_F(AdminsTest, DeletedRecordsAreSkippedReusedAndCompacted) {
  add(3, "root", "Super", "a");
  add(1, "ops", "Operator", "b");
  add(2, "audit", "Auditor", "c");
  ASSERT_EQ(fw_del_user("OPS", lock), 0);
  EXPECT_EQ(fw_del_user("ops", lock), 1) << "already deleted";
  EXPECT_EQ(fw_del_user("ghost", lock), 1);
  std::vector<tipo_usuario> recs = stored();
  ASSERT_EQ(recs.size(), 3u);
  // Deletion leaves the record in its place with level -1: the login stays, the name is blanked
  // and the file still holds three records.
  EXPECT_EQ(recs[1].nivel, -1);
  EXPECT_STREQ(recs[1].login, "ops");
  EXPECT_STREQ(recs[1].nome, "");
  EXPECT_EQ(fw_get_user("ops"), nullptr);

  std::vector<std::string> seen;
  // The position is kept between calls. The null that ends the loop also rewinds it, which the
  // call after the loop relies on.
  for (tipo_usuario* u; (u = fw_get_next_user()) != nullptr;) seen.push_back(u->login);
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "audit"}));
  EXPECT_STREQ(fw_get_next_user()->login, "root") << "starts again after the end";

  // Adding the login again takes the deleted record's place.
  add(1, "ops", "Operator 2", "d");
  recs = stored();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_STREQ(recs[1].nome, "Operator 2");

  // The file now holds a deleted root, then ops and audit, so compaction must bring three records
  // down to two and keep their order.
  ASSERT_EQ(fw_del_user("root", lock), 0);
  // A leftover temporary file must neither stop the compaction nor remain after it.
  root.write(FW_USERS_TMP, "left by a crash");
  // Differs from the 0640 that a new file gets, so a kept mode can be told from a default one.
  ASSERT_EQ(chmod((root / FW_USERS_FILE).c_str(), 0600), 0);
  ASSERT_EQ(compact_user(), 0);
  recs = stored();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_STREQ(recs[0].login, "ops");
  EXPECT_STREQ(recs[1].login, "audit");
  EXPECT_NE(access((root / FW_USERS_TMP).c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat((root / FW_USERS_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "compaction keeps the file's mode";
  // With no deleted record left, compacting again must succeed and lose nothing.
  ASSERT_EQ(compact_user(), 0);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(AdminsTest, WholeListGoesOutLastFirstAndComesBackInOrder) {
  add(3, "root", "Super", "a");
  add(1, "ops", "Operator", "b");
  add(2, "gone", "Gone", "c");
  ASSERT_EQ(fw_del_user("gone", lock), 0);
  void* dados = nullptr;
  int len = 0;
  ASSERT_EQ(fw_recebe_users(&dados, &len), 0);
  // A User_def takes 84 bytes and the deleted record is not sent, so two records give 168.
  ASSERT_EQ(len, 2 * 84);
  User_def* d = static_cast<User_def*>(dados);
  EXPECT_STREQ(d[0].login, "ops");
  EXPECT_STREQ(d[1].login, "root");
  EXPECT_EQ(d[1].admin, 3);
  EXPECT_EQ(d[1].pass_flag, 2);
  EXPECT_EQ(std::string(d[1].pass, 16), md5_of("a"));
  // The result points into the caller's array and is not a copy. Unlike fw_get_user, this search
  // tells upper from lower case.
  EXPECT_EQ(fw_search_user("root", d, 2), &d[1]);
  EXPECT_EQ(fw_search_user("ROOT", d, 2), nullptr) << "exact case";
  EXPECT_EQ(fw_search_user("roo", d, 2), nullptr);

  // Over-long texts are cut to the stored fields.
  std::memset(d[0].name, 'N', sizeof d[0].name);
  std::memset(d[0].login, 'L', sizeof d[0].login);
  // Records are written in the order given. Since they went out last first, a full round trip
  // reverses the file: root, ops becomes ops, root.
  ASSERT_EQ(fw_grava_users(dados, len, lock), 0);
  std::vector<tipo_usuario> recs = stored();
  ASSERT_EQ(recs.size(), 2u);
  // The stored fields hold 14 letters of login and 39 of name, each with a terminator.
  EXPECT_EQ(std::string(recs[0].login), std::string(14, 'L'));
  EXPECT_EQ(std::string(recs[0].nome), std::string(39, 'N'));
  EXPECT_STREQ(recs[1].login, "root");
  std::string before = root.read(FW_USERS_FILE);
  std::vector<vku32> reported = changes();

  // 85 is not a multiple of 84, so the list is refused before the file is touched or a change
  // reported.
  EXPECT_EQ(fw_grava_users(dados, 85, lock), -1);
  EXPECT_EQ(root.read(FW_USERS_FILE), before);
  EXPECT_EQ(changes(), reported);
  free(dados);

  // An empty list removes the file, and reading a missing file then gives success with no data.
  ASSERT_EQ(fw_grava_users(nullptr, 0, lock), 0);
  EXPECT_NE(access((root / FW_USERS_FILE).c_str(), F_OK), 0);
  EXPECT_EQ(changes(), reported) << "removing the file reports nothing";
  ASSERT_EQ(fw_recebe_users(&dados, &len), 0);
  EXPECT_EQ(dados, nullptr);
  EXPECT_EQ(len, 0);
}

TEST_F(AdminsTest, DamagedFileKeepsItsWholeRecordsAndUnterminatedTexts) {
  tipo_usuario raw;
  // No text in this record has a terminator, so the reader has to cut each one to its field: 14
  // letters for the login, 39 for the name.
  std::memset(&raw, 'x', sizeof raw);
  raw.nivel = 1;
  std::string bytes(reinterpret_cast<char*>(&raw), sizeof raw);
  // Three bytes too few for a record follow the whole one.
  root.write(FW_USERS_FILE, bytes + "cut");
  tipo_usuario* u = fw_get_user("xxxxxxxxxxxxxx");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(strlen(u->login), 14u);
  EXPECT_EQ(strlen(u->nome), 39u);
  EXPECT_NE(fw_get_next_user(), nullptr);
  EXPECT_EQ(fw_get_next_user(), nullptr) << "the trailing piece is not a record";
  // A longer login is not cut to the field's length before comparing, so 16 letters do not match
  // the stored 14.
  EXPECT_EQ(fw_get_user("xxxxxxxxxxxxxxxx"), nullptr);
}

// Only a missing file is an empty list: a file that cannot be read, or one
// past the bound, is an error and no list.
TEST_F(AdminsTest, AnUnreadableFileIsNoEmptyList) {
  tipo_usuario one = admin(3, "root", "Super", "a");
  const std::string record(reinterpret_cast<const char*>(&one), sizeof one);
  // The bound counts records in the file, deleted ones included. One real record and 100000 zeroed
  // ones make 100001, which is refused; one and 99999 make exactly 100000, which is accepted. The
  // 0xff filler sets the level to -1, so those records count as deleted and only root is returned.
  struct Case {
    const char* what;
    std::function<void()> make;
    int rc;
  } cases[] = {
      {"missing", [] {}, 0},
      {"a directory in its place", [&] { std::filesystem::create_directories(root / FW_USERS_FILE); }, -3},
      {"past 100000 records", [&] { root.write(FW_USERS_FILE, record + std::string(100000 * sizeof one, '\0')); }, -3},
      {"exactly 100000 records", [&] { root.write(FW_USERS_FILE, record + std::string(99999 * sizeof one, '\xff')); },
       0},
  };
  for (const Case& c : cases) {
    // The directory case leaves a directory behind, so the path is cleared whatever it is.
    std::filesystem::remove_all(root / FW_USERS_FILE);
    c.make();
    // Values that no result can have, to show that both outputs are set on errors too.
    void* dados = reinterpret_cast<void*>(1);
    int len = -1;
    EXPECT_EQ(fw_recebe_users(&dados, &len), c.rc) << c.what;
    if (c.rc != 0 || std::string(c.what) == "missing") {
      EXPECT_EQ(dados, nullptr) << c.what;
      EXPECT_EQ(len, 0) << c.what;
    } else {
      ASSERT_EQ(len, static_cast<int>(sizeof(User_def))) << c.what;  // the deleted records left out
      EXPECT_STREQ(static_cast<User_def*>(dados)->login, "root");
    }
    std::free(dados);
  }
}

TEST_F(AdminsTest, FailuresToReport) {
  EXPECT_EQ(fw_del_user("root", lock), 1) << "no file";
  add(3, "root", "Super", "a");
  // From here on changes cannot be recorded.
  ledger.stop();
  tipo_usuario u = admin(1, "ops", "Operator", "b");
  // Result 2 means the record was written but the change not reported, so a caller must not take
  // it for an unsaved one.
  EXPECT_EQ(fw_add_user(0, &u, lock), 2);
  EXPECT_NE(fw_get_user("ops"), nullptr) << "saved even so";
  EXPECT_EQ(fw_del_user("ops", lock), 2);
  void* dados = nullptr;
  int len = 0;
  ASSERT_EQ(fw_recebe_users(&dados, &len), 0);
  // The whole-list call has its own code, -4, for the same trouble.
  EXPECT_EQ(fw_grava_users(dados, len, lock), -4);
  free(dados);
}

}  // namespace
