/*
 * Converts text between Latin-1 and UTF-8, scans and formats numbers, and builds XPath literals
 * for the XML classes. The integer scanners share one path: skip blanks, take one sign, then let
 * scan_magnitude collect an unsigned value that the caller fits to its type. Floating-point
 * scanning uses one template for both types. Results come back through output parameters or new
 * strings.
 */
#include "runtime/xml/xmltext.h"

#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

namespace vkxml {

namespace {

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return;
// isspace would depend on the locale.
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline const char* skip_blanks(const char* s) {
  while (is_c_space(*s)) ++s;
  return s;
}

// Digits after an optional sign; false when there is no digit.  Saturates.
bool scan_magnitude(const char* s, unsigned long long* mag, bool* overflow) {
  *mag = 0;
  *overflow = false;
  if (*s < '0' || *s > '9') return false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    unsigned d = static_cast<unsigned>(*s - '0');
    // Tests before multiplying, so nothing wraps. With mag 1844674407370955161, a next digit 5
    // just reaches ULLONG_MAX, while 6 lowers the bound to 1844674407370955160 and sets overflow.
    // Once that is set, mag means nothing and callers must look at the flag first.
    if (*mag > (ULLONG_MAX - d) / 10)
      *overflow = true;
    else
      *mag = *mag * 10 + d;
  }
  return true;
}

template <typename T>
FloatScan scan_floating(const char* s, T* v) {
  const char* p = skip_blanks(s);
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  T val{};
  std::from_chars_result r{p, std::errc::invalid_argument};
  // from_chars takes a minus sign of its own; strtod takes one sign only,
  // before any "0x".
  const bool signAgain = *p == '+' || *p == '-';
  // The hex format of from_chars takes no "0x", so the prefix is skipped by hand. With no hex
  // digit after it, the decimal attempt below runs instead: "0xg" yields 0 with "xg" left over.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2] != '-') {
    r = std::from_chars(p + 2, p + std::strlen(p), val, std::chars_format::hex);
    if (r.ptr == p + 2) r.ec = std::errc::invalid_argument;
  }
  // A second sign blocks the conversion, so "--5" gives 0 and Trailing instead of 5.
  if (r.ec == std::errc::invalid_argument && !signAgain) r = std::from_chars(p, p + std::strlen(p), val);
  if (r.ec == std::errc::result_out_of_range) return FloatScan::Range;
  if (r.ec != std::errc()) {
    *v = 0;
    // Looks at s rather than p: an empty string is Ok with 0, but a string of blanks alone is
    // Trailing.
    return *s != '\0' ? FloatScan::Trailing : FloatScan::Ok;
  }
  *v = neg ? -val : val;
  return *r.ptr != '\0' ? FloatScan::Trailing : FloatScan::Ok;
}

}  // namespace

// Starts at 1 for the terminator. The cases must match those of latin1_to_stored: "a<" followed by
// byte 0xE9 needs 1 + 1 + 4 + 2 = 8.
size_t latin1_escaped_size(const char* in) {
  size_t n = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; ++p) {
    if (*p == '&')
      n += 5;
    else if (*p == '<' || *p == '>')
      n += 4;
    else if (*p >= 0x80)
      n += 2;
    else
      n += 1;
  }
  return n;
}

bool latin1_to_stored(const char* in, bool escape, size_t limit, std::string* out) {
  size_t need = escape ? latin1_escaped_size(in) : 1;
  if (!escape)
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; ++p) need += *p >= 0x80 ? 2 : 1;
  // Refused before out is touched, so the caller's string keeps its old content on failure.
  if (need > limit) return false;
  out->clear();
  out->reserve(need);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; ++p) {
    unsigned char c = *p;
    if (escape && c == '&')
      out->append("&amp;");
    else if (escape && c == '<')
      out->append("&lt;");
    else if (escape && c == '>')
      out->append("&gt;");
    else if (c == '\n')
      out->push_back('\n');
    else if (c < 0x20)
      out->push_back(' ');
    else if (c < 0x80)
      out->push_back(static_cast<char>(c));
    else {
      // Byte 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte and the low six into
      // the continuation byte.
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Writes no terminator; the caller uses the returned length. After -1, out may hold the characters
// converted so far.
long utf8_to_latin1(const unsigned char* in, size_t len, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = in[i];
    if (c < 0x80) {
      // Two-byte forms led by 0xC2 or 0xC3 cover exactly U+0080 to U+00FF, so 0xC3 0xA9 folds back
      // to 0xE9 and other lead bytes are refused.
      out[o++] = static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < len && (in[i + 1] & 0xC0) == 0x80) {
      out[o++] = static_cast<char>(((c & 0x03) << 6) | (in[++i] & 0x3F));
    } else {
      return -1;
    }
  }
  return static_cast<long>(o);
}

bool is_xml_name(const char* name) {
  if (name == nullptr) return false;
  // Checked separately because xmlValidateNCName also accepts letters outside ASCII; it then
  // rejects the empty name and colons.
  for (const char* p = name; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return xmlValidateNCName(BAD_CAST name, 0) == 0;
}

bool name_matches(const char* step, size_t n, const unsigned char* name) {
  if (name == nullptr) return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(step);
  size_t i = 0;
  for (const unsigned char* p = name; *p != 0; ++p, ++i) {
    unsigned c = *p;
    if (c >= 0x80) {
      // If the name ends after the lead byte, p[1] is its terminator and fails the test, so the
      // scan does not run past the end.
      if ((c != 0xC2 && c != 0xC3) || (p[1] & 0xC0) != 0x80) return false;
      c = ((c & 0x03) << 6) | (*++p & 0x3F);
    }
    if (i >= n || s[i] != c) return false;
  }
  // A step longer than the name matches every character compared, so the lengths must agree too.
  return i == n;
}

bool scan_lld(const char* s, long long* v) {
  const char* p = skip_blanks(s);
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  unsigned long long mag;
  bool overflow;
  if (!scan_magnitude(p, &mag, &overflow)) return false;
  // The negative side holds one more value: magnitude 9223372036854775808 is LLONG_MIN exactly
  // after a minus, but clamps to LLONG_MAX without one.
  if (neg) {
    *v = (overflow || mag > static_cast<unsigned long long>(LLONG_MAX) + 1) ? LLONG_MIN
                                                                            : static_cast<long long>(0 - mag);
  } else {
    *v = (overflow || mag > static_cast<unsigned long long>(LLONG_MAX)) ? LLONG_MAX : static_cast<long long>(mag);
  }
  return true;
}

// A minus negates modulo 2^64, so "-2" gives 18446744073709551614; an overflowing number gives
// ULLONG_MAX whatever its sign.
bool scan_llu(const char* s, unsigned long long* v) {
  const char* p = skip_blanks(s);
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  unsigned long long mag;
  bool overflow;
  if (!scan_magnitude(p, &mag, &overflow)) return false;
  *v = overflow ? ULLONG_MAX : (neg ? 0 - mag : mag);
  return true;
}

FloatScan scan_double(const char* s, double* v) { return scan_floating(s, v); }
FloatScan scan_float(const char* s, float* v) { return scan_floating(s, v); }

std::string format_double(double v) {
  // Fixed notation of the largest double takes 309 integer digits, so with sign, point and 8
  // decimals it needs 319 characters and fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 8);
  std::string s(buf, r.ptr);
  // Finite values already have at least 10 characters ("0.50000000"), so padding affects just
  // results such as "inf", which gets 7 spaces.
  if (s.size() < 10) s.insert(0, 10 - s.size(), ' ');  // the field width of "%10.8f"
  return s;
}

std::string format_float(float v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

// XPath 1.0 literals have no escapes, hence the pieces: a'b"c becomes concat('a',"'",'b"c','').
std::string xpath_string_literal(const std::string& value) {
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  if (value.find('"') == std::string::npos) return "\"" + value + "\"";
  std::string out = "concat(";
  size_t start = 0;
  for (;;) {
    size_t q = value.find('\'', start);
    std::string piece = value.substr(start, q == std::string::npos ? std::string::npos : q - start);
    if (!piece.empty()) out += "'" + piece + "',";
    if (q == std::string::npos) break;
    out += "\"'\",";
    start = q + 1;
  }
  out += "'')";  // concat() needs two arguments at least
  return out;
}

}  // namespace vkxml
