// MD5, SHA-1 and Blowfish-CBC against OpenSSL's EVP on 64-byte and 8 KiB
// inputs.  Both sides set their key once and, per message, start a fresh
// digest or a fresh IV, as the session daemon does per datagram.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/crypto/fwbfish.h"
#include "runtime/crypto/fwsha.h"
#include "runtime/crypto/md5.h"

namespace {

std::vector<unsigned char> input(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

void set_bytes(benchmark::State& st) { st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0)); }

// OpenSSL's providers stay loaded for the whole run.  Once a program loads
// a provider itself, the default one is no longer loaded on demand, so a
// reference that unloaded what it loaded would leave every reference run
// after it without algorithms: each EVP call would fail at once and the
// reference would time nothing.
bool providers_loaded() {
  static const bool loaded = OSSL_PROVIDER_load(nullptr, "default") != nullptr &&
                             OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;  // Blowfish lives there
  return loaded;
}

using Digest = void (*)(const std::vector<unsigned char>& in, unsigned char* out);

void md5_of(const std::vector<unsigned char>& in, unsigned char* out) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, in.data(), static_cast<vku32>(in.size()));
  MD5Final(out, &ctx);
}

void sha1_of(const std::vector<unsigned char>& in, unsigned char* out) {
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  SHA1Update(&ctx, in.data(), static_cast<vku32>(in.size()));
  SHA1Final(out, &ctx);
}

void hash_ours(benchmark::State& st, Digest ours) {
  auto in = input(static_cast<size_t>(st.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : st) {
    ours(in, out);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(st);
}

// The reference digest; every EVP result is checked, and the first digest
// must equal ours, so a reference that does nothing cannot pass for fast.
void hash_ref(benchmark::State& st, const char* name, size_t len, Digest ours) {
  auto in = input(static_cast<size_t>(st.range(0)));
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      providers_loaded() ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr, &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || !ctx) {
    st.SkipWithError("OpenSSL has no such digest");
    return;
  }
  unsigned char out[EVP_MAX_MD_SIZE], expected[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ours(in, expected);
  for (auto _ : st) {
    if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 ||
        n != len || std::memcmp(out, expected, len) != 0) {
      st.SkipWithError("OpenSSL digest failed or differs from ours");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(st);
}

void md5_ours(benchmark::State& st) { hash_ours(st, md5_of); }
void md5_ref(benchmark::State& st) { hash_ref(st, "MD5", MD5_DIGEST_LEN, md5_of); }
void sha1_ours(benchmark::State& st) { hash_ours(st, sha1_of); }
void sha1_ref(benchmark::State& st) { hash_ref(st, "SHA1", SHA1_DIGEST_LEN, sha1_of); }

void bf_cbc_ours(benchmark::State& st) {
  auto buf = input(static_cast<size_t>(st.range(0)));
  BLOWFISH_KEY key;
  blowfish_set_key(&key, kKey, sizeof kKey);
  for (auto _ : st) {
    blowfish_cbc_encrypt(&key, buf.data(), static_cast<int>(buf.size()), kIv);
    benchmark::DoNotOptimize(buf.data());
  }
  set_bytes(st);
}

// The reference cipher; every EVP result is checked, and the first
// encryption must equal ours.
void bf_cbc_ref(benchmark::State& st) {
  auto buf = input(static_cast<size_t>(st.range(0)));
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> bf(
      providers_loaded() ? EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr) : nullptr, &EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!bf || !ctx) {
    st.SkipWithError("no Blowfish in OpenSSL (legacy provider missing)");
    return;
  }
  auto expected = buf;
  BLOWFISH_KEY key;
  blowfish_set_key(&key, kKey, sizeof kKey);
  blowfish_cbc_encrypt(&key, expected.data(), static_cast<int>(expected.size()), kIv);
  auto out = buf;
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), bf.get(), kKey, kIv, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, buf.data(), static_cast<int>(buf.size())) != 1 ||
      len != static_cast<int>(buf.size()) || out != expected) {
    st.SkipWithError("OpenSSL Blowfish-CBC failed or differs from ours");
    return;
  }
  for (auto _ : st) {
    // Fresh IV, same key.
    if (EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, kIv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(), static_cast<int>(buf.size())) != 1 ||
        len != static_cast<int>(buf.size())) {
      st.SkipWithError("OpenSSL Blowfish-CBC failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  set_bytes(st);
}

}  // namespace

BENCHMARK(md5_ours)->Name("md5/ours")->Arg(64)->Arg(8192);
BENCHMARK(md5_ref)->Name("md5/ref")->Arg(64)->Arg(8192);
BENCHMARK(sha1_ours)->Name("sha1/ours")->Arg(64)->Arg(8192);
BENCHMARK(sha1_ref)->Name("sha1/ref")->Arg(64)->Arg(8192);
BENCHMARK(bf_cbc_ours)->Name("bf_cbc/ours")->Arg(64)->Arg(8192);
BENCHMARK(bf_cbc_ref)->Name("bf_cbc/ref")->Arg(64)->Arg(8192);
