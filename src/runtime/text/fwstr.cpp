/*
 * C string helpers: comparing and searching without regard to case, changing case, lists of
 * strings packed into one heap block, and an ordering for interface names. The comparisons share a
 * template that takes the folding function as its parameter. A list holds zero-terminated strings
 * back to back with one more zero at the end; inserting and removing keep its pointer and size in
 * step, and the search relies on that final zero.
 */
#include "runtime/text/fwstr.h"

#include <cstdlib>
#include <cstring>

namespace {

unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <unsigned char (*Fold)(unsigned char)>
int compare(const char* a, const char* b, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    // Folding only decides whether two bytes match. The result is the difference of the bytes as
    // they stand: 'a' against 'B' gives 97 - 66 = 31.
    if (Fold(p[i]) != Fold(q[i])) return static_cast<int>(p[i]) - static_cast<int>(q[i]);
    if (p[i] == '\0') break;
  }
  return 0;
}

// Reads the decimal number at *p (saturating) and moves past its digits.
unsigned long long read_number(const char*& p) {
  unsigned long long v = 0;
  for (; is_digit(*p); ++p) {
    unsigned d = static_cast<unsigned>(*p - '0');
    // The test comes before the multiplication, so v cannot wrap; once at the maximum it stays
    // there for all further digits.
    v = v > (~0ULL - d) / 10 ? ~0ULL : v * 10 + d;
  }
  return v;
}

// The string that has ended sorts first; two ended strings are equal.
int ended(const char* p, const char* q) {
  if (*p == '\0' && *q == '\0') return 0;
  return *p == '\0' ? -1 : 1;
}

}  // namespace

int strnicmp(const char* a, const char* b, size_t n) { return compare<ascii_upper>(a, b, n); }

int stricmp(const char* a, const char* b) { return compare<ascii_upper>(a, b, static_cast<size_t>(-1)); }

unsigned char exttoupper(unsigned char c) {
  if (c <= 0x7E) return ascii_upper(c);
  // These ranges are the small letters of Latin-1, whose capitals lie 0x20 lower: 0xE9 becomes
  // 0xC9. 0xF7 is the division sign and 0xFF has no capital in that set, so both stay.
  if ((c >= 0xE0 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFE)) return c - 0x20;
  return c;
}

int strextcmp(const char* a, const char* b) { return compare<exttoupper>(a, b, static_cast<size_t>(-1)); }

void strlwr(char* s) {
  for (; *s != '\0'; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}

// dst needs room for the length of src plus one. It may be src itself, as each byte is read before
// its place is written.
size_t strtoupper(const char* src, char* dst) {
  size_t i = 0;
  for (; src[i] != '\0'; ++i) dst[i] = static_cast<char>(ascii_upper(static_cast<unsigned char>(src[i])));
  dst[i] = '\0';
  return i;
}

// limit bounds where a match may start, not where it ends: "de" in "abcdef" is found with limit 4
// but not with 3.
char* strnistr(const char* text, const char* pattern, size_t limit) {
  if (*pattern == '\0') return const_cast<char*>(text);
  unsigned char first = ascii_upper(static_cast<unsigned char>(*pattern));
  size_t rest = std::strlen(pattern + 1);
  for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    if (ascii_upper(static_cast<unsigned char>(text[i])) == first && strnicmp(text + i + 1, pattern + 1, rest) == 0)
      return const_cast<char*>(text + i);
  }
  return nullptr;
}

char* stristr(const char* text, const char* pattern) { return strnistr(text, pattern, static_cast<size_t>(-1)); }

int insertString(char** list, int* size, const char* s) {
  size_t len = std::strlen(s);
  // Adding "ab" to an empty list takes 2 + 1 + 1 = 4 bytes: a, b, 0, 0. Adding "c" grows it to 6
  // and writes from index 3: a, b, 0, c, 0, 0.
  size_t old = *list == nullptr ? 0 : static_cast<size_t>(*size);
  // An empty list gets one byte more: room for the final zero.
  size_t grown = old + len + 1 + (old == 0 ? 1 : 0);
  if (grown > static_cast<size_t>(__INT_MAX__)) return -1;
  char* buf = static_cast<char*>(std::realloc(*list, grown));
  // A failed realloc leaves the old block valid, and the caller's pointer and size are still
  // untouched.
  if (buf == nullptr) return -1;
  char* at = old == 0 ? buf : buf + old - 1;  // over the old final zero
  std::memcpy(at, s, len + 1);
  buf[grown - 1] = '\0';
  *list = buf;
  *size = static_cast<int>(grown);
  return 0;
}

// element must point at the start of a string inside the list. The tail moves down together with
// the final zero; when only that zero is left, the block is freed and the list becomes null.
int removeString(char** list, int* size, char* element) {
  size_t gone = std::strlen(element) + 1;
  char* end = *list + *size;
  std::memmove(element, element + gone, static_cast<size_t>(end - (element + gone)));
  *size -= static_cast<int>(gone);
  if (*size <= 1) {
    std::free(*list);
    *list = nullptr;
    *size = 0;
  }
  return 0;
}

int find_str_in_array(const char* list, const char* s) {
  if (list == nullptr) return 0;
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1)
    if (std::strcmp(p, s) == 0) return 1;
  return 0;
}

int numeroString(const char* s) {
  while (*s != '\0' && !is_digit(*s)) ++s;
  if (*s == '\0') return -1;
  // strtol's reading, kept in 32 bits (higher bits dropped).
  long v = std::strtol(s, nullptr, 10);
  // 4294967297 keeps 1, while 2147483648 turns negative and is answered with -1.
  int n = static_cast<int>(static_cast<unsigned long>(v) & 0xFFFFFFFFUL);
  return n < 0 ? -1 : n;
}

// Orders by base name, then unit, VLAN and alias as numbers, so eth2 comes before eth10. For one
// unit the plain name comes first, then aliases, then VLANs: eth1, eth1:1, eth1.5.
int strnatcmp_itf(const char* a, const char* b) {
  const char* p = a;
  const char* q = b;
  // Base name.
  while (*p != '\0' && *q != '\0' && !is_digit(*p) && !is_digit(*q)) {
    signed char x = static_cast<signed char>(*p), y = static_cast<signed char>(*q);
    if (x != y) return x > y ? 1 : -1;
    ++p;
    ++q;
  }
  if (*p == '\0' || *q == '\0') return ended(p, q);
  // The base names part here when only one side has reached its number; that side sorts first,
  // eth1 before ethx.
  if (!is_digit(*p)) return 1;
  if (!is_digit(*q)) return -1;
  // Unit number.
  unsigned long long u = read_number(p), v = read_number(q);
  if (u != v) return u > v ? 1 : -1;
  if (*p == '\0' || *q == '\0') return ended(p, q);
  // VLAN.
  if (*p == '.' || *q == '.') {
    if (*p == ':' && *q == '.') return -1;
    if (*p == '.' && *q == ':') return 1;
    if (*p == '.' && *q != '.') return -1;
    if (*q == '.' && *p != '.') return 1;
    ++p;
    ++q;
    if (*p == '\0' || *q == '\0') return ended(p, q);
    u = read_number(p);
    v = read_number(q);
    if (u != v) return u > v ? 1 : -1;
    if (*p == '\0' || *q == '\0') return ended(p, q);
  }
  // Alias.
  if (*p == ':' || *q == ':') {
    if (*p == ':' && *q != ':') return -1;
    if (*q == ':' && *p != ':') return 1;
    ++p;
    ++q;
    if (*p == '\0' || *q == '\0') return ended(p, q);
    u = read_number(p);
    v = read_number(q);
    if (u != v) return u > v ? 1 : -1;
    return 0;
  }
  return 0;
}
