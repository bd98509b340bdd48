#include "personad/fwbtoe.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kWorkBytes = 9;  // 64 bits and the checksum's two

unsigned checksum(const unsigned char* s) {
  unsigned p = 0;
  for (int i = 0; i < 64; i += 2) p += extract(s, i, 2);
  return p & 3;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next hexadecimal digit after blanks and tabs: its value, or -1 with
// `*p` left on the character that is not one.
int next_digit(const char** p) {
  while (**p == ' ' || **p == '\t') ++*p;
  int v = hex_value(**p);
  if (v >= 0) ++*p;
  return v;
}

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Reads the next word from `*p` into `w` (zero-padded to 4 letters).  The
// word's length (5 for any longer word), or 0 when the text has no word left.
int next_word(const char** p, char w[4]) {
  const char* s = *p;
  while (*s != '\0' && !is_letter(*s)) ++s;
  std::memset(w, 0, 4);
  int n = 0;
  for (; *s != '\0'; ++s) {
    char c = *s;
    if (c == '1')
      c = 'L';
    else if (c == '0')
      c = 'O';
    else if (c == '5')
      c = 'S';
    if (!is_letter(c)) break;
    if (n < 4) w[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (n < 5) ++n;
  }
  *p = s;
  return n;
}

}  // namespace

unsigned extract(const unsigned char* s, int start, int length) {
  if (length <= 0 || length > 16 || start < 0 || start + length > kWorkBytes * 8) return 0;
  // Three bytes always hold the at most 16 bits, wherever they start; past
  // the buffer's end they read as zero.
  const int b = start / 8;
  unsigned x = static_cast<unsigned>(s[b]) << 16;
  if (b + 1 < kWorkBytes) x |= static_cast<unsigned>(s[b + 1]) << 8;
  if (b + 2 < kWorkBytes) x |= s[b + 2];
  x >>= 24 - (length + start % 8);
  return x & (0xFFFFu >> (16 - length));
}

void insert(unsigned char* s, unsigned x, int start, int length) {
  if (length <= 0 || length > 16 || start < 0 || start + length > kWorkBytes * 8) return;
  const int shift = 24 - (length + start % 8);
  const unsigned long y = static_cast<unsigned long>(x & (0xFFFFu >> (16 - length))) << shift;
  const int b = start / 8;
  s[b] |= static_cast<unsigned char>(y >> 16);
  if (b + 1 < kWorkBytes) s[b + 1] |= static_cast<unsigned char>(y >> 8);
  if (b + 2 < kWorkBytes) s[b + 2] |= static_cast<unsigned char>(y);
}

int wsrch(const char w[4], int low, int high) {
  if (low < 0 || high >= FWBTOE_WORDS || low > high) return -1;
  for (;;) {
    const int mid = (low + high) / 2;
    const int j = std::memcmp(w, Wp[mid], 4);
    if (j == 0) return mid;
    if (high == low + 1) break;
    if (low >= high) return -1;
    if (j < 0)
      high = mid;
    else
      low = mid;
  }
  return std::memcmp(w, Wp[high], 4) == 0 ? high : -1;
}

char* fwbtoe(char* out, const unsigned char c[8]) {
  unsigned char cp[kWorkBytes] = {};
  std::memcpy(cp, c, 8);
  cp[8] = static_cast<unsigned char>(checksum(cp) << 6);
  char* o = out;
  for (int i = 0; i < 6; ++i) {
    if (i != 0) *o++ = ' ';
    const char* word = Wp[extract(cp, 11 * i, 11)];
    const size_t n = strnlen(word, 4);
    std::memcpy(o, word, n);
    o += n;
  }
  *o = '\0';
  return out;
}

int fwetob(unsigned char out[8], const char* text) {
  std::memset(out, 0, 8);
  if (text == nullptr) return -1;
  char input[FWETOB_MAX_TEXT + 1] = {};
  std::memcpy(input, text, strnlen(text, FWETOB_MAX_TEXT));
  unsigned char b[kWorkBytes] = {};
  const char* p = input;
  for (int i = 0; i < 6; ++i) {
    char w[4];
    const int n = next_word(&p, w);
    // Fewer than six words is told before whether this one is known.
    if (*p == '\0' && i < 5) return -1;
    if (n < 1 || n > 4) return -1;
    const int v = n == 4 ? wsrch(w, FWBTOE_SHORT_WORDS, FWBTOE_WORDS - 1) : wsrch(w, 0, FWBTOE_SHORT_WORDS - 1);
    if (v < 0) return 0;
    insert(b, static_cast<unsigned>(v), 11 * i, 11);
  }
  if (checksum(b) != extract(b, 64, 2)) return -2;
  std::memcpy(out, b, 8);
  return 1;
}

const char* fwatob8(unsigned char out[8], const char* text) {
  if (text == nullptr) return nullptr;
  const char* p = text;
  for (int i = 0; i < 8; ++i) {
    const int hi = next_digit(&p);
    if (hi < 0) return nullptr;
    const int lo = next_digit(&p);
    if (lo < 0) return nullptr;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return p;
}
