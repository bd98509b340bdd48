// Payloads and damage patterns shared by the tests of the stored containers.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace damage {

// A configuration-like payload of `n` bytes: table rows that compress well,
// with enough variety that the compressed stream has every kind of block.
inline std::string table_rows(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 200);
  for (unsigned id = 1; s.size() < n; ++id) {
    s += "<rule><id>" + std::to_string(id) + "</id><name>host-" + std::to_string(rng() % 5000) + "</name><src>10." +
         std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ".0/24</src><action>" +
         (rng() % 3 == 0 ? "drop" : "accept") + "</action></rule>\n";
  }
  s.resize(n);
  return s;
}

// Positions in a file of `size` bytes (size > head + tail): every one of the
// first `head` and of the last `tail`, and about `spread` more spaced evenly
// between them.  Used as cut lengths and as places to flip a bit.
inline std::vector<size_t> positions(size_t size, size_t head, size_t tail, size_t spread) {
  std::vector<size_t> at;
  for (size_t i = 0; i < head; ++i) at.push_back(i);
  const size_t step = (size - head - tail) / spread + 1;
  for (size_t i = head; i < size - tail; i += step) at.push_back(i);
  for (size_t i = size - tail; i < size; ++i) at.push_back(i);
  return at;
}

// The file with one bit of byte `i` flipped (a different bit from byte to byte).
inline std::string flip_bit(std::string bytes, size_t i) {
  bytes[i] = static_cast<char>(bytes[i] ^ (1 << (i % 8)));
  return bytes;
}

}  // namespace damage
