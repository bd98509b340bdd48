// The client-security check on login: the rule matcher at a fixed local
// time, and the whole check over a real encrypted security block, with the
// reply's refusal fields and the event it hands back.
#include "personad/fwpersonad_acl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "personad/fwverifyd_sr.h"
#include "runtime/sys/vkclock.h"

namespace {

// Wednesday 16 December 2026, 10:30 UTC: weekday 3, hour 10.
constexpr int kWday = 3, kHour = 10;

// Both suites below alias this fixture, so weekday and hour lookups land on kWday and kHour
// whatever the host's zone and date. It changes process-wide state (TZ and the vk clock), which is
// why TearDown must undo both.
class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // The text is copied because the pointer from getenv may stop being valid once setenv replaces
    // TZ.
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm at{};
    // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. timegm reads
    // the fields as UTC and works out the weekday itself.
    at.tm_year = 2026 - 1900;
    at.tm_mon = 11;
    at.tm_mday = 16;
    at.tm_hour = kHour;
    at.tm_min = 30;
    // The clock seam takes a step, not an instant, so the target is turned into a distance from
    // vk_time(). Starting at half past leaves 30 minutes before the hour changes under a test.
    vk_clock_advance(static_cast<long>(timegm(&at) - vk_time()));
  }
  void TearDown() override {
    vk_clock_reset();
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed, not set to an empty text.
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library caches the zone; without this call later tests could still convert times as
    // UTC.
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// A rule that applies to every client at every hour until a field narrows it.
struct RuleSpec {
  bool accept = true;
  bool enabled = true;
  bool log = true;
  vku32 platform = 0;
  vku64 os_ver = 0;
  // Looked at only when platform is set: the table below has a rule with platform 0 and the text
  // "Server" that still applies to a Windows 10 client.
  const char* filter = "";
  // Pairs of id and state. Id 0 stands for every item the client reported, as the id 0 rows below
  // show.
  std::vector<security_rule_item> items = {};
  int off_hour = -1;  // the rule's own grid is off at this hour of kWday
};

// Builds the C arrays that the matcher reads. Each security_rule holds a bare pointer into
// `items`, so this object must outlive any call that uses `rules`, and a copy of it would still
// point at the original's items.
struct Rules {
  std::vector<std::vector<security_rule_item>> items;
  std::vector<security_rule> rules;
  explicit Rules(const std::vector<RuleSpec>& specs) {
    items.reserve(specs.size());
    for (const RuleSpec& s : specs) {
      items.push_back(s.items);
      security_rule r{};
      r.accept = s.accept;
      r.enabled = s.enabled;
      r.log = s.log;
      r.plat.platform = s.platform;
      r.plat.os_ver = s.os_ver;
      // The last byte is left out of the copy and is already zero from r{}, so a filter that is
      // too long is cut but still terminated.
      std::strncpy(r.plat_str_filter, s.filter, sizeof r.plat_str_filter - 1);
      r.n_itens = static_cast<vku16>(s.items.size());
      // The pointer targets the inner vector's heap storage, so that vector must not change after
      // this point. A rule without items gets a null pointer and a count of 0.
      r.itens = items.back().empty() ? nullptr : items.back().data();
      // A grid with every hour on is what makes the matcher turn to the profile's grid instead;
      // see the "all-on rule" rows below.
      std::memset(r.week, 1, sizeof r.week);
      // Clearing a single hour gives the rule hours of its own, and the profile's grid is then
      // ignored. The default of -1 leaves the grid all on.
      if (s.off_hour >= 0) r.week[kWday][s.off_hour] = 0;
      rules.push_back(r);
    }
  }
};

fwpersonad_sec_info client(std::vector<fwpersonad_sec_item> items, vku32 platform = VK_PLATFORM_WINDOWS,
                           vku64 os_ver = 0x40, const char* text = "Windows 10 Pro") {
  // Fields stay in host byte order here, as the matcher reads them after decoding; request() below
  // builds the network-order form. The items must fit info.itens, since the copy loop is bounded
  // only by the vector's size.
  fwpersonad_sec_info info{};
  info.n = static_cast<int>(items.size());
  for (size_t i = 0; i < items.size(); ++i) info.itens[i] = items[i];
  info.plat.platform = platform;
  info.plat.os_ver = os_ver;
  std::strncpy(info.plat_str_info, text, sizeof info.plat_str_info - 1);
  return info;
}

// The profile's grid with every hour on except `off` of kWday.
std::vector<vku8> grid_without(int off) {
  std::vector<vku8> g(ACL_WEEK_SIZE, 0xFF);
  // For hour 10 this is 3 * 24 + 10 = 82, which is bit 2 of byte 10, counted from the low end;
  // that byte goes from 0xFF to 0xFB.
  const int bit = kWday * 24 + off;
  g[bit / 8] &= static_cast<vku8>(~(1u << (bit % 8)));
  return g;
}

using FwpSecurityRules = FixedClock;

TEST_F(FwpSecurityRules, FirstRulePassingEveryTestDecides) {
  const fwpersonad_sec_info win = client({{7, 25}, {9, 2}});
  const std::vector<vku8> all_on(ACL_WEEK_SIZE, 0xFF);
  const std::vector<vku8> now_off = grid_without(kHour);
  struct Case {
    const char* what;
    std::vector<RuleSpec> rules;
    fwpersonad_sec_info info;
    const std::vector<vku8>* week;
    // Position of the deciding rule counted from 0, with skipped rules counted too, or -1 when no
    // rule applies. It does not tell accept from refuse: the first row gives 1 for a refusing
    // rule.
    int want;
  } cases[] = {
      {"a disabled rule is skipped", {{.enabled = false}, {.accept = false}}, win, nullptr, 1},
      {"no rule applies", {{.platform = VK_PLATFORM_LINUX}}, win, nullptr, -1},
      {"the rule's own grid is off now", {{.off_hour = kHour}, {}}, win, nullptr, 1},
      {"the rule's grid is off at another hour only", {{.off_hour = kHour + 1}, {}}, win, nullptr, 0},
      {"an all-on rule follows the profile's grid, off now", {{}, {.accept = false, .off_hour = 3}}, win, &now_off, 1},
      {"an all-on rule follows the profile's grid, on now", {{}, {.accept = false}}, win, &all_on, 0},
      {"a rule of its own hours ignores the profile's grid", {{.off_hour = 3}}, win, &now_off, 0},
      {"platform matches", {{.platform = VK_PLATFORM_WINDOWS}}, win, nullptr, 0},
      {"version differs", {{.os_ver = 0x80}}, win, nullptr, -1},
      {"version matches", {{.os_ver = 0x40}}, win, nullptr, 0},
      {"text found", {{.platform = VK_PLATFORM_WINDOWS, .filter = "10 Pro"}}, win, nullptr, 0},
      {"text missing", {{.platform = VK_PLATFORM_WINDOWS, .filter = "Server"}}, win, nullptr, -1},
      {"text ignored for any platform", {{.filter = "Server"}}, win, nullptr, 0},
      {"unreported item counts as 20: 21 needed", {{.items = {{8, 21}}}}, win, nullptr, -1},
      {"unreported item counts as 20: 20 needed", {{.items = {{8, 20}}}}, win, nullptr, 0},
      {"accept needs at least the state", {{.items = {{7, 25}, {9, 2}}}}, win, nullptr, 0},
      {"accept fails below the state", {{.items = {{7, 26}}}}, win, nullptr, -1},
      {"refuse needs at most the state", {{.accept = false, .items = {{9, 2}}}}, win, nullptr, 0},
      {"refuse fails above the state", {{.accept = false, .items = {{9, 1}}}}, win, nullptr, -1},
      {"refuse id 0 state 3: every state 3 or less",
       {{.accept = false, .items = {{0, 3}}}},
       client({{1, 3}, {2, 0}}),
       nullptr,
       0},
      {"refuse id 0 state 3: one state 4",
       {{.accept = false, .items = {{0, 3}}}},
       client({{1, 3}, {2, 4}}),
       nullptr,
       -1},
      {"accept id 0: every state at least", {{.items = {{0, 2}}}}, win, nullptr, 0},
      {"accept id 0: one state below", {{.items = {{0, 3}}}}, win, nullptr, -1},
      {"unsigned comparison", {{.items = {{7, 0x80000000u}}}}, client({{7, 0xFFFFFFFFu}}), nullptr, 0},
  };
  // Take the row with the profile's grid off now: rule 0 is all on, so it follows now_off, where
  // bit 82 is clear, and is passed over. Rule 1 is off at hour 3, so it has its own hours, is on
  // at 10 and decides: 1.
  for (const Case& c : cases) {
    Rules r(c.rules);
    const vku8* week = c.week == nullptr ? nullptr : c.week->data();
    EXPECT_EQ(cli_security_apply_rules(r.rules.data(), static_cast<int>(r.rules.size()), &c.info, week), c.want)
        << c.what;
  }
  // The vector type is spelled out so that the inner braces mean one default RuleSpec. Each call
  // below then has a single bad argument: no rules, a count of 0, or no client information.
  Rules one(std::vector<RuleSpec>{{}});
  EXPECT_EQ(cli_security_apply_rules(nullptr, 1, &win, nullptr), -2);
  EXPECT_EQ(cli_security_apply_rules(one.rules.data(), 0, &win, nullptr), -2);
  EXPECT_EQ(cli_security_apply_rules(one.rules.data(), 1, nullptr, nullptr), -2);
}

TEST_F(FwpSecurityRules, RuleGridFollowsTheClock) {
  // Off at 10h: it applies an hour later.
  Rules r(std::vector<RuleSpec>{{.off_hour = kHour}});
  const fwpersonad_sec_info win = client({});
  EXPECT_EQ(cli_security_apply_rules(r.rules.data(), 1, &win, nullptr), -1);
  // Moves 10:30 to 11:30. The same rule array now matches, so the hour is read on each call and
  // not kept from the first.
  vk_clock_advance(3600);
  EXPECT_EQ(cli_security_apply_rules(r.rules.data(), 1, &win, nullptr), 0);
}

// ---- The whole check ----------------------------------------------------------------

const vku8 kChave[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A queued version-2 request whose security block says `n_wire` items (the
// 16-bit count as sent) and carries `items`, encrypted as the client does.
fwpersonad_req_sess request(vku8 version, vku16 n_wire, const std::vector<fwpersonad_sec_item>& items) {
  fwpersonad_req_sess rq{};
  rq.version = version;
  // Marks that a security block came with the request; a version-1 client sends none.
  rq.sec = version >= 2;
  rq.src_addr.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &rq.src_addr.sin_addr);
  fwpersonad_user_sec& s = rq.sec_info;
  // The count is independent of `items`, so a test can claim 65535 while sending 50. It is written
  // as two raw bytes in network order.
  const vku16 n = htons(n_wire);
  std::memcpy(&s.n_itens, &n, 2);
  for (size_t i = 0; i < items.size() && i < FWPERSONAD_MAX_SEC_ITENS; ++i)
    s.itens[i] = {htonl(items[i].id), htonl(items[i].state)};
  std::strcpy(s.plat_str_info, "Windows 10 Pro");
  s.plat.platform = htonl(VK_PLATFORM_WINDOWS);
  BLOWFISH_KEY key;
  blowfish_set_key(&key, kChave, 16);
  const vku8 iv[8] = {};
  // Encrypts the whole record in place, unused items included, so each field must be filled in
  // before this line and none can be read back after it.
  blowfish_cbc_encrypt(&key, &s, sizeof s, iv);
  return rq;
}

// A profile whose security part points into its own `rules` member, so it must stay alive and in
// place while a check uses `prof`.
struct Profile {
  Rules rules;
  acl_def prof{};
  Profile(vku32 flags, const std::vector<RuleSpec>& specs) : rules(specs) {
    std::strcpy(prof.nome, "estagiarios");
    prof.security.flags = flags;
    prof.security.n_rules = static_cast<vku16>(rules.rules.size());
    prof.security.rules = rules.rules.empty() ? nullptr : rules.rules.data();
    // Every hour is on in the profile's grid, so time of day decides nothing in the tests of the
    // whole check.
    std::memset(prof.week, 0xFF, sizeof prof.week);
  }
};

using FwpSecurityCheck = FixedClock;

TEST_F(FwpSecurityCheck, VerdictReplyAndEvent) {
  const vku32 ON = SECURITY_PROF_ON, V1 = SECURITY_PROF_ALLOW_V1, DEF = SECURITY_PROF_DEFAULT_OK;
  const std::string origin = "Perfil estagiarios - (Origem: 10.1.2.3)";
  const std::vector<fwpersonad_sec_item> av = {{7, 25}};
  struct Case {
    const char* what;
    vku32 flags;
    std::vector<RuleSpec> rules;
    vku8 version;
    // 0 admits the client, -1 refuses an old version, -3 refuses by a rule or by the default
    // action.
    int want;
    // With the default refusing, this is 0 when the profile has no rules and 1 when it has rules
    // but none applied.
    vku16 reason;
    // 0 means that no event may be raised. A profile without rules gives 136 or 138; once rules
    // exist the number is 347 and the priority tells the outcomes apart.
    vku16 ev;
    vku8 pri;
    const char* msg1;
    std::string msg2;
  } cases[] = {
      {"checks off", 0, {{.accept = false}}, 2, 0, 0, 0, 0, "", ""},
      {"no rules, default refuses",
       ON,
       {},
       2,
       -3,
       0,
       136,
       6,
       "Seguranca do cliente rejeitada pela acao padrao",
       origin},
      {"no rules, default accepts",
       ON | DEF,
       {},
       2,
       0,
       0,
       138,
       6,
       "Seguranca do cliente aceita pela acao padrao",
       origin},
      {"old client refused", ON, {{}}, 1, -1, 0, 0, 0, "", ""},
      {"old client admitted", ON | V1, {{.accept = false}}, 1, 0, 0, 0, 0, "", ""},
      {"no rule applies, default refuses",
       ON,
       {{.items = {{7, 30}}}},
       2,
       -3,
       1,
       347,
       4,
       "Seguranca do cliente rejeitada pela acao padrao",
       origin},
      {"no rule applies, default accepts",
       ON | DEF,
       {{.items = {{7, 30}}}},
       2,
       0,
       0,
       347,
       6,
       "Seguranca do cliente aceita pela acao padrao",
       origin},
      {"accepted by a logging rule",
       ON,
       {{.items = {{7, 25}}}},
       2,
       0,
       0,
       347,
       6,
       "Seguranca do cliente aceita por regra",
       "N: 1 - " + origin},
      {"refused by a silent rule", ON | DEF, {{.accept = false, .log = false}}, 2, -3, 2, 0, 0, "", ""},
      {"second rule refuses after a disabled one",
       ON | DEF,
       {{.enabled = false}, {.accept = false, .items = {{7, 99}, {0, 40}}}},
       2,
       -3,
       2,
       347,
       4,
       "Seguranca do cliente rejeitada por regra",
       "N: 2 - " + origin},
  };
  // In the last row rule 0 is disabled and rule 1 refuses, as 25 is at most 99 and at most 40. The
  // event says "N: 2", counted from 1, while the reply carries rule number 1, counted from 0.
  for (const Case& c : cases) {
    Profile p(c.flags, c.rules);
    fwpersonad_req_sess rq = request(c.version, 1, av);
    BLOWFISH_KEY key;
    blowfish_set_key(&key, kChave, 16);
    fwpersonad_resp_v2 resp{};
    FwpEvento ev;
    // Starts with an event already raised, so the rows expecting none prove that the check clears
    // what it was handed.
    ev.set(1, 1, "stale", "stale");
    EXPECT_EQ(valida_acl_version(&rq, &p.prof, &key, &resp, &ev), c.want) << c.what;
    EXPECT_EQ(ntohs(resp.reason), c.reason) << c.what;
    EXPECT_EQ(ev.raised, c.ev != 0) << c.what;
    EXPECT_EQ(ev.tipo, c.ev) << c.what;
    EXPECT_EQ(ev.pri, c.pri) << c.what;
    EXPECT_EQ(ev.msg1, c.msg1) << c.what;
    EXPECT_EQ(ev.msg2, c.msg2) << c.what;
    // The last rule is the refusing one in each such row, hence size - 1. The silent rule takes
    // this path too: its log switch drops the event but not the reply fields.
    if (c.reason == FWP_REASON_RULE) {
      const security_rule& r = p.rules.rules.back();
      EXPECT_EQ(ntohs(resp.rule_number), p.rules.rules.size() - 1) << c.what;
      ASSERT_EQ(ntohl(resp.n_itens), r.n_itens) << c.what;
      for (int i = 0; i < r.n_itens; ++i) {
        EXPECT_EQ(ntohl(resp.itens[i].id), r.itens[i].id) << c.what;
        EXPECT_EQ(ntohl(resp.itens[i].state), r.itens[i].state) << c.what;
      }
    }
  }
}

TEST_F(FwpSecurityCheck, UnreadableInformationAndOversizedCounts) {
  BLOWFISH_KEY key;
  blowfish_set_key(&key, kChave, 16);
  fwpersonad_resp_v2 resp{};
  FwpEvento ev;

  // A version-2 request that carries no security block cannot be read.
  Profile p(SECURITY_PROF_ON, {{}});
  fwpersonad_req_sess bare = request(2, 0, {});
  // request() sets the flag for version 2, so it is cleared by hand to get the contradictory
  // request.
  bare.sec = 0;
  EXPECT_EQ(valida_acl_version(&bare, &p.prof, &key, &resp, &ev), -2);

  // The largest count the client can send reads the record's 50 items and
  // no more: an id-0 refusing rule sees exactly those.
  std::vector<fwpersonad_sec_item> fifty(FWPERSONAD_MAX_SEC_ITENS, {5, 1});
  // Accepting by default means that -3 can come only from the rule, which needs every state read
  // to be 1 or less.
  Profile refuse_low(SECURITY_PROF_ON | SECURITY_PROF_DEFAULT_OK, {{.accept = false, .items = {{0, 1}}}});
  fwpersonad_req_sess huge = request(2, 65535, fifty);
  EXPECT_EQ(valida_acl_version(&huge, &refuse_low.prof, &key, &resp, &ev), -3);
  fwpersonad_sec_info info;
  // A new request is built because the earlier one went through a non-const pointer to a call that
  // has to decrypt its block.
  fwpersonad_req_sess again = request(2, 65535, fifty);
  ASSERT_EQ(popula_security_info(&again, &info, &key), 0);
  EXPECT_EQ(info.n, FWPERSONAD_MAX_SEC_ITENS);
  EXPECT_STREQ(info.plat_str_info, "Windows 10 Pro");

  // A refusing rule of 60 items fills the reply's 50 and says 50.
  std::vector<security_rule_item> sixty(60, {0, 9});
  // Item id 0 with state 9 matches the single reported state 1, so all 60 items pass and the rule
  // refuses.
  Profile many(SECURITY_PROF_ON, {{.accept = false, .items = sixty}});
  fwpersonad_req_sess rq = request(2, 1, {{7, 1}});
  // Clears what the earlier refusal left, so the 50 items checked below come from this call.
  resp = {};
  EXPECT_EQ(valida_acl_version(&rq, &many.prof, &key, &resp, &ev), -3);
  EXPECT_EQ(ntohl(resp.n_itens), 50u);
  EXPECT_EQ(ntohl(resp.itens[49].state), 9u);
}

}  // namespace
