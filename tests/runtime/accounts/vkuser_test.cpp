// The account helpers against recording stand-ins of the account tools.
#include "runtime/sys/vkuser.h"

#include <grp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "runtime/sys/vkclock.h"
#include "standin.h"

namespace {

using Words = std::vector<std::string>;

// Puts recording scripts in place of the account tools under a test root and checks the arguments,
// standard input and environment they receive and the codes the helpers return. The tests build on
// each other's subject: splitting a line into words, running a program, refusing bad logins, the
// account steps, and last the salts and hashes. Hashes are checked by computing them again from
// the salt they carry. A TestRoot has to exist before the StandIns that are installed in it. Group
// numbers are looked up at run time, so the expected arguments hold on any machine with that
// group.
std::string gid_of(const char* group) { return std::to_string(getgrnam(group)->gr_gid); }

// "$6$", 16 salt characters, "$" and `hash_len` characters of the crypt alphabet.
bool is_crypt_text(const std::string& s, size_t hash_len) {
  // The cast matters because isalnum is undefined for negative char values.
  auto alphabet = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/'; };
  // The 20 fixed characters are 3 for the prefix, 16 of salt and the closing "$" at index 19. A
  // bare salt text is tested with hash_len 0, a full hash with 86, which makes 106 characters.
  if (s.size() != 20 + hash_len || !s.starts_with("$6$") || s[19] != '$') return false;
  for (size_t i = 3; i < s.size(); ++i)
    if (i != 19 && !alphabet(s[i])) return false;
  return true;
}

TEST(VkUserSplit, WordsQuotesAndLimits) {
  struct Case {
    const char* line;
    int rc;
    Words words;
  };
  // A quote groups words only at the start of a word, and its closing quote ends that word, so
  // 'abc'def becomes two words. Tabs, backslashes, "$" and "*" are ordinary characters. An empty
  // pair of quotes counts as a word, whereas a line of nothing but spaces is an error.
  const Case cases[] = {
      {"/usr/bin/perl -pi -e 's/a b/c/' /etc/x", 0, {"/usr/bin/perl", "-pi", "-e", "s/a b/c/", "/etc/x"}},
      {"  a   b  ", 0, {"a", "b"}},
      {"a\tb", 0, {"a\tb"}},
      {"\"x 'y' z\" w", 0, {"x 'y' z", "w"}},
      {"'abc'def g", 0, {"abc", "def", "g"}},
      {"'unclosed word", 0, {"unclosed word"}},
      {"a\\ b $HOME *", 0, {"a\\", "b", "$HOME", "*"}},
      {"mid'quote x", 0, {"mid'quote", "x"}},
      {"''", 0, {""}},
      {"", VKUSER_EARG, {}},
      {"    ", VKUSER_EARG, {}},
  };
  for (const auto& c : cases) {
    Words got;
    EXPECT_EQ(vkuser_split_cmd_line(c.line, &got), c.rc) << c.line;
    EXPECT_EQ(got, c.words) << c.line;
  }
  // The limit is 63 words. The trailing space of line63 adds no word, so the extra "w" in line64
  // is exactly the 64th.
  std::string line63, line64;
  for (int i = 0; i < 63; ++i) line63 += "w ";
  line64 = line63 + "w";
  Words got;
  EXPECT_EQ(vkuser_split_cmd_line(line63.c_str(), &got), 0);
  EXPECT_EQ(got.size(), 63U);
  EXPECT_EQ(vkuser_split_cmd_line(line64.c_str(), &got), VKUSER_ETOOMANY);
  // The vector still held 63 words from the call before, so a failing split must clear it.
  EXPECT_TRUE(got.empty());
}

TEST(VkUserRun, StatusEnvironmentAndFailures) {
  TestRoot root;
  StandIn prog(root, "/bin/prog", 3);
  std::string path = root / "/bin/prog";

  std::string line64 = path;
  // The path is the first word, so 63 more make 64 and the line is refused before anything is
  // started.
  for (int i = 0; i < 63; ++i) line64 += " w";
  EXPECT_EQ(vkuser_runcmd(line64.c_str()), VKUSER_ETOOMANY);
  EXPECT_FALSE(prog.ran());

  std::string line = path + " 'a b' $X";
  EXPECT_EQ(vkuser_runcmd(line.c_str()), 3);
  // "$X" arrives as written, since no shell expands the line on its way to the program.
  EXPECT_EQ(prog.calls(), (std::vector<Words>{{"a b", "$X"}}));
  // Nothing of the caller's environment reaches the tools.
  EXPECT_EQ(prog.last_env().find("VEKMAR_ROOT"), std::string::npos);

  // A program that cannot be started gives 1 here, which a caller cannot tell from a program that
  // exits with 1.
  EXPECT_EQ(vkuser_runcmd((root / "/bin/missing").c_str()), 1);
  EXPECT_EQ(vkuser_runcmd("relative/prog"), 1);
  EXPECT_EQ(vkuser_runcmd(""), VKUSER_EARG);

  StandIn exit127(root, "/bin/e127", 127);
  // The script kills its own shell, so there is a signal and no exit status to report.
  StandIn killed(root, "/bin/killed", 0, "kill -KILL $$");
  const char* argv127[] = {nullptr, nullptr};
  std::string p127 = root / "/bin/e127", pkilled = root / "/bin/killed";
  // The array only points into p127 and pkilled, so both strings must outlive the calls.
  argv127[0] = p127.c_str();
  EXPECT_EQ(vkuser_runcmd_array(argv127), VKUSER_ERUN);
  argv127[0] = pkilled.c_str();
  EXPECT_EQ(vkuser_runcmd_array(argv127), VKUSER_ERUN);
  // Shows that the program did start, so the error stands for its death by signal and not for a
  // failed start.
  EXPECT_TRUE(killed.ran());
}

TEST(VkUserLogin, RefusedLoginsRunNothing) {
  TestRoot root;
  StandIn useradd(root, "/usr/sbin/useradd"), chpasswd(root, "/usr/sbin/chpasswd"), userdel(root, "/usr/sbin/userdel");
  // One character over the limit; the 32-character login further down is accepted.
  std::string long_login(33, 'a');
  // A leading "-" would read as an option to the tools, and a newline would split the line
  // chpasswd reads.
  const char* bad[] = {"", "a b", "a'b", "a\"b", "a$b", "wlp.adm", "-f", "1abc", "a@b", "a\nb", long_login.c_str()};
  for (const char* login : bad) {
    EXPECT_EQ(vkuser_valid_login(login), 0) << login;
    EXPECT_EQ(vkuseradd(login, "pw", "daemon", "", 0), VKUSER_EARG) << login;
    EXPECT_EQ(vkusermod(login, "pw"), VKUSER_EARG) << login;
    EXPECT_EQ(vkuserdel(login, 0), VKUSER_EARG) << login;
    EXPECT_EQ(vkuser_enable_ssh(login), VKUSER_EARG) << login;
    EXPECT_EQ(vkuser_disable_ssh(login), VKUSER_EARG) << login;
  }
  EXPECT_EQ(vkuseradd(nullptr, "pw", "daemon", "", 0), VKUSER_EARG);
  EXPECT_EQ(vkuseradd("wlp", nullptr, "daemon", "", 0), VKUSER_EARG);
  EXPECT_EQ(vkuseradd("wlp", "pw", "", "", 0), VKUSER_EARG);
  EXPECT_EQ(vkuseradd("wlp", "pw", "daemon", "/a b", 0), VKUSER_EARG);
  EXPECT_EQ(vkuseradd("wlp", "pw", "daemon", "/a'b", 0), VKUSER_EARG);
  // An unknown group has its own code, unlike the empty group name above, which is a bad argument.
  EXPECT_EQ(vkuseradd("wlp", "pw", "no_such_group_vk", "", 0), VKUSER_ENOGROUP);
  std::string long_home = "/" + std::string(250, 'h');
  EXPECT_EQ(vkuseradd("wlp", "pw", "daemon", long_home.c_str(), 0), VKUSER_ECMDLINE);
  // Covers every call above: each refusal comes before the first tool is run.
  EXPECT_FALSE(useradd.ran() || chpasswd.ran() || userdel.ran());
  EXPECT_EQ(vkuser_valid_login(std::string(32, 'a').c_str()), 1);
  EXPECT_EQ(vkuser_valid_login("_x9"), 1);
}

TEST(VkUserAdd, ToolsGetTheWordsAndTheHashOnStandardInput) {
  TestRoot root;
  StandIn useradd(root, "/usr/sbin/useradd"), chpasswd(root, "/usr/sbin/chpasswd");
  // The three calls vary the home argument and the flag: a path adds -d, null or empty adds none,
  // and -M appears only with VKUSER_NO_HOME.
  ASSERT_EQ(vkuseradd("wlp", "s3cret pw", "daemon", "/vekmar/bin/firewall", VKUSER_NO_HOME), 0);
  ASSERT_EQ(vkuseradd("xsg", "pw2", "daemon", nullptr, VKUSER_NO_HOME), 0);
  ASSERT_EQ(vkuseradd("bob", "pw3", "daemon", "", 0), 0);
  std::string gid = gid_of("daemon");
  EXPECT_EQ(useradd.calls(),
            (std::vector<Words>{
                {"-g", gid, "-M", "-d", "/vekmar/bin/firewall", "wlp"}, {"-g", gid, "-M", "xsg"}, {"-g", gid, "bob"}}));
  auto pw_calls = chpasswd.calls();
  ASSERT_EQ(pw_calls.size(), 3U);
  // With -e chpasswd takes an already encrypted password, so the clear text is not handed to it.
  for (const auto& c : pw_calls) EXPECT_EQ(c, Words{"-e"});

  std::string line = chpasswd.last_input();
  ASSERT_TRUE(line.starts_with("bob:") && line.ends_with("\n")) << line;
  // Drops the 4 characters of "bob:" and the final newline, 5 in all.
  std::string hash = line.substr(4, line.size() - 5);
  EXPECT_TRUE(is_crypt_text(hash, 86)) << hash;
  EXPECT_EQ(openssl_sha512_crypt(crypt_salt(hash), "pw3"), hash);
}

TEST(VkUserAdd, FailingStepsGiveTheirCodes) {
  TestRoot root;
  {
    StandIn useradd(root, "/usr/sbin/useradd", 9), chpasswd(root, "/usr/sbin/chpasswd");
    EXPECT_EQ(vkuseradd("wlp", "pw", "daemon", "", 0), VKUSER_EUSERADD);
    EXPECT_FALSE(chpasswd.ran());
  }
  StandIn useradd(root, "/usr/sbin/useradd"), chpasswd(root, "/usr/sbin/chpasswd", 1),
      userdel(root, "/usr/sbin/userdel", 6);
  // The same failing chpasswd gives a different code when adding than when changing a password.
  EXPECT_EQ(vkuseradd("wlp", "pw", "daemon", "", 0), VKUSER_EPASSWD);
  EXPECT_EQ(vkusermod("wlp", "pw"), VKUSER_EUSERMOD);
  EXPECT_FALSE(userdel.ran());  // the half-made account is left to the caller
  EXPECT_EQ(vkuserdel("wlp", VKUSER_FORCE), VKUSER_EUSERDEL);
  EXPECT_EQ(vkuserdel("wlp", 0), VKUSER_EUSERDEL);
  EXPECT_EQ(userdel.calls(), (std::vector<Words>{{"-f", "wlp"}, {"wlp"}}));
  EXPECT_EQ(vkusermod("wlp", ""), VKUSER_EARG);
}

TEST(VkUserAdd, MissingToolsFail) {
  TestRoot root;  // nothing installed under the root
  EXPECT_EQ(vkuseradd("wlp", "pw", "daemon", "", 0), VKUSER_EUSERADD);
  EXPECT_EQ(vkusermod("wlp", "pw"), VKUSER_EUSERMOD);
  EXPECT_EQ(vkuserdel("wlp", 0), VKUSER_EUSERDEL);
}

TEST(VkUserHash, SaltsComeFromTheKernelAndLeaveRandomAlone) {
  // Drawn within one second (the clock held), a thousand salts all differ and
  // between them use every character of the alphabet.
  vk_clock_advance(1000);
  std::set<std::string> salts;
  std::set<char> seen;
  for (int i = 0; i < 1000; ++i) {
    char salt[VKUSER_SALT_SIZE];
    ASSERT_EQ(vkuser_generate_salt(salt), 0);
    ASSERT_TRUE(is_crypt_text(salt, 0)) << salt;
    salts.insert(salt);
    // Takes the 16 salt characters at index 3 to 18, without the prefix and the closing "$".
    seen.insert(salt + 3, salt + 19);
  }
  vk_clock_reset();
  EXPECT_EQ(salts.size(), 1000u);
  // A thousand salts give 16000 characters, about 250 for each of the 64, so a missing one points
  // to a biased draw and not to chance.
  EXPECT_EQ(seen.size(), 64u);

  // The process's random() sequence goes on as if no salt had been drawn.
  ::srandom(42);
  std::vector<long> reference;
  for (int i = 0; i < 8; ++i) reference.push_back(::random());
  ::srandom(42);
  // Two values are drawn before the salt and the hash and six after. Had either used random(), the
  // later six would be shifted against the reference.
  std::vector<long> drawn = {::random(), ::random()};
  char salt[VKUSER_SALT_SIZE], hashed[VKUSER_HASH_SIZE];
  ASSERT_EQ(vkuser_generate_salt(salt), 0);
  ASSERT_EQ(vkuser_hash_password("pw", hashed), 0);
  while (drawn.size() < reference.size()) drawn.push_back(::random());
  EXPECT_EQ(drawn, reference);

  char hash[VKUSER_HASH_SIZE];
  // Non-ASCII bytes, spaces, colons and a text that starts like a hash must all be hashed as plain
  // passwords.
  const char* passwords[] = {"x", "pässwörd with spaces", "$6$looks:like:a:hash"};
  for (const char* pw : passwords) {
    ASSERT_EQ(vkuser_hash_password(pw, hash), 0);
    EXPECT_EQ(openssl_sha512_crypt(crypt_salt(hash), pw), hash) << pw;
  }
}

}  // namespace
