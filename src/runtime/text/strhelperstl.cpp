/*
 * Cuts text at a separator and converts integers to and from decimal text. The public functions
 * are thin wrappers: the number writers share to_text, and the integer readers share parse.
 * Reading has two stages: scan reduces the text to a sign, a 64-bit magnitude and an overflow
 * flag, then parse fits these into the target type. No state is kept between calls.
 */
#include "runtime/text/strhelperstl.h"

#include <charconv>
#include <limits>
#include <type_traits>

namespace {

template <typename T>
std::string to_text(T n) {
  // The longest 64-bit value, "-9223372036854775808", takes 20 characters, so the conversion
  // always fits. to_chars writes no terminator, so the length has to come from res.ptr.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads blanks, sign and digits; the magnitude saturates at UINT64_MAX.
// Returns false when no digit was found.
bool scan(const std::string& text, bool& negative, unsigned long long& magnitude, bool& overflow) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  negative = false;
  // At most one sign is taken. In "+-5" the "-" stops the digit loop at once, so no digit is found
  // and the result is 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  magnitude = 0;
  overflow = false;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    unsigned d = static_cast<unsigned>(text[i] - '0');
    // The test comes before the multiplication so that the magnitude never wraps. At
    // 1844674407370955161 a further 5 still fits, while a 6 sets the flag. The remaining digits
    // are still read afterwards, so the magnitude means nothing once overflow is set; parse tests
    // the flag first.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - d) / 10) overflow = true;
    else magnitude = magnitude * 10 + d;
  }
  return any;
}

template <typename T>
T parse(const std::string& text) {
  bool neg, overflow;
  unsigned long long mag;
  if (!scan(text, neg, mag, overflow)) return 0;
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    const unsigned long long max = static_cast<U>(std::numeric_limits<T>::max());
    if (!neg) return overflow || mag > max ? std::numeric_limits<T>::max() : static_cast<T>(mag);
    // The negative range is one larger than the positive one. For short, max is 32767, so "-32768"
    // is still exact and "-32769" is clamped to the minimum.
    if (overflow || mag > max + 1) return std::numeric_limits<T>::min();
    // The minimum is returned directly because for a 64-bit type its magnitude, 2^63, cannot be
    // held as a positive long long and then negated.
    return mag == max + 1 ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<long long>(mag));
  } else {
    const unsigned long long max = std::numeric_limits<T>::max();
    if (overflow || mag > max) return std::numeric_limits<T>::max();
    // For unsigned short, "-1" gives 65535 - 1 + 1 = 65535. "-0" gives 65536, which the cast
    // brings back to 0.
    return neg ? static_cast<T>(max - mag + 1) : static_cast<T>(mag);
  }
}

char first_non_blank(const std::string& text) {
  for (char c : text)
    if (!is_blank(c)) return c;
  return 0;
}

}  // namespace

std::list<std::string> StrHelperStl::strsplit(const std::string& separator, const std::string& text) {
  std::list<std::string> pieces;
  // find() matches an empty separator right at `start`, so without this exit the loop below would
  // never advance.
  if (separator.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(separator, start);
    size_t end = pos == std::string::npos ? text.size() : pos;
    // Empty pieces are dropped here: "a,,b," split at "," gives "a" and "b".
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (pos == std::string::npos) break;
    start = pos + separator.size();
  }
  return pieces;
}

std::string StrHelperStl::num2str(int n) { return to_text(n); }
std::string StrHelperStl::num2str(unsigned int n) { return to_text(n); }
std::string StrHelperStl::num2str(long n) { return to_text(n); }
std::string StrHelperStl::num2str(unsigned long n) { return to_text(n); }
std::string StrHelperStl::num2str(long long n) { return to_text(n); }
std::string StrHelperStl::num2str(unsigned long long n) { return to_text(n); }

int StrHelperStl::str2int(const std::string& t) { return parse<int>(t); }
unsigned int StrHelperStl::str2uint(const std::string& t) { return parse<unsigned int>(t); }
short StrHelperStl::str2short(const std::string& t) { return parse<short>(t); }
unsigned short StrHelperStl::str2ushort(const std::string& t) { return parse<unsigned short>(t); }
long StrHelperStl::str2long(const std::string& t) { return parse<long>(t); }
unsigned long StrHelperStl::str2ulong(const std::string& t) { return parse<unsigned long>(t); }
vki64 StrHelperStl::str2vki64(const std::string& t) { return parse<vki64>(t); }
vku64 StrHelperStl::str2vku64(const std::string& t) { return parse<vku64>(t); }

char StrHelperStl::str2char(const std::string& t) { return first_non_blank(t); }
unsigned char StrHelperStl::str2uchar(const std::string& t) { return static_cast<unsigned char>(first_non_blank(t)); }
