#include "runtime/sys/vkifstat.h"

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

// The sampling state and the time of its last reading.
static ifstat_ic ifstat = {nullptr, nullptr, 0};
static double last_time = 0;

namespace {

constexpr int kLineSize = 512;
constexpr int kNumbersNeeded = 9;
constexpr vku64 kWrap32 = 4294967295ULL;  // a wrapped 32-bit counter counts on from 2^32 - 1

double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

// The next whole line (up to 511 characters) into `buf`; an overlong line is
// read to its end and given back empty, so it is passed over as a unit.
bool next_line(FILE* f, char* buf) {
  if (std::fgets(buf, kLineSize, f) == nullptr) return false;
  size_t len = std::strlen(buf);
  if (len == kLineSize - 1 && buf[len - 1] != '\n') {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
    buf[0] = '\0';
  }
  return true;
}

// A name into a fixed 16-byte field: NUL-padded, unterminated when full.
void copy_name(char* field, const char* name) {
  std::memset(field, 0, IFSTAT_NAMESIZE);
  std::memcpy(field, name, strnlen(name, IFSTAT_NAMESIZE));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The interface name of a line (leading blanks removed), or an empty view
// for a line without ':'.  `rest` points after the ':'.
std::string_view line_name(const char* line, const char** rest) {
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr) return {};
  const char* start = line;
  while (start < colon && (is_blank(*start) || *start == '\n' || *start == '\r')) ++start;
  *rest = colon + 1;
  return std::string_view(start, static_cast<size_t>(colon - start));
}

bool measured_name(std::string_view name) { return !name.empty() && name != "lo" && !name.starts_with("bridge"); }

// Reads the first nine numbers after the ':'.
bool line_numbers(const char* p, vku64* first, vku64* ninth) {
  const char* end = p + std::strlen(p);
  for (int i = 0; i < kNumbersNeeded; ++i) {
    while (p < end && is_blank(*p)) ++p;
    vku64 v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || (next < end && !is_blank(*next) && *next != '\n' && *next != '\r')) return false;
    if (i == 0) *first = v;
    if (i == kNumbersNeeded - 1) *ninth = v;
    p = next;
  }
  return true;
}

ifdata_* find_record(const char* name) {
  for (int i = 0; i < ifstat.nindex; ++i)
    if (std::strncmp(ifstat.ifdata[i].ifname, name, IFSTAT_NAMESIZE) == 0) return &ifstat.ifdata[i];
  return nullptr;
}

FWIfStat* find_node(FWInterfacesStat* head, const char* name) {
  for (FWIfStat* n = head->interfaces; n != nullptr; n = n->prox)
    if (std::strncmp(n->name, name, IFSTAT_NAMESIZE) == 0) return n;
  return nullptr;
}

void release_state() {
  if (ifstat.arq != nullptr) std::fclose(ifstat.arq);
  std::free(ifstat.ifdata);
  ifstat = {nullptr, nullptr, 0};
}

// Records every measured line of the open file, up to `count` interfaces,
// each with a node of rate 0.  False when a node cannot be allocated.
bool record_interfaces(FWInterfacesStat* head, int count) {
  char line[kLineSize];
  while (ifstat.nindex < count && next_line(ifstat.arq, line)) {
    char name[IFSTAT_NAMESIZE + 1];
    vku64 in = 0, out = 0;
    if (get_line_information(line, name, &in, &out) != 0) continue;
    ifdata_& rec = ifstat.ifdata[ifstat.nindex++];
    copy_name(rec.ifname, name);
    rec.last_in = in;
    rec.last_out = out;
    if (ifstat_addif(head, name, 0, 0) != 0) return false;
  }
  return true;
}

}  // namespace

int get_line_information(const char* line, char* name, vku64* bytes_in, vku64* bytes_out) {
  if (line == nullptr || name == nullptr || bytes_in == nullptr || bytes_out == nullptr) return -1;
  name[0] = '\0';
  *bytes_in = *bytes_out = 0;
  const char* rest = nullptr;
  std::string_view n = line_name(line, &rest);
  if (!measured_name(n) || n.size() > IFSTAT_NAMESIZE) return -1;
  vku64 in = 0, out = 0;
  if (!line_numbers(rest, &in, &out)) return -1;
  std::memcpy(name, n.data(), n.size());
  name[n.size()] = '\0';
  *bytes_in = in;
  *bytes_out = out;
  return 0;
}

int ifstat_getifnumber_path(const char* path) {
  FILE* f = path != nullptr ? std::fopen(path, "re") : nullptr;
  if (f == nullptr) return -1;
  int count = 0;
  char line[kLineSize];
  while (next_line(f, line)) {
    const char* rest = nullptr;
    if (measured_name(line_name(line, &rest))) ++count;
  }
  std::fclose(f);
  return count;
}

int ifstat_getifnumber() { return ifstat_getifnumber_path(IFSTAT_PROC_FILE); }

vku32 ifstat_rate(vku64 before, vku64 after, double seconds) {
  if (!(seconds > 0)) return 0;
  vku64 diff;
  if (after >= before)
    diff = after - before;
  else if (before <= kWrap32)
    diff = after + kWrap32 - before;  // wrapped 32-bit counter
  else
    diff = after;  // 64-bit counter reset
  double rate = static_cast<double>(diff) / seconds;
  constexpr double kMax = std::numeric_limits<vku32>::max();
  return rate >= kMax ? std::numeric_limits<vku32>::max() : static_cast<vku32>(rate);
}

int ifstat_init_at(FWInterfacesStat* head, const char* path, double now) {
  if (head == nullptr) return -1;
  int count = ifstat_getifnumber_path(path);
  if (count <= 0) return -1;
  release_state();  // a second start must not leak the first one's file
  ifstat_zero(head);
  ifstat.ifdata = static_cast<ifdata_*>(std::calloc(static_cast<size_t>(count), sizeof(ifdata_)));
  if (ifstat.ifdata == nullptr) return -1;
  ifstat.arq = std::fopen(path, "re");
  if (ifstat.arq == nullptr) {
    release_state();
    return -1;
  }
  last_time = now;
  if (!record_interfaces(head, count)) {
    ifstat_clear(head);
    release_state();
    return 1;
  }
  return 0;
}

int ifstat_init(FWInterfacesStat* head) { return ifstat_init_at(head, IFSTAT_PROC_FILE, monotonic_now()); }

int ifstat_stats_at(FWInterfacesStat* head, double now) {
  if (head == nullptr || ifstat.arq == nullptr) return 0;
  double interval = now - last_time;
  // Nothing can be measured over no time: keep the counters for the next call.
  if (!(interval > 0)) return 0;
  last_time = now;
  std::rewind(ifstat.arq);
  char line[kLineSize];
  while (next_line(ifstat.arq, line)) {
    char name[IFSTAT_NAMESIZE + 1];
    vku64 in = 0, out = 0;
    if (get_line_information(line, name, &in, &out) != 0) continue;
    ifdata_* rec = find_record(name);
    FWIfStat* node = find_node(head, name);
    if (rec == nullptr || node == nullptr) continue;
    node->bytes_in = ifstat_rate(rec->last_in, in, interval);
    node->bytes_out = ifstat_rate(rec->last_out, out, interval);
    rec->last_in = in;
    rec->last_out = out;
  }
  return 0;
}

int ifstat_stats(FWInterfacesStat* head) { return ifstat_stats_at(head, monotonic_now()); }

void ifstat_finish(FWInterfacesStat* head) {
  if (head != nullptr) ifstat_clear(head);
  release_state();
}

void ifstat_zero(FWInterfacesStat* head) {
  if (head == nullptr) return;
  head->ifcount = 0;
  head->interfaces = nullptr;
}

int ifstat_addif(FWInterfacesStat* head, const char* name, vku32 bytes_in, vku32 bytes_out) {
  if (head == nullptr) return -1;
  auto* node = static_cast<FWIfStat*>(std::calloc(1, sizeof(FWIfStat)));
  if (node == nullptr) return -1;
  if (name != nullptr) copy_name(node->name, name);
  node->bytes_in = bytes_in;
  node->bytes_out = bytes_out;
  ifstat_addifstat(head, node);
  return 0;
}

void ifstat_addifstat(FWInterfacesStat* head, FWIfStat* node) {
  if (head == nullptr || node == nullptr) return;
  node->prox = head->interfaces;
  head->interfaces = node;
  head->ifcount++;
}

int ifstat_clear(FWInterfacesStat* head) {
  if (head == nullptr) return 0;
  for (FWIfStat* n = head->interfaces; n != nullptr;) {
    FWIfStat* next = n->prox;
    std::free(n);
    n = next;
  }
  ifstat_zero(head);
  return 0;
}
