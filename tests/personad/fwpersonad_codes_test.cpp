// User codes, their saver and the cluster state identifiers, on a fresh
// sandbox root: the real user_codes.tab checked with gzip and xmllint, the
// fwpulsed stand-in's bucket map, and state-43 commits through the fwledgerd
// stand-in.
#include "personad/fwpersonad_codes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fwpulsed/fwpulsedstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_loadb.h"
#include "personad/fwpersonad_st_id.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

// Guards g_events, because the saver can report an event from its own thread while a test is
// polling the list.
std::mutex g_ev_lock;
std::vector<FwpEvento> g_events;

void record_event(const FwpEvento& ev) {
  std::lock_guard<std::mutex> g(g_ev_lock);
  g_events.push_back(ev);
}

// Gives a copy made under the lock, so a test can look through it while further events arrive.
std::vector<FwpEvento> events() {
  std::lock_guard<std::mutex> g(g_ev_lock);
  return g_events;
}

// The zeroed record and the size - 1 limits leave every text terminated, cutting one that is too
// long. Code 0 stands for a record that has no code yet.
clfwverify_user_code rec(const std::string& user, const std::string& auth, vku32 code = 0, vki32 first = 0,
                         const std::string& group = "") {
  clfwverify_user_code r{};
  std::strncpy(r.username, user.c_str(), sizeof r.username - 1);
  std::strncpy(r.authenticator, auth.c_str(), sizeof r.authenticator - 1);
  std::strncpy(r.group, group.c_str(), sizeof r.group - 1);
  r.first_logon = first;
  r.code = code;
  return r;
}

// The number is padded to eight upper-case hex digits, so 255 gives "**IP**_000000FF" and each i
// has a name of its own.
std::string pseudo_user(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "**IP**_%08X", i);
  return name;
}

// True once `pred` holds, false after `ms` milliseconds of real time.
bool within(int ms, const std::function<bool()>& pred) {
  // Measured on the steady clock, so moving the daemon's clock with vk_clock_advance neither
  // shortens nor lengthens the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a condition that came true during the final 20 ms
  // sleep.
  return pred();
}

// Base fixture. The code table, the state identifiers and the event handlers belong to the process
// and outlive a test, so they are put back around each one, while the sandbox root is a new member
// object every time.
class UserCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "/vekmar/config/firewall");
    std::filesystem::create_directories(root / "/vekmar/bin/firewall/run");
    prof_user_codes_reset();
    prof_st_id_reset();
    prof_user_codes_set_evento(record_event);
    prof_st_id_set_evento(record_event);
    // No cluster socket by default: -1 keeps these tests local, and the replicated fixture sets a
    // real one after this.
    prof_user_codes_set_cluster(-1, 0);
    std::lock_guard<std::mutex> g(g_ev_lock);
    // Cleared last, so an event recorded during the resets above is not counted against the test.
    g_events.clear();
  }
  void TearDown() override {
    // The saver is stopped first, while the root still exists and before the clock and the table
    // are reset under it. The result is ignored because a test may already have stopped it, which
    // gives -1 here.
    prof_user_codes_end();
    // Undoes the short period set by the many-threads test, which would otherwise carry over to
    // later tests.
    fwpersona_set_wake_thread_time(FWPERSONA_SAVE_PERIOD);
    vk_clock_reset();
    prof_user_codes_reset();
  }

  std::string file() const { return root / CLFWVERIFY_CODES_FILE; }
  bool file_exists() const { return std::filesystem::exists(file()); }

  // The file as its real readers see it: a whole gzip stream whose content
  // is a 4-byte length and a well-formed document.  Gives the records.
  std::vector<clfwverify_user_code> check_file() const {
    EXPECT_EQ(run_tool({"gzip", "-t", file()}), 0);
    std::string raw;
    EXPECT_EQ(run_tool({"gzip", "-dc", file()}, &raw), 0);
    EXPECT_GE(raw.size(), 4u);
    // The expectation above does not end the function, so this return keeps the 4-byte copy inside
    // the buffer.
    if (raw.size() < 4) return {};
    vki32 len = 0;
    std::memcpy(&len, raw.data(), 4);
    // The length counts the document only, without its own four bytes: a document of 100 bytes
    // makes a stream of 104.
    EXPECT_EQ(static_cast<size_t>(len), raw.size() - 4);
    const std::string doc = raw.substr(4);
    EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, nullptr, &doc), 0);
    clfwverify_user_code* recs = nullptr;
    int n = 0;
    EXPECT_EQ(clfwverify_load_codes(&recs, &n), 0);
    std::vector<clfwverify_user_code> out(recs, recs + n);
    // The loader hands over a malloc'd array, so it is freed here once the records are copied out.
    std::free(recs);
    return out;
  }

  // Puts a table on disk with the production writer. It has to run before prof_reler_user_codes,
  // which is what loads the file.
  void store_file(const std::vector<clfwverify_user_code>& recs) {
    ASSERT_EQ(clfwverify_save_codes(recs.data(), static_cast<int>(recs.size())), 0);
  }

  // Asks with code 0 on a throwaway record and passes on the 64-bit result, which has room for any
  // unsigned 32-bit code as well as for negative errors.
  vki64 code_of(const std::string& user, const std::string& auth, const std::string& group = "") {
    clfwverify_user_code r = rec(user, auth, 0, 0, group);
    return prof_get_code(&r);
  }

  TestRoot root;
};

// ---- The saver ----------------------------------------------------------------

TEST_F(UserCodes, SaverWritesPendingChangesOnceThePeriodHasPassedOnTheSystemClock) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  const vki64 c = code_of("alice", "radius", "staff");
  ASSERT_GT(c, 0);
  // Real time passes here but the daemon's clock is not advanced, so a saver that counted its own
  // sleeps instead of that clock could show itself by writing early.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(file_exists()) << "written before the period ended";

  vk_clock_advance(FWPERSONA_SAVE_PERIOD + 1);
  ASSERT_TRUE(within(5000, [&] { return file_exists(); }));
  auto recs = check_file();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_STREQ(recs[0].username, "alice");
  EXPECT_STREQ(recs[0].group, "staff");
  EXPECT_EQ(recs[0].code, static_cast<vku32>(c));
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fwpersona_usr_cod_pending(), 0);
}

TEST_F(UserCodes, SaverWritesAtOnceWhenAThousandChangesArePending) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  // Exactly the threshold number of new keys, with the clock left alone, so only the count can set
  // off the save. The limit is therefore inclusive.
  for (int i = 0; i < FWPERSONA_SAVE_AT_ONCE; ++i) ASSERT_GT(code_of("user" + std::to_string(i), "ldap"), 0);
  ASSERT_TRUE(within(5000, [&] { return file_exists(); })) << "no save without the clock moving";
  auto recs = check_file();
  EXPECT_EQ(recs.size(), static_cast<size_t>(FWPERSONA_SAVE_AT_ONCE));
}

TEST_F(UserCodes, StopWritesWhatIsPendingAndNothingWhenNothingIs) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  // A stop with nothing pending succeeds without creating a file, and the saver can be started
  // again afterwards.
  ASSERT_EQ(prof_user_codes_end(), 0);
  EXPECT_FALSE(file_exists());

  ASSERT_EQ(prof_reler_user_codes(), 0);
  const vki64 c = code_of("bob", "");
  ASSERT_EQ(prof_user_codes_end(), 0);
  auto recs = check_file();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].code, static_cast<vku32>(c));
  // The saver is already stopped, so a second stop has nothing to end and says so with -1.
  EXPECT_EQ(prof_user_codes_end(), -1);
}

TEST_F(UserCodes, AFailedSaveIsReportedOnceAndTriedAgainUntilItWorks) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  // A directory where the temporary file must go: the save cannot start.
  const std::string temp = root / CLFWVERIFY_CODES_TEMP;
  // The child entry keeps the directory from being empty, so a plain remove of the temporary path
  // fails as well.
  std::filesystem::create_directories(temp + "/x");
  ASSERT_GT(code_of("carol", "ad"), 0);
  for (int i = 0; i < 2; ++i) {
    vk_clock_advance(FWPERSONA_SAVE_PERIOD + 1);
    ASSERT_TRUE(within(5000, [] { return !events().empty(); }));
    // In the second round the wait above passes at once, since the first event is still in the
    // list. This sleep is what gives the second attempt time to fail and to add a second report,
    // if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].tipo, FWP_EV_SAVE_FAILED);
  EXPECT_EQ(evs[0].pri, FWP_PRI_ERROR);
  EXPECT_EQ(evs[0].msg2, "Possivel problema no disco rigido ou espaco insuficiente.");
  EXPECT_FALSE(file_exists());
  // The changes stay counted as pending after a failure, which is what makes the next period try
  // again.
  EXPECT_GT(fwpersona_usr_cod_pending(), 0);

  std::filesystem::remove_all(temp);
  vk_clock_advance(FWPERSONA_SAVE_PERIOD + 1);
  ASSERT_TRUE(within(5000, [&] { return file_exists(); }));
  EXPECT_EQ(check_file().size(), 1u);
}

TEST_F(UserCodes, AnUnreadableFileIsNeverOverwrittenAndCodesAreStillGiven) {
  // Starts with the two gzip signature bytes, but what follows is no valid stream. The blank after
  // \x8b also ends the escape: "da" are hex digits and would be read as part of it.
  root.write(CLFWVERIFY_CODES_FILE, "\x1f\x8b damaged beyond reading", 0640);
  const std::string before = root.read(CLFWVERIFY_CODES_FILE);
  EXPECT_EQ(prof_reler_user_codes(), -13);
  EXPECT_GT(code_of("dave", "radius"), 0);
  // The failed load leaves no saver to stop, so the code given above lives in memory only and the
  // file keeps its bytes.
  EXPECT_EQ(prof_user_codes_end(), -1);
  EXPECT_EQ(root.read(CLFWVERIFY_CODES_FILE), before);
}

// ---- Codes ----------------------------------------------------------------------

TEST_F(UserCodes, OneCodePerUserAndAuthenticatorWhateverTheGroup) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  const vki64 a1 = code_of("ann", "radius", "sales");
  const vki64 a2 = code_of("ann", "ldap");
  const vki64 card = code_of("ann", "");
  EXPECT_EQ(std::set<vki64>({a1, a2, card}).size(), 3u);
  // The group is not part of the key: the same code comes back, and the record keeps the group of
  // the first request, "sales", as checked below.
  EXPECT_EQ(code_of("ann", "radius", "other group"), a1);
  auto table = prof_user_codes_snapshot();
  ASSERT_EQ(table.size(), 3u);
  // Sorted bytewise by user, then authenticator: "" < "ldap" < "radius".
  EXPECT_STREQ(table[0].authenticator, "");
  EXPECT_STREQ(table[2].authenticator, "radius");
  EXPECT_STREQ(table[2].group, "sales");
}

TEST_F(UserCodes, AfterTheLargestCodeTheCounterWrapsAndSkipsEveryCodeInUse) {
  // The counter starts one above the largest stored code: 4294967293 + 1 = 4294967294. Codes 1 to
  // 3 are taken so that the wrap has something to step over.
  store_file({rec("top", "a", 4294967293u), rec("one", "a", 1), rec("two", "a", 2), rec("three", "a", 3)});
  ASSERT_EQ(prof_reler_user_codes(), 0);
  EXPECT_EQ(prof_user_codes_next(), 4294967294u);
  EXPECT_EQ(code_of("new", "a"), 4);  // not 0xFFFFFFFE, 0xFFFFFFFF, 0, nor 1 to 3 again
  EXPECT_EQ(code_of("next", "a"), 5);
}

TEST_F(UserCodes, AKeyStoredWithCodeZeroIsGivenACodeThatSticks) {
  store_file({rec("broken", "radius", 0), rec("fine", "radius", 7)});
  ASSERT_EQ(prof_reler_user_codes(), 0);
  const vki64 c = code_of("broken", "radius");
  // The largest stored code is 7, so the counter stands at 8. The code goes into the existing
  // record, which is why the table still has two records below.
  EXPECT_EQ(c, 8);
  EXPECT_EQ(code_of("broken", "radius"), c);
  EXPECT_EQ(prof_user_codes_snapshot().size(), 2u);
}

TEST_F(UserCodes, TheLoadedTableIsSortedWithOneRecordPerKey) {
  // Three records share the key amy/a with codes 0, 9 and 4. The one that survives has 9, neither
  // the 0 that comes first nor the 4 that comes last, and the counter follows it to 10.
  store_file({rec("zed", "a", 3), rec("amy", "a", 0), rec("amy", "a", 9), rec("amy", "a", 4)});
  ASSERT_EQ(prof_reler_user_codes(), 0);
  auto table = prof_user_codes_snapshot();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_STREQ(table[0].username, "amy");
  EXPECT_EQ(table[0].code, 9u);
  EXPECT_EQ(prof_user_codes_next(), 10u);
}

TEST_F(UserCodes, PruningAboveTheLimitDropsOnlyOldAddressPseudoUsers) {
  vk_clock_virtual_pauses(true);  // the clock stands still: the age limit is exact
  const vki32 now = static_cast<vki32>(vk_time());
  struct Group {
    const char* what;
    int n;
    vki32 first_logon;
    bool pseudo_auth;
    bool kept;
  };
  // A record is dropped only when the name and the authenticator are both pseudo and its age is
  // over the limit. First logon 0 counts as very old, and an age equal to the limit is still kept.
  // The first two groups, 6000 + 500, are the 6500 that go.
  const Group groups[] = {
      {"the daemon's own pseudo-users", 6000, 0, true, false},
      {"older than six hours", 500, now - PROF_CODES_PRUNE_AGE - 1, true, false},
      {"six hours to the second", 500, now - PROF_CODES_PRUNE_AGE, true, true},
      {"recent", 1000, now - 60, true, true},
      {"pseudo name, real authenticator", 1000, 0, false, true},
  };
  std::vector<clfwverify_user_code> recs;
  vku32 code = 1;
  // Runs on across the groups, so every name is unique and i is also the index in recs, which the
  // check at the end relies on.
  int i = 0;
  for (const Group& g : groups)
    for (int k = 0; k < g.n; ++k, ++i)
      recs.push_back(rec(pseudo_user(i), g.pseudo_auth ? "**IP**" : "radius", code++, g.first_logon));
  while (recs.size() < 12000) recs.push_back(rec("user" + std::to_string(i++), "ldap", code++));
  store_file(recs);
  ASSERT_EQ(prof_reler_user_codes(), 0);
  ASSERT_EQ(prof_user_codes_snapshot().size(), 12000u);

  // Loading 12000 records prunes nothing; adding one more key does. What remains is 12000 - 6500 +
  // 1 = 5501 records, the newcomer included.
  ASSERT_GT(code_of("newcomer", "ldap"), 0);
  auto table = prof_user_codes_snapshot();
  EXPECT_EQ(table.size(), 12000u - 6500u + 1u);
  std::map<std::string, vku32> after;
  for (const auto& r : table) after[std::string(r.username) + "/" + r.authenticator] = r.code;
  // Walks the groups in the order they were built, so recs[i] is the record first stored under
  // this name and a kept user must still have its code.
  i = 0;
  for (const Group& g : groups)
    for (int k = 0; k < g.n; ++k, ++i) {
      auto it = after.find(pseudo_user(i) + "/" + (g.pseudo_auth ? "**IP**" : "radius"));
      ASSERT_EQ(it != after.end(), g.kept) << g.what;
      if (g.kept) {
        EXPECT_EQ(it->second, recs[static_cast<size_t>(i)].code) << g.what;
      }
    }
}

// ---- Buckets ----------------------------------------------------------------------

class UserCodesInCluster : public UserCodes {
 protected:
  void SetUp() override {
    UserCodes::SetUp();
    ASSERT_EQ(pulse.start(root.path()), 0);
  }
  void TearDown() override {
    UserCodes::TearDown();
    pulse.stop();
  }
  void set_buckets(const std::function<bool(int)>& mine) {
    pulse.update([&](fwpulse_status& st) {
      // The map is cleared first, so each call replaces the member's buckets instead of adding to
      // them. Bucket b is bit b % 8 of byte b / 8: bucket 10 is bit 2 of byte 1.
      std::memset(st.hba, 0, sizeof st.hba);
      for (int b = 0; b < FWPULSE_N_BUCKETS; ++b)
        if (mine(b)) st.hba[b / 8] |= static_cast<vku8>(1u << (b % 8));
    });
  }
  FwpulsedStandIn pulse;
};

// A code is this member's when the bucket of the number after it is.
int bucket_of_code(vku32 code) { return fwpersonad_loadb_hash(code + 1, FWP_LOADB_SEED_USER_CODE); }

TEST_F(UserCodesInCluster, CodesComeOnlyFromThisMembersBuckets) {
  set_buckets([](int b) { return b % 2 == 0; });
  ASSERT_EQ(prof_reler_user_codes(), 0);
  for (int i = 0; i < 50; ++i) {
    vki64 c = code_of("u" + std::to_string(i), "a");
    ASSERT_GT(c, 0);
    EXPECT_EQ(bucket_of_code(static_cast<vku32>(c)) % 2, 0) << c;
  }
  EXPECT_GT(prof_get_new_st_id(), 0u);
}

TEST_F(UserCodesInCluster, ACodeAnotherMemberGaveIsNotGivenAgainAfterItsBucketMovesHere) {
  ASSERT_EQ(prof_reler_user_codes(), 0);  // empty table: the counter stands at 1
  // Code 2 is the other member's; it hands it out and replicates it.
  const int theirs = bucket_of_code(2);
  set_buckets([&](int b) { return b != theirs; });
  clfwverify_user_code peer = rec("peer-user", "radius", 2);
  // Applying the peer's record puts code 2 into the local table. That entry, not the bucket map,
  // is what keeps the code from being given again later.
  ASSERT_EQ(prof_aplica_st_user_code(&peer, sizeof peer), 2);
  // The other member leaves: every bucket is now this member's.
  set_buckets([](int) { return true; });
  std::set<vki64> given;
  for (int i = 0; i < 5; ++i) given.insert(code_of("local" + std::to_string(i), "radius"));
  EXPECT_EQ(given.count(2), 0u);
  // With every bucket here, the counter runs from 1 and steps over the held 2, so five new users
  // get 1, 3, 4, 5 and 6.
  EXPECT_EQ(given, (std::set<vki64>{1, 3, 4, 5, 6}));
}

TEST_F(UserCodesInCluster, NoBucketsMeansNoCodeAndNoStateIdentifier) {
  set_buckets([](int) { return false; });
  ASSERT_EQ(prof_reler_user_codes(), 0);
  EXPECT_EQ(code_of("nobody", "radius"), PROF_CODE_NONE_LEFT);
  // A refused request leaves no record behind, so a user without a code is not stored with code 0.
  // For state identifiers the same refusal shows as 0.
  EXPECT_TRUE(prof_user_codes_snapshot().empty());
  EXPECT_EQ(prof_get_new_st_id(), 0u);
}

// ---- State 43 -------------------------------------------------------------------

class UserCodesReplicated : public UserCodes {
 protected:
  void SetUp() override {
    UserCodes::SetUp();
    ASSERT_EQ(ledger.start(root.path()), 0);
    s_st = confl_open_st(CONFL_ST_NEW_USER_CODE, -1);
    ASSERT_GE(s_st, 0);
    prof_user_codes_set_cluster(s_st, 4242);
  }
  void TearDown() override {
    UserCodes::TearDown();
    // The table lets go of the socket before it is closed, so no later commit can go to a closed
    // or reused descriptor.
    prof_user_codes_set_cluster(-1, 0);
    confl_close_st_ex(s_st, -1);
    ledger.stop();
  }
  // The commits the stand-in has received, once `n` are there.
  std::vector<LedgerCommit> commits(size_t n) {
    // The result of the wait is dropped on purpose: after a timeout the caller gets what has
    // arrived and its own size check fails.
    within(3000, [&] { return ledger.commits().size() >= n; });
    return ledger.commits();
  }
  LedgerStandIn ledger;
  int s_st = -1;
};

TEST_F(UserCodesReplicated, ANewCodeIsCommittedAsTheRawRecordWithoutWaiting) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  clfwverify_user_code r = rec("erin", "radius", 0, 0, "ops");
  const vki64 c = prof_get_code(&r);
  ASSERT_GT(c, 0);
  // The code is also written into the caller's record, not just returned.
  EXPECT_EQ(r.code, static_cast<vku32>(c));
  EXPECT_EQ(code_of("erin", "radius"), c);  // known: nothing more committed
  auto got = commits(1);
  // The first commit is already in; the extra wait and the second reading are there to catch a
  // surplus commit from the repeated request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  got = ledger.commits();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.st, CONFL_ST_NEW_USER_CODE);
  EXPECT_EQ(got[0].head.st_id, 0u);
  EXPECT_EQ(got[0].pid, 4242);
  ASSERT_EQ(got[0].data.size(), sizeof(clfwverify_user_code));
  clfwverify_user_code sent;
  std::memcpy(&sent, got[0].data.data(), sizeof sent);
  EXPECT_STREQ(sent.username, "erin");
  EXPECT_STREQ(sent.group, "ops");
  EXPECT_EQ(sent.code, static_cast<vku32>(c));
}

TEST_F(UserCodesReplicated, AppliedStatesTakeTheTableToWhatTheMembersAgreeOn) {
  store_file({rec("held", "radius", 5), rec("zero", "radius", 0)});
  ASSERT_EQ(prof_reler_user_codes(), 0);  // the counter stands at 6
  clfwverify_user_code unterminated = rec("", "", 40);
  // Fills the three text fields to their last byte, leaving no terminator, as a raw payload from
  // the network could.
  std::memset(unterminated.username, 'u', sizeof unterminated.username);
  std::memset(unterminated.authenticator, 'a', sizeof unterminated.authenticator);
  std::memset(unterminated.group, 'g', sizeof unterminated.group);
  struct Case {
    const char* what;
    clfwverify_user_code payload;
    int len;
    vki64 result;
    bool commits;  // a code given here is sent to the others
  };
  // The cases run in order on one table. The record is 176 bytes long and any other length is
  // refused with -3. A replicated code does not move the counter: after 30 and 32 are applied,
  // "nocode" still gets 6, one above the stored 5.
  const Case cases[] = {
      {"too short", rec("short", "radius", 9), 175, -3, false},
      {"too long", rec("long", "radius", 9), 177, -3, false},
      {"new key with its code", rec("fresh", "radius", 30), 176, 30, false},
      {"held key keeps its code", rec("held", "radius", 31), 176, 5, false},
      {"key held with 0 takes the code", rec("zero", "radius", 32), 176, 32, false},
      {"code 0 for a new key is given one", rec("nocode", "radius", 0), 176, 6, true},
      {"code 0 for a held key gets the held one", rec("held", "radius", 0), 176, 5, false},
      {"texts cut inside their fields", unterminated, 176, 40, false},
  };
  size_t expected_commits = 0;
  for (const Case& c : cases) {
    // One byte longer than the stated length and filled with 0xEE, so the table would show it if
    // bytes past the record were taken in. The copy is limited to the smaller of buffer and
    // record, so it reads nothing beyond the payload.
    std::vector<vku8> buf(static_cast<size_t>(c.len) + 1, 0xEE);
    std::memcpy(buf.data(), &c.payload, std::min<size_t>(buf.size(), sizeof c.payload));
    EXPECT_EQ(prof_aplica_st_user_code(buf.data(), c.len), c.result) << c.what;
    if (c.commits) expected_commits++;
  }
  auto table = prof_user_codes_snapshot();
  std::map<std::string, vku32> by_key;
  for (const auto& r : table) {
    EXPECT_LT(strnlen(r.username, sizeof r.username), sizeof r.username);
    EXPECT_LT(strnlen(r.authenticator, sizeof r.authenticator), sizeof r.authenticator);
    EXPECT_LT(strnlen(r.group, sizeof r.group), sizeof r.group);
    by_key[std::string(r.username) + "/" + r.authenticator] = r.code;
  }
  EXPECT_EQ(by_key.count("short/radius") + by_key.count("long/radius"), 0u);
  EXPECT_EQ(by_key["nocode/radius"], 6u);
  // The last byte of each field is given up for the terminator: 63 of 64 characters of the user
  // and 36 of 37 of the authenticator remain.
  EXPECT_EQ(by_key[std::string(63, 'u') + "/" + std::string(36, 'a')], 40u);
  auto got = commits(expected_commits);
  // Only the code made here goes out. Records that arrived with a code, or whose key already had
  // one, are not sent on again.
  ASSERT_EQ(got.size(), expected_commits);
  clfwverify_user_code sent;
  std::memcpy(&sent, got[0].data.data(), sizeof sent);
  EXPECT_STREQ(sent.username, "nocode");
  EXPECT_EQ(sent.code, 6u);
}

// ---- Many threads ---------------------------------------------------------------

TEST_F(UserCodes, ThreadsAskingTogetherGetOneCodePerKeyWhileTheSaverWrites) {
  ASSERT_EQ(prof_reler_user_codes(), 0);
  // With a period of 1 and a clock that moves by 2 every 30 ms, a save falls due again and again
  // while the threads are still adding keys.
  fwpersona_set_wake_thread_time(1);
  constexpr int kThreads = 8, kKeys = 600;
  // Sized before the threads start and written by each thread only in its own map, so it needs no
  // lock. It is read after the joins.
  std::vector<std::map<int, vki64>> seen(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) {
      vk_clock_advance(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // 7 and 600 have no common factor, so k * 7 passes through all 600 keys once, and t * 13
        // shifts the start: thread 0 asks 0, 7, 14 and thread 1 asks 13, 20, 27.
        const int key = (k * 7 + t * 13) % kKeys;  // every thread asks every key, in its own order
        clfwverify_user_code r = rec("user" + std::to_string(key), key % 3 ? "radius" : "**IP**");
        seen[static_cast<size_t>(t)][key] = prof_get_code(&r);
        // Takes a state identifier and frees it at once, twelve times in each thread, so none may
        // be left in use at the end.
        if (k % 50 == 0) prof_remove_st_id(prof_get_new_st_id());
      }
    });
  for (auto& th : threads) th.join();
  done = true;
  clock.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
  std::set<vki64> codes;
  for (const auto& [key, code] : seen[0]) codes.insert(code);
  // Equal codes would fall together in the set, so 600 entries mean that no two keys share one.
  EXPECT_EQ(codes.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(codes.count(0), 0u);
  ASSERT_EQ(prof_user_codes_end(), 0);
  auto saved = check_file();
  auto table = prof_user_codes_snapshot();
  // Must hold before the comparison below, which reads as many bytes from the table as the file
  // has. That comparison covers whole records, including the bytes after each text.
  ASSERT_EQ(saved.size(), table.size());
  EXPECT_EQ(std::memcmp(saved.data(), table.data(), saved.size() * sizeof saved[0]), 0);
  EXPECT_TRUE(prof_st_id_snapshot().empty());
}

// ---- State identifiers ------------------------------------------------------------

TEST_F(UserCodes, StateIdentifiersSkipThoseInUseAndComeBackWhenFreed) {
  EXPECT_EQ(prof_get_new_st_id(), 1u);
  prof_acrescenta_st_id(2);  // a login replicated from another member
  prof_acrescenta_st_id(2);
  prof_acrescenta_st_id(900);
  // Identifier 2 is in use, so the counter goes from 1 to 3. The replicated 900 is marked as used
  // but does not pull the counter up.
  EXPECT_EQ(prof_get_new_st_id(), 3u);
  EXPECT_EQ(prof_st_id_snapshot(), (std::vector<vku32>{1, 2, 3, 900}));
  // One removal is enough although 2 was added twice: use is a mark, not a count. The freed 2 is
  // not handed out straight away either, since the counter goes on to 4.
  prof_remove_st_id(2);
  prof_remove_st_id(77);  // not used: nothing changes
  EXPECT_FALSE(prof_st_id_used(2));
  EXPECT_EQ(prof_st_id_snapshot(), (std::vector<vku32>{1, 3, 900}));
  EXPECT_EQ(prof_get_new_st_id(), 4u);
}

}  // namespace
