// The DNS settings and the hosts file: the stored record in the library's
// folder, and the files the resolver reads (/etc/hostname,
// /etc/resolv.conf, /etc/hosts), all under the sandbox root.  No daemon is
// started: named rereads its files when the caller signals it.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libvktcpip/vktcpipstore.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"

namespace {

// A whole file under the root as text: 0, CANT_READ_FILE (missing, holds a
// zero byte or is over 1 MiB), MEMORY_ERROR.
int read_text(const char* sys_path, std::string* out) {
  char* raw = nullptr;
  size_t len = 0;
  const int rc = read_all_file(vk_root_path(sys_path).c_str(), &raw, &len);
  std::unique_ptr<char, decltype(&std::free)> buf(raw, &std::free);
  if (rc == -3) return MEMORY_ERROR;
  // len counts the terminator read_all_file adds, so len - 1 is the size of the text. raw is
  // looked at once rc is known to be 0.
  if (rc != 0 || len - 1 > (1u << 20) || std::memchr(raw, '\0', len - 1) != nullptr) return CANT_READ_FILE;
  out->assign(raw, len - 1);
  return 0;
}

int save_text(const char* sys_path, const std::string& text, mode_t mode) {
  const std::string file = vk_root_path(sys_path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  return vk_save_file(file.c_str(), text.data(), text.size(), mode, nullptr, nullptr) == 0 ? 0 : CANT_SAVE_FILE;
}

// A text field of the record: terminated inside it, without blanks or
// control characters.
template <size_t N>
bool plain_field(const char (&f)[N]) {
  const size_t n = strnlen(f, N);
  if (n == N) return false;
  // The cast to unsigned char keeps bytes from 0x80 up out of the control range where char is
  // signed. An empty field passes.
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(f[i]) <= ' ' || f[i] == 0x7f) return false;
  return true;
}

// An empty host name and empty server slots are accepted; a filled slot must be a dotted IPv4
// address.
bool sound_dns(const vk_dns* d) {
  if (d == nullptr || !plain_field(d->hostname)) return false;
  for (const auto& s : d->server) {
    in_addr a;
    if (!plain_field(s) || (s[0] != '\0' && inet_pton(AF_INET, s, &a) != 1)) return false;
  }
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "a\n\nb" gives a, an empty line and b. A final newline adds no empty line, and a last line
// without one is still passed on.
template <typename F>
void each_line(std::string_view text, F fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// A hosts-file line names `host` when it is one of the names after the
// address (names compare without regard to case, as the resolver does).
bool names_host(const char* line, const char* host) {
  const auto w = words(line);
  // Word 0 is the address. The lengths are compared first, so fw1 does not match fw10, and
  // strncasecmp takes a length because the words have no terminator of their own.
  for (size_t i = 1; i < w.size(); ++i)
    if (w[i].size() == std::strlen(host) && strncasecmp(w[i].data(), host, w[i].size()) == 0) return true;
  return false;
}

}  // namespace

int vktcpip_load_dns(vk_dns* dns) {
  if (dns == nullptr) return INVALID_ARG;
  std::memset(dns, 0, sizeof *dns);
  char* raw = nullptr;
  size_t len = 0;
  const int rc = read_all_file(vk_root_path(VKTCPIP_DNS_FILE).c_str(), &raw, &len);
  std::unique_ptr<char, decltype(&std::free)> buf(raw, &std::free);
  if (rc == -3) return MEMORY_ERROR;
  return rc != 0 ? CANT_READ_FILE : vktcpip_parse_dns(raw, len - 1, dns);
}

// The bytes must be exactly one record. Terminators are forced before the check, so an overfull
// field is cut rather than refused, and the work is done on a copy so that dns stays zeroed when
// the record is refused.
int vktcpip_parse_dns(const void* bytes, size_t len, vk_dns* dns) {
  std::memset(dns, 0, sizeof *dns);
  if (len != sizeof(vk_dns)) return CANT_READ_FILE;
  vk_dns d;
  std::memcpy(&d, bytes, sizeof d);
  d.hostname[sizeof d.hostname - 1] = '\0';
  for (auto& s : d.server) s[sizeof s - 1] = '\0';
  if (!sound_dns(&d)) return CANT_READ_FILE;
  *dns = d;
  return 0;
}

int vktcpip_save_dns(const vk_dns* dns) {
  if (!sound_dns(dns)) return INVALID_ARG;
  vk_dns clean{};
  std::strcpy(clean.hostname, dns->hostname);  // no stale bytes after the terminators
  for (int i = 0; i < 3; ++i) std::strcpy(clean.server[i], dns->server[i]);
  const std::string file = vk_root_path(VKTCPIP_DNS_FILE);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  return vk_save_file(file.c_str(), &clean, sizeof clean, 0640, "root", "daemon") == 0 ? 0 : CANT_SAVE_FILE;
}

// Both files are replaced whole, resolv.conf first; if that save fails, the host name is not
// touched. Empty slots are skipped, so servers in slots 0 and 2 give two lines.
int vktcpip_set_dns(const vk_dns* dns) {
  if (!sound_dns(dns)) return INVALID_ARG;
  std::string resolv;
  for (const auto& s : dns->server)
    if (s[0] != '\0') resolv += std::string("nameserver ") + s + "\n";
  if (save_text("/etc/resolv.conf", resolv, 0644) != 0) return CANT_SAVE_FILE;
  return save_text("/etc/hostname", std::string(dns->hostname) + "\n", 0644);
}

// Returns how many name servers were found, 0 to 3, in place of a plain 0. One missing file is
// tolerated and its fields stay empty; CANT_READ_FILE means that neither could be read.
int vktcpip_get_dns(vk_dns* dns) {
  if (dns == nullptr) return INVALID_ARG;
  std::memset(dns, 0, sizeof *dns);
  std::string host, resolv;
  const int hr = read_text("/etc/hostname", &host);
  const int rr = read_text("/etc/resolv.conf", &resolv);
  if (hr == MEMORY_ERROR || rr == MEMORY_ERROR) return MEMORY_ERROR;
  if (hr != 0 && rr != 0) return CANT_READ_FILE;
  host.resize(std::min(host.size(), host.find('\n')));  // the first line names the host
  const auto hw = words(host);
  // A name too long for the field is left out, not cut; the zeroed record supplies the terminator.
  if (!hw.empty() && hw[0].size() < sizeof dns->hostname) std::memcpy(dns->hostname, hw[0].data(), hw[0].size());
  int n = 0;
  each_line(resolv, [&](std::string_view line) {
    const auto w = words(line);
    in_addr a;
    if (n < 3 && w.size() >= 2 && w[0] == "nameserver" && w[1].size() < VK_IF_ADDR4 &&
        inet_pton(AF_INET, std::string(w[1]).c_str(), &a) == 1)
      std::memcpy(dns->server[n++], w[1].data(), w[1].size());
  });
  return n;
}

int vktcpip_parse_hosts(const char* text, size_t len, vk_hosts_file_list** list) {
  *list = nullptr;
  if (len > (1u << 20) || (len > 0 && std::memchr(text, '\0', len) != nullptr)) return CANT_READ_FILE;
  // tail points at the link to fill next: first the caller's pointer, then the next field of the
  // last entry, so the list keeps the order of the lines.
  vk_hosts_file_list** tail = list;
  int rc = 0;
  each_line(std::string_view(text, len), [&](std::string_view line) {
    // each_line cannot be stopped early, so after an error the remaining lines are passed over.
    if (rc != 0) return;
    if (line.size() >= sizeof(vk_hosts_file_list::buffer)) {
      rc = CANT_READ_FILE;
      return;
    }
    // calloc supplies the null next pointer and, as the line is shorter than the buffer, the
    // terminator of the text.
    auto* e = static_cast<vk_hosts_file_list*>(std::calloc(1, sizeof(vk_hosts_file_list)));
    if (e == nullptr) {
      rc = MEMORY_ERROR;
      return;
    }
    std::memcpy(e->buffer, line.data(), line.size());
    *tail = e;
    tail = &e->next;
  });
  // Frees the entries built so far and sets the caller's pointer back to null.
  if (rc != 0) vktcpip_destroy_list_hosts_file(list);
  return rc;
}

int vktcpip_load_hosts_file(vk_hosts_file_list** list) {
  if (list == nullptr) return INVALID_ARG;
  *list = nullptr;
  std::string text;
  const int rc = read_text("/etc/hosts", &text);
  return rc != 0 ? rc : vktcpip_parse_hosts(text.data(), text.size(), list);
}

int vktcpip_save_hosts_file(FILE* stream, const vk_hosts_file_list* list, const char* host) {
  if (stream == nullptr) return INVALID_ARG;
  // Every line is checked before the first is written, so a refused list
  // leaves nothing half-written.
  for (const vk_hosts_file_list* e = list; e != nullptr; e = e->next) {
    const size_t n = strnlen(e->buffer, sizeof e->buffer);
    if (n == sizeof e->buffer || std::memchr(e->buffer, '\n', n) != nullptr) return INVALID_ARG;
  }
  for (const vk_hosts_file_list* e = list; e != nullptr; e = e->next) {
    if (host != nullptr && names_host(e->buffer, host)) continue;
    // The stream may buffer its output, so a full disk can show up as late as the caller's flush
    // or close, whose result counts too.
    if (std::fputs(e->buffer, stream) < 0 || std::fputc('\n', stream) == EOF) return CANT_SAVE_FILE;
  }
  return 0;
}

void vktcpip_destroy_list_hosts_file(vk_hosts_file_list** list) {
  if (list == nullptr) return;
  for (vk_hosts_file_list* e = *list; e != nullptr;) {
    vk_hosts_file_list* next = e->next;
    std::free(e);
    e = next;
  }
  *list = nullptr;
}
