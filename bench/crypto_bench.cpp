// MD5, SHA-1 and Blowfish-CBC against OpenSSL's EVP on 64-byte and 8 KiB
// inputs.  Both sides set their key once and, per message, start a fresh
// digest or a fresh IV, as the session daemon does per datagram.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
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

template <class Ctx, size_t N>
void hash_ours(benchmark::State& st, void (*init)(Ctx*), void (*update)(Ctx*, const void*, vku32),
               void (*final)(vku8*, Ctx*)) {
  auto in = input(static_cast<size_t>(st.range(0)));
  vku8 out[N];
  for (auto _ : st) {
    Ctx ctx;
    init(&ctx);
    update(&ctx, in.data(), static_cast<vku32>(in.size()));
    final(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(st);
}

void hash_ref(benchmark::State& st, const char* name) {
  auto in = input(static_cast<size_t>(st.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : st) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  set_bytes(st);
}

void md5_ours(benchmark::State& st) { hash_ours<MD5_CTX, MD5_DIGEST_LEN>(st, MD5Init, MD5Update, MD5Final); }
void md5_ref(benchmark::State& st) { hash_ref(st, "MD5"); }
void sha1_ours(benchmark::State& st) { hash_ours<SHA1_CTX, SHA1_DIGEST_LEN>(st, SHA1Init, SHA1Update, SHA1Final); }
void sha1_ref(benchmark::State& st) { hash_ref(st, "SHA1"); }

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

void bf_cbc_ref(benchmark::State& st) {
  auto buf = input(static_cast<size_t>(st.range(0)));
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  if (legacy == nullptr || bf == nullptr) {
    st.SkipWithError("no Blowfish in OpenSSL (legacy provider missing)");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, bf, kKey, kIv, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  for (auto _ : st) {
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kIv, nullptr);  // fresh IV, same key
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(bf);
  OSSL_PROVIDER_unload(deflt);
  OSSL_PROVIDER_unload(legacy);
  set_bytes(st);
}

}  // namespace

BENCHMARK(md5_ours)->Name("md5/ours")->Arg(64)->Arg(8192);
BENCHMARK(md5_ref)->Name("md5/ref")->Arg(64)->Arg(8192);
BENCHMARK(sha1_ours)->Name("sha1/ours")->Arg(64)->Arg(8192);
BENCHMARK(sha1_ref)->Name("sha1/ref")->Arg(64)->Arg(8192);
BENCHMARK(bf_cbc_ours)->Name("bf_cbc/ours")->Arg(64)->Arg(8192);
BENCHMARK(bf_cbc_ref)->Name("bf_cbc/ref")->Arg(64)->Arg(8192);
