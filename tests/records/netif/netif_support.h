// Records of every interface document filled in every field, shared by the
// document tests and the fuzz seeds' generator.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/netif/vktcpippack.h"

template <size_t N>
void put(char (&field)[N], const char* text) {
  size_t n = std::strlen(text) < N - 1 ? std::strlen(text) : N - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// A string vector of the given texts (each ended by a NUL, then one more).
inline char* make_vector(std::initializer_list<const char*> texts) {
  std::string block;
  for (const char* t : texts) {
    block += t;
    block.push_back('\0');
  }
  block.push_back('\0');
  if (block.size() < 2) block.push_back('\0');
  char* v = static_cast<char*>(std::malloc(block.size()));
  std::memcpy(v, block.data(), block.size());
  return v;
}
