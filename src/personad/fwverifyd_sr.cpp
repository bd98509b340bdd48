/*
 * Walks the rules in order and returns the first whose enable flag, hour, platform and items all
 * fit the client's report. The local time is read once per call, so one moment judges every rule.
 * The accept flag travels down to each state comparison because it reverses the direction.
 */
#include "personad/fwverifyd_sr.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "runtime/sys/vkclock.h"

namespace {

// A single hour switched off makes the rule keep its own grid.
bool rule_follows_profile(const security_rule& r) {
  for (const auto& day : r.week)
    for (vku8 h : day)
      if (h == 0) return false;
  return true;
}

bool hour_on(const security_rule& r, const vku8* week, int wday, int hour) {
  if (week != nullptr && rule_follows_profile(r)) {
    // Bits run from Sunday hour 0, lowest bit first: Tuesday 10:00 is 2 * 24 + 10 = 58, so byte 7,
    // bit 2.
    const int bit = wday * 24 + hour;
    return (week[bit / 8] >> (bit % 8)) & 1;
  }
  return r.week[wday][hour] != 0;
}

int reported(const fwpersonad_sec_info& info) { return std::clamp(info.n, 0, FWPERSONAD_MAX_SEC_ITENS); }

// An accepting rule asks for at least its state, a refusing rule for at most.
bool state_meets(bool accept, vku32 rule_state, vku32 client_state) {
  return accept ? rule_state <= client_state : rule_state >= client_state;
}

bool item_holds(bool accept, const security_rule_item& it, const fwpersonad_sec_info& info) {
  const int n = reported(info);
  // Id 0 tests every reported item, and holds when none was reported.
  if (it.id == 0) {
    for (int i = 0; i < n; ++i)
      if (!state_meets(accept, it.state, info.itens[i].state)) return false;
    return true;
  }
  // Stays when no id matches: an accepting rule with state 30 then fails, a refusing one with 30
  // holds.
  vku32 state = FWP_SEC_STATE_UNREPORTED;
  for (int i = 0; i < n; ++i)
    if (info.itens[i].id == it.id) {
      state = info.itens[i].state;
      break;
    }
  return state_meets(accept, it.state, state);
}

bool rule_applies(const security_rule& r, const fwpersonad_sec_info& info, const vku8* week, const std::tm& now) {
  if (r.enabled == 0 || !hour_on(r, week, now.tm_wday, now.tm_hour)) return false;
  if (r.plat.platform != 0 && r.plat.platform != info.plat.platform) return false;
  if (r.plat.os_ver != 0 && r.plat.os_ver != info.plat.os_ver) return false;
  if (r.plat.platform != 0) {
    // The filter is a fixed field: it need not be terminated.
    const char* f = r.plat_str_filter;
    const size_t flen = strnlen(f, sizeof r.plat_str_filter);
    if (flen != 0) {
      const char* text = info.plat_str_info;
      const char* end = text + strnlen(text, sizeof info.plat_str_info);
      if (std::search(text, end, f, f + flen) == end) return false;
    }
  }
  // Items announced without an array cannot be checked, so the rule is passed over.
  if (r.n_itens != 0 && r.itens == nullptr) return false;
  for (int i = 0; i < r.n_itens; ++i)
    if (!item_holds(r.accept != 0, r.itens[i], info)) return false;
  return true;
}

}  // namespace

int cli_security_apply_rules(const security_rule* rules, int n_rules, const fwpersonad_sec_info* info,
                             const vku8* week) {
  if (rules == nullptr || n_rules <= 0 || info == nullptr) return -2;
  const time_t t = vk_time();
  std::tm now{};
  // Weekday and hour index the grids, so their ranges are checked first.
  if (localtime_r(&t, &now) == nullptr || now.tm_wday < 0 || now.tm_wday > 6 || now.tm_hour < 0 || now.tm_hour > 23)
    return -2;
  for (int i = 0; i < n_rules; ++i)
    if (rule_applies(rules[i], *info, week, now)) return i;
  return -1;
}
