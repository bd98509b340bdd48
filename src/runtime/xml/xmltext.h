// Text and number conversions shared by the XML toolkit.  None of them keeps
// state between calls or consults the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vkxml {

// Latin-1 text to the UTF-8 form an element stores: a line feed stays, every
// other byte below 0x20 becomes a space, bytes from 0x80 up their two-byte
// form; with `escape` "&", "<" and ">" become entity references.  False when
// the result with its terminator would need more than `limit` bytes.
bool latin1_to_stored(const char* in, bool escape, size_t limit, std::string* out);

// Size, terminator included, of latin1_to_stored(in, true, ...)'s result.
size_t latin1_escaped_size(const char* in);

// UTF-8 to Latin-1 into `out` (room for `len` bytes at least); the number of
// bytes written, or -1 for a character above U+00FF or malformed UTF-8.
long utf8_to_latin1(const unsigned char* in, size_t len, char* out);

// True when `name` is a name every reader of the system's documents accepts
// for an element or an attribute: an ASCII XML name without a colon.  Names
// cannot be written as character references, so a name outside ASCII would
// be written as UTF-8 into a document without encoding declaration, which
// our own parser then reads as ISO-8859-1; and the toolkit declares no
// namespaces, so a prefix would be one nobody declared.
bool is_xml_name(const char* name);

// True when the UTF-8 name converted to Latin-1 is exactly [step, step+n).
bool name_matches(const char* step, size_t n, const unsigned char* name);

// "%lld" scanning: C blanks, optional sign, digits, the rest ignored; the
// nearest limit when out of range.  False when no digit is found.
bool scan_lld(const char* s, long long* v);
// "%llu" scanning: as strtoull, "-1" gives the largest value.
bool scan_llu(const char* s, unsigned long long* v);

enum class FloatScan { Ok, Trailing, Range };
// strtod/strtof with "." as separator: *v receives the longest numeric
// prefix (0 when there is none); Trailing when characters remain after it;
// Range (nothing stored) when the value does not fit the type.
FloatScan scan_double(const char* s, double* v);
FloatScan scan_float(const char* s, float* v);

// printf's "%10.8f" and "%f" with "." as decimal separator.
std::string format_double(double v);
std::string format_float(float v);

// `value` as an XPath string literal that stands for exactly that text:
// in single quotes, in double quotes when it holds a single quote, and as a
// concat() of pieces when it holds both.
std::string xpath_string_literal(const std::string& value);

}  // namespace vkxml
