#include "runtime/sys/vkid.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"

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
