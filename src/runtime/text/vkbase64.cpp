/*
 * Converts between bytes and Base64 text in two layers. The cores, VkBase64EncodeTo and
 * VkBase64DecodeTo, work group by group in a caller's buffer. The allocating functions size a heap
 * buffer, run a core on it and pass the buffer on only when the core succeeds. Both directions
 * derive from the one alphabet string, since the decode table is built from it at compile time.
 */
#include "runtime/text/vkbase64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks a byte outside the alphabet.
struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 0xFF;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

size_t VkBase64EncodeTo(const unsigned char* bytes, size_t length, char* out) {
  char* p = out;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One or two left-over bytes are filled up with zero bits and "=". The single byte 0x4D gives v
  // = 0x4D0000, hence the indexes 19 and 16 and the text "TQ==".
  if (size_t rest = length - i; rest > 0) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

int VkBase64DecodeTo(const char* text, unsigned char* out, size_t out_size, size_t* out_length) {
  *out_length = 0;
  size_t n = 0;
  uint32_t acc = 0;
  int have = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0' && *p != '='; ++p) {
    uint8_t v = kDecode.v[*p];
    // Bytes of earlier groups may already be in `out` when this fails, but *out_length is still 0.
    if (v == 0xFF) return 0;
    acc = (acc << 6) | v;
    if (++have < 4) continue;
    // n never exceeds out_size, so the subtraction cannot wrap, whereas n + 3 could for a huge
    // size.
    if (out_size - n < 3) return 0;
    out[n++] = static_cast<unsigned char>(acc >> 16);
    out[n++] = static_cast<unsigned char>(acc >> 8);
    out[n++] = static_cast<unsigned char>(acc);
    acc = 0;
    have = 0;
  }
  // A final group of two or three characters gives one or two bytes.
  size_t tail = have > 1 ? static_cast<size_t>(have - 1) : 0;
  if (out_size - n < tail) return 0;
  // Moves a short group to where a full 24-bit group would lie, so bytes are again taken from the
  // top. For "TQ==" acc is 0x4D0; shifted by 12 it is 0x4D0000, and the one byte is 0x4D.
  acc <<= 6 * (4 - have);
  for (size_t i = 0; i < tail; ++i) out[n++] = static_cast<unsigned char>(acc >> (16 - 8 * i));
  *out_length = n;
  return 1;
}

int VkBase64Encode(const unsigned char* bytes, size_t length, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (bytes == nullptr || length == 0) return 1;
  // Keeps VkBase64EncodedSize below from wrapping to a small size.
  if (length > (SIZE_MAX - 8) / 4 * 3) return 0;
  // The historical size formula; it always exceeds 4 * ceil(length / 3).
  size_t size = static_cast<size_t>(3 + static_cast<double>(length) * 1.3703704) + 1;
  size_t need = VkBase64EncodedSize(length);
  if (size < need) size = need;  // guards the formula against rounding at huge sizes
  char* text = static_cast<char*>(std::calloc(size, 1));
  if (text == nullptr) return 0;
  VkBase64EncodeTo(bytes, length, text);
  *out = text;
  return 1;
}

int VkBase64Decode(const char* text, unsigned char** out, size_t* out_length) {
  if (out == nullptr || out_length == nullptr) return 0;
  *out = nullptr;
  *out_length = 0;
  if (text == nullptr || *text == '\0') return 1;
  size_t len = std::strlen(text);
  // Four characters yield three bytes, so the text's own length is always enough. A text of only
  // "=" succeeds with length 0 and a non-null buffer that the caller still has to free.
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(len + 1));
  if (buf == nullptr) return 0;
  size_t n = 0;
  if (VkBase64DecodeTo(text, buf, len + 1, &n) != 1) {
    std::free(buf);
    return 0;
  }
  *out = buf;
  *out_length = n;
  return 1;
}
