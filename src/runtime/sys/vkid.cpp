#include "runtime/sys/vkid.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/xml/parserxml.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Character position of the two digits of each byte, byte 0 first.
constexpr int kBytePos[8] = {0, 2, 5, 7, 10, 12, 15, 17};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string file_or_default(const char* path) {
  return path != nullptr ? std::string(path) : vk_root_path(VKID_DEFAULT_FILE);
}

// Up to `n` bytes from the start of a file; the count read, or -1.
ssize_t read_start(const char* path, unsigned char* buf, size_t n) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

// Mixes the time of day and a few system sources into the crypto library's
// generator, once per process; each source only when 128 bytes came.
void seed_generator() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  RAND_add(&tv, sizeof tv, 0.0);
  unsigned char buf[128];
  if (read_start("/dev/urandom", buf, sizeof buf) == static_cast<ssize_t>(sizeof buf))
    RAND_add(buf, sizeof buf, sizeof buf);
  for (int i = 0; i < 2; ++i)
    if (read_start("/proc/interrupts", buf, sizeof buf) == static_cast<ssize_t>(sizeof buf))
      RAND_add(buf, sizeof buf, 0.0);
}

}  // namespace

void vkid_show(vkid id, char* out) {
  if (out == nullptr) return;
  std::memset(out, '-', VKID_TEXT_LEN);
  for (int b = 0; b < 8; ++b) {
    unsigned byte = static_cast<unsigned>((id >> (8 * b)) & 0xff);
    out[kBytePos[b]] = kHex[byte >> 4];
    out[kBytePos[b] + 1] = kHex[byte & 0xf];
  }
  out[VKID_TEXT_LEN] = '\0';
}

int vkid_parse(const char* text, vkid* id) {
  if (id != nullptr) *id = 0;
  if (text == nullptr || id == nullptr || std::strlen(text) != VKID_TEXT_LEN) return -1;
  if (text[4] != '-' || text[9] != '-' || text[14] != '-') return -1;
  vkid v = 0;
  for (int b = 0; b < 8; ++b) {
    int hi = hex_digit(text[kBytePos[b]]);
    int lo = hex_digit(text[kBytePos[b] + 1]);
    if (hi < 0 || lo < 0) return -1;
    v |= static_cast<vkid>(hi << 4 | lo) << (8 * b);
  }
  *id = v;
  return 0;
}

vkid vkid_str2bin(const char* text) {
  vkid id = 0;
  return vkid_parse(text, &id) == 0 ? id : 0;
}

int vkid_get(vkid* id, const char* path) {
  if (id == nullptr) return -1;
  *id = 0;
  std::string file = file_or_default(path);
  char line[VKID_TEXT_LEN + 2] = {};
  ssize_t n = read_start(file.c_str(), reinterpret_cast<unsigned char*>(line), VKID_TEXT_LEN + 1);
  if (n <= 0) return -1;
  // The first line, without its line end.
  line[n] = '\0';
  line[std::strcspn(line, "\r\n")] = '\0';
  return vkid_parse(line, id);
}

int vkid_save(vkid id, const char* path) {
  char text[VKID_TEXT_SIZE + 1];
  vkid_show(id, text);
  text[VKID_TEXT_LEN] = '\n';
  // Through a temporary file beside it: a reader sees the old identity or the
  // new one, and the new one survives a power loss.
  return vk_save_file(file_or_default(path).c_str(), text, VKID_TEXT_LEN + 1, 0644, nullptr, nullptr) == 0 ? 0 : -1;
}

vkid vkid_generate(int) {
  static std::once_flag seeded;
  std::call_once(seeded, seed_generator);
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1 && getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return 0;
  vkid id = 0;
  std::memcpy(&id, bytes, sizeof id);
  return id;
}

namespace {

constexpr char kListPath[] = "/data/vkids";
constexpr char kItemPath[] = "/data/vkids/vkid";
// Far more identities than any cluster has; keeps a hostile count from
// sizing the allocation.
constexpr int kMaxIds = 1 << 20;

// A decimal 64-bit value, nothing else (no sign, blanks or trailing text).
bool parse_decimal(const char* text, vkid* out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [next, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && next == end;
}

struct FreeMem {
  void operator()(void* p) const { std::free(p); }
};

// The identity of the current item.
int read_item(parserXML& doc, vkid* out) {
  char* raw = nullptr;
  int size = 0;
  if (doc.getTAGString("/vkid", &raw, &size) != parserXML::OK) return -1;
  std::unique_ptr<char, FreeMem> text(raw);
  return parse_decimal(text.get(), out) ? 0 : -1;
}

}  // namespace

int vkid_pack_vkid(char** text, int* len, const vkid* ids, int count) {
  if (text == nullptr || len == nullptr) return -1;
  *text = nullptr;
  *len = 0;
  if (count <= 0) return 0;
  if (ids == nullptr) return -1;
  int err = 0;
  parserXML doc(&err, "1.0");
  if (err != parserXML::OK) return -1;
  if (doc.insertChild(nullptr, "data", "") != parserXML::OK || doc.insertChild("/data", "vkids", "") != parserXML::OK)
    return -1;
  for (int i = 0; i < count; ++i)
    if (doc.insertChild(kListPath, "vkid", static_cast<unsigned long long>(ids[i])) != parserXML::OK) return -1;
  return doc.getXmlTree(text, len) == parserXML::OK ? 0 : -1;
}

int vkid_unpack_vkid(const char* text, int len, vkid** ids, int* count) {
  if (ids == nullptr || count == nullptr) return -1;
  *ids = nullptr;
  *count = 0;
  if (text == nullptr || len <= 0) return 0;
  int err = 0;
  const char* msg = nullptr;
  parserXML doc(text, len, nullptr, false, &err, &msg, "1.0");
  if (err != parserXML::OK) return -1;
  int n = doc.getQtdeNodeChild(kItemPath);
  if (n == parserXML::XPATH_NOT_FOUND) return 0;
  if (n < 0 || n > kMaxIds) return -1;
  std::unique_ptr<vkid, FreeMem> out(static_cast<vkid*>(std::calloc(static_cast<size_t>(n), sizeof(vkid))));
  if (!out) return -2;
  for (int i = 0; i < n; ++i) {
    if (doc.setRoot(kItemPath, i) != parserXML::OK || read_item(doc, &out.get()[i]) != 0) return -1;
    doc.backToDocRoot();
  }
  *ids = out.release();
  *count = n;
  return 0;
}
