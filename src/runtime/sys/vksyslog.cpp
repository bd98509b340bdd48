#include "runtime/sys/vksyslog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

namespace {

constexpr const char* kConfFile = "/etc/rsyslog.d/vekmar.conf";
constexpr const char* kSystemctl = "/bin/systemctl";
constexpr const char* kPidFile = "/var/run/syslogd.pid";
constexpr std::string_view kRulePrefix = "local";
constexpr std::string_view kRuleMiddle = ".*\t@";
constexpr std::string_view kRuleSuffix = ";RSYSLOG_ForwardFormat\n";
constexpr std::string_view kLocalHost = "127.0.0.1";
constexpr size_t kSlotMax = VKSYSLOG_SLOT_SIZE - 1;
constexpr size_t kLineMax = 255;
constexpr size_t kMaxFile = 1024 * 1024;
constexpr int kRestartTimeoutMs = 60000;

// Every rule of the file is one line; the longest file is eight full slots of
// one-character hosts, so the text always fits this bound.
constexpr size_t kRuleOverhead = kRulePrefix.size() + 1 + kRuleMiddle.size() + kRuleSuffix.size();
constexpr size_t kMaxHostsPerSlot = (kSlotMax + 1) / 2;
constexpr size_t kMaxText = (1 + VKSYSLOG_LOCALMAX * kMaxHostsPerSlot) * (kRuleOverhead + kSlotMax);

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The slot's text, never past its last byte.
std::string_view slot_text(const char* slot) { return {slot, strnlen(slot, kSlotMax)}; }

// Calls `fn` for every non-empty host of a ';'-separated list; stops and
// answers false when `fn` does.
template <typename Fn>
bool for_each_host(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t semi = list.find(';');
    std::string_view host = list.substr(0, semi);
    if (!host.empty() && !fn(host)) return false;
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return true;
}

bool valid_list(std::string_view list) {
  return for_each_host(list, [](std::string_view h) { return vksyslog_valid_host(h) == 1; });
}

void append_rule(std::string* out, int facility, std::string_view host) {
  out->append(kRulePrefix).push_back(static_cast<char>('0' + facility));
  out->append(kRuleMiddle).append(host).append(kRuleSuffix);
}

// The facility number after the first "local", as "%d" reads it; -1 when
// there is none or it is not 0 to 7.
int line_facility(std::string_view line) {
  size_t at = line.find(kRulePrefix);
  if (at == std::string_view::npos) return -1;
  size_t i = at + kRulePrefix.size();
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
  size_t digits = 0;
  long value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && value <= VKSYSLOG_LOCALMAX; ++i, ++digits)
    value = value * 10 + (line[i] - '0');
  if (digits == 0 || (negative && value != 0) || value >= VKSYSLOG_LOCALMAX) return -1;
  return static_cast<int>(value);
}

void add_host(char* slot, std::string_view raw) {
  std::string host;
  for (char c : raw)
    if (!is_control(c)) host.push_back(c);
  // Checked again once the control characters are gone, so that the table
  // never holds a rule to the local host that reading the file back drops.
  if (host.empty() || vksyslog_valid_host(host) != 1 || host.find(kLocalHost) != std::string::npos) return;
  size_t len = std::strlen(slot);
  if (len + host.size() > kSlotMax - 1) return;  // does not fit with its ';'
  if (len > 0) slot[len++] = ';';
  std::memcpy(slot + len, host.data(), host.size());
  slot[len + host.size()] = '\0';
}

void parse_line(std::string_view line, vksyslog_conf* conf) {
  if (line.empty() || line.front() == '#') return;
  int facility = line_facility(line);
  if (facility < 0) return;
  std::string_view rule = line.substr(0, line.find(';'));
  if (rule.find(kLocalHost) != std::string_view::npos) return;
  size_t at = rule.find('@');
  if (at == std::string_view::npos) return;
  add_host(conf->host[facility], rule.substr(at + 1));
}

void restart_logger() {
  VkRunRequest rq;
  rq.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  rq.capture = false;
  rq.timeout_ms = kRestartTimeoutMs;
  rq.argv = {vk_root_path(kSystemctl), "stop", "syslog"};
  vk_run(rq, nullptr);
  ::unlink(vk_root_path(kPidFile).c_str());
  rq.argv = {vk_root_path(kSystemctl), "start", "syslog"};
  vk_run(rq, nullptr);
}

}  // namespace

int vksyslog_valid_host(std::string_view host) {
  if (!host.empty() && host.front() == '@') host.remove_prefix(1);
  if (host.empty() || host.size() > kSlotMax) return 0;
  for (char c : host)
    if (!host_char(c)) return 0;
  return 1;
}

void vksyslog_parse(std::string_view text, vksyslog_conf* conf) {
  std::memset(conf, 0, sizeof *conf);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The line keeps its line break, as a line reader hands it on; add_host
    // removes it with the other control characters.
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    // A line longer than the reader's limit is passed over whole, so that
    // its tail can never be read as a rule of its own.
    if (len <= kLineMax + 1) parse_line(text.substr(0, len), conf);
    text.remove_prefix(len);
  }
}

int vksyslog_format(const vksyslog_conf* conf, std::string* out) {
  out->clear();
  if (conf == nullptr) return -3;
  out->reserve(kMaxText);
  append_rule(out, VKSYSLOG_LOCAL1, kLocalHost);
  for (int f = 0; f < VKSYSLOG_LOCALMAX; ++f) {
    bool ok = for_each_host(slot_text(conf->host[f]), [&](std::string_view h) {
      if (vksyslog_valid_host(h) != 1) return false;
      append_rule(out, f, h);
      return true;
    });
    if (!ok) {
      out->clear();
      return -3;
    }
  }
  return 0;
}

int vksyslog_getconf(vksyslog_conf* conf) {
  if (conf == nullptr) return -2;
  std::memset(conf, 0, sizeof *conf);
  std::string text;
  int rc = vk_read_bounded(vk_root_path(kConfFile), kMaxFile, &text);
  if (rc == -1) return errno == ENOENT ? 0 : -2;
  if (rc != 0) return -3;
  vksyslog_parse(text, conf);
  return 0;
}

int vksyslog_setconf(const vksyslog_conf* conf) {
  std::string text;
  if (vksyslog_format(conf, &text) != 0) return -3;
  VkTempSave save;
  int rc = vk_tempsave_write(&save, vk_root_path(kConfFile), text, 0644);
  if (rc == 0) rc = vk_tempsave_commit(&save);
  if (rc == -1) return -1;
  if (rc != 0) return -2;
  restart_logger();
  return 0;
}

const char* vksyslog_gethost(const vksyslog_conf* conf, int facility) {
  if (conf == nullptr || facility < 0 || facility >= VKSYSLOG_LOCALMAX) return nullptr;
  return conf->host[facility];
}

int vksyslog_sethost(vksyslog_conf* conf, int facility, const char host[VKSYSLOG_SLOT_SIZE]) {
  if (conf == nullptr || host == nullptr || facility < 0 || facility >= VKSYSLOG_LOCALMAX) return -1;
  std::string_view text = slot_text(host);
  if (!valid_list(text)) return -1;
  char* slot = conf->host[facility];
  std::memcpy(slot, text.data(), text.size());
  std::memset(slot + text.size(), 0, VKSYSLOG_SLOT_SIZE - text.size());
  return 0;
}
