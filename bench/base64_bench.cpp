// Base64 against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/text/vkbase64.h"

namespace {

// Builds the same bytes on every call, so each pair works on equal data: 7, 138, then 269 wrapped
// to 13. As 131 is odd, all 256 values occur before the pattern repeats.
std::vector<unsigned char> input(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

void encode_ours(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    char* t = nullptr;
    VkBase64Encode(in.data(), in.size(), &t);
    benchmark::DoNotOptimize(t);
    // The encoder hands over a malloc'd buffer, so allocation and release are part of the timed
    // work; the reference allocates inside its loop to match.
    std::free(t);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void encode_ref(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // The 8 spare bytes cover a last partial group and the terminating NUL: 8192 bytes give 10920
    // + 8 = 10928, and 10925 are used.
    char* t = static_cast<char*>(std::malloc(in.size() / 3 * 4 + 8));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(t), in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(t);
    std::free(t);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void decode_ours(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  char* text = nullptr;
  VkBase64Encode(in.data(), in.size(), &text);
  for (auto _ : st) {
    unsigned char* out = nullptr;
    size_t n = 0;
    VkBase64Decode(text, &out, &n);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  std::free(text);
  // Counts decoded bytes, not base64 characters, so decode rates compare with encode rates.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void decode_ref(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  char* text = nullptr;
  VkBase64Encode(in.data(), in.size(), &text);
  std::string s(text);
  std::free(text);
  for (auto _ : st) {
    // Ample room, since every 4 characters decode to 3 bytes.
    auto* out = static_cast<unsigned char*>(std::malloc(s.size() + 1));
    EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

}  // namespace

// 48 divides by 3 and needs no padding; 8192 leaves 2 bytes over and ends in one "=".
BENCHMARK(encode_ours)->Name("encode/ours")->Arg(48)->Arg(8192);
BENCHMARK(encode_ref)->Name("encode/ref")->Arg(48)->Arg(8192);
BENCHMARK(decode_ours)->Name("decode/ours")->Arg(48)->Arg(8192);
BENCHMARK(decode_ref)->Name("decode/ref")->Arg(48)->Arg(8192);
