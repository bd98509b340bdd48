// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Digits are taken in pairs, and a lone last digit is dropped because the loop needs two: "abc"
// gives the single byte 0xab. std::stoi throws on a pair with no leading hex digit.
inline Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Keeps the low byte of each draw, so an equally seeded generator repeats the same bytes.
inline Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace cryptotest
