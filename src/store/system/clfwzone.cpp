/*
 * Lists the zones of the zone database, reports which one the local time link points to, and
 * changes that link. Listing reads the table line by line into a growing array that is handed over
 * only when every line is good. The current zone is found by resolving both the link and the
 * database directory and taking what follows the directory. Setting checks the name and the zone
 * file before replacing the link, then records the change and signals the daemon.
 */
#include "store/system/clfwzone.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"

namespace {

constexpr size_t kMaxLine = 1023;
constexpr int kBlock = 150;
constexpr size_t kNameBuf = 128;
constexpr size_t kMaxZonePath = 255;

using FilePtr = std::unique_ptr<FILE, decltype(&std::fclose)>;

// Owns the array while it is being filled: a return on any error frees it here. The pointer from
// add() holds only until the next add(), which may move the array.
struct ZoneList {
  fw_zones* recs = nullptr;
  int count = 0;
  int room = 0;
  ~ZoneList() { std::free(recs); }
  fw_zones* add() {
    if (count == room) {
      auto* grown = static_cast<fw_zones*>(std::realloc(recs, sizeof(fw_zones) * static_cast<size_t>(room + kBlock)));
      if (grown == nullptr) return nullptr;
      recs = grown;
      room += kBlock;
    }
    fw_zones* z = &recs[count++];
    // realloc leaves new room unset, and parse_line copies text without a closing zero, so this
    // clearing is what ends each field.
    std::memset(z, 0, sizeof *z);
    return z;
  }
};

// One line of the table (without its line end) into `z`: 0 or the code.
int parse_line(std::string_view line, fw_zones* z) {
  std::vector<std::string_view> cols;
  for (size_t start = 0;;) {
    size_t tab = line.find('\t', start);
    cols.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    // Stops after the third column; whatever follows a third tab, such as a comment, is ignored.
    if (tab == std::string_view::npos || cols.size() == 3) break;
    start = tab + 1;
  }
  // A blank line has one empty column and so ends here with -4.
  if (cols[0].size() != 2) return -4;
  if (cols.size() < 3 || cols[2].find('/') == std::string_view::npos) return -5;
  // A text as long as its field is refused too, which leaves room for the closing zero: a name may
  // have at most 63 characters.
  if (cols[1].size() >= sizeof z->coord || cols[2].size() >= sizeof z->name) return -5;
  cols[0].copy(z->code, 2);
  cols[1].copy(z->coord, cols[1].size());
  cols[2].copy(z->name, cols[2].size());
  return 0;
}

// The name of `path` under the zone database, or empty when it is not there.
std::string name_below(const char* resolved, const char* dir) {
  const size_t n = std::strlen(dir);
  // The slash must follow the directory at once, so /usr/share/zoneinfo2/X is not taken as lying
  // below /usr/share/zoneinfo.
  if (std::strncmp(resolved, dir, n) != 0 || resolved[n] != '/' || resolved[n + 1] == '\0') return "";
  return resolved + n + 1;
}

// A zone name the database may hold: relative, without a ".." component.
bool safe_name(const std::string& name) {
  // front() needs a name that is not empty; fw_set_zone deals with the empty one before calling.
  if (name.front() == '/') return false;
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    // Only a whole component counts: "a/../b" is refused, while "a..b" passes.
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

int fw_list_zones_from(const char* path, fw_zones** out, int* count) {
  *out = nullptr;
  *count = 0;
  FilePtr f(std::fopen(path, "re"), std::fclose);
  if (!f) return -1;
  ZoneList list;
  char* raw = nullptr;
  size_t cap = 0;
  // Holds the address of raw, not its value, because getline may move the buffer while reading.
  std::unique_ptr<char*, void (*)(char**)> hold(&raw, [](char** p) { std::free(*p); });
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&raw, &cap, f.get());
    if (n < 0) {
      if (std::ferror(f.get())) return errno == ENOMEM ? -2 : -3;
      break;
    }
    std::string_view line(raw, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kMaxLine || line.find('\0') != std::string_view::npos) return -3;
    if (!line.empty() && line.front() == '#') continue;
    fw_zones* z = list.add();
    if (z == nullptr) return -2;
    if (int rc = parse_line(line, z); rc != 0) return rc;
  }
  *out = list.recs;
  *count = list.count;
  // The array now belongs to the caller, so the list's destructor must find nothing to free.
  list.recs = nullptr;
  return 0;
}

int fw_list_zones(fw_zones** out, int* count) {
  if (out == nullptr || count == nullptr) return -1;
  return fw_list_zones_from(vk_root_path(std::string(FW_ZONEINFO_DIR) + "/zone.tab").c_str(), out, count);
}

int fw_get_zone(char** name, int* len) {
  *name = nullptr;
  *len = 0;
  const std::string link = vk_root_path(FW_LOCALTIME);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and never report a symbolic link.
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  // Both paths are resolved, so a link higher up in either one does not spoil the comparison of
  // prefixes.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), std::free);
  std::unique_ptr<char, decltype(&std::free)> dir(::realpath(vk_root_path(FW_ZONEINFO_DIR).c_str(), nullptr),
                                                  std::free);
  if (!resolved || !dir) return 0;
  const std::string zone = name_below(resolved.get(), dir.get());
  if (zone.empty() || zone.size() >= kNameBuf) return 0;
  auto* buf = static_cast<char*>(std::calloc(1, kNameBuf));
  if (buf == nullptr) return -1;
  zone.copy(buf, zone.size());
  *name = buf;
  *len = static_cast<int>(kNameBuf);
  return 0;
}

int fw_set_zone(const char* name, int lockNum) {
  const std::string link = vk_root_path(FW_LOCALTIME);
  if (name == nullptr || name[0] == '\0') {
    ::unlink(link.c_str());
    return 0;
  }
  const std::string zone = std::string(FW_ZONEINFO_DIR) + "/" + name;
  // The length is measured without the root prefix: the directory and slash take 20 characters,
  // leaving 235 for the name.
  if (zone.size() > kMaxZonePath || !safe_name(name)) return -1;
  // The link points at the zone file where it lies, under the root when one
  // is set, so that the C library's readers resolve it.
  const std::string target = vk_root_path(zone);
  struct stat st;
  // stat follows links, so a zone name that is a link to a regular file is accepted, while a
  // directory such as "America" is not.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(target.c_str(), R_OK) != 0) return -1;

  // Made beside the old link and renamed over it, so /etc/localtime is never
  // missing and a failure leaves the old zone in place; the links of saves
  // killed on the way are swept first.
  if (vk_save_link(link.c_str(), target.c_str()) != 0) return -2;
  // The link has already been replaced here, so -3 leaves the new zone in force with no signal
  // sent.
  if (confl_conf_changed_ex(CONFL_TIMEZONE, static_cast<vku32>(lockNum), -1) != 0) return -3;
  send_signal(vk_pid_file_path("fwpulsed").c_str(), SIGUSR2);
  return 0;
}
