// The session request's RSA block.  Every worker pays this once per session
// request.
//
// "rsa_block": the key store's decryption (OpenSSL's EVP with the factors
// found at load, CRT, blinding, a context per call, the little-endian
// turn-arounds) against the bare exponentiation c^d mod n in constant time
// through BN without CRT, the whole of what the block needs with only n, e
// and d.  Goal: above 1 (CRT does two half-size exponentiations, about a
// quarter of the work each).
// "rsa_crt": the same decryption with the key in its two forms, CRT against
// n, e and d alone; both rates are printed (items_per_second).
// "replay_full": the repeat check every session request makes, with the
// list of recent digests full against empty.  Goal: at least 0.3 (the full
// list's entries are cold in the cache, which alone about doubles a look-
// up).  The walk over all 8192 digests that the check first was took about
// 5 us a request here, near 0.01.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>

#include "personad/clfwpersona.h"
#include "personad/fwpersonad_replay.h"

namespace {

struct Key {
  fwpersonad_cert cert;
  vku8 priv[FWPERSONAD_RSA_BYTES];
  vku8 block[FWPERSONAD_RSA_BYTES];  // an encrypted request
  Key() {
    if (fw_gera_prof_cert(&cert, priv) != 0) std::abort();
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* m = BN_new();
    BIGNUM* c = BN_new();
    BIGNUM* e = BN_lebin2bn(cert.rsa_publica, 128, nullptr);
    BIGNUM* n = BN_lebin2bn(cert.modulo_rsa, 128, nullptr);
    BN_set_word(m, 0x1234567);
    BN_lshift(m, m, 900);
    BN_mod_exp(c, m, e, n, ctx);
    BN_bn2lebinpad(c, block, 128);
    BN_free(m);
    BN_free(c);
    BN_free(e);
    BN_free(n);
    BN_CTX_free(ctx);
  }
};

const Key& key() {
  static const Key k;
  return k;
}

void decrypt_with(benchmark::State& st, ProfRsaForm form) {
  ProfRsaKeyPtr k = prof_rsa_key(key().cert, key().priv, nullptr, form);
  if (!k) {
    st.SkipWithError("key refused");
    return;
  }
  for (auto _ : st) {
    vku8 b[FWPERSONAD_RSA_BYTES];
    std::memcpy(b, key().block, sizeof b);
    if (prof_rsa_decrypt(*k, b) != 0) st.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(b);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_rsa_block_ours(benchmark::State& st) { decrypt_with(st, ProfRsaForm::kCrt); }
void BM_rsa_crt_ref(benchmark::State& st) { decrypt_with(st, ProfRsaForm::kPlain); }

void BM_rsa_block_ref(benchmark::State& st) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = BN_lebin2bn(key().priv, 128, nullptr);
  BIGNUM* n = BN_lebin2bn(key().cert.modulo_rsa, 128, nullptr);
  BIGNUM* c = BN_new();
  BIGNUM* m = BN_new();
  for (auto _ : st) {
    vku8 b[FWPERSONAD_RSA_BYTES];
    BN_lebin2bn(key().block, 128, c);
    BN_mod_exp_mont_consttime(m, c, d, n, ctx, nullptr);
    BN_bn2lebinpad(m, b, 128);
    benchmark::DoNotOptimize(b);
  }
  st.SetItemsProcessed(st.iterations());
  BN_free(m);
  BN_free(c);
  BN_free(n);
  BN_clear_free(d);
  BN_CTX_free(ctx);
}

// Each step takes a new digest.  Full: at one moment, so the oldest makes
// room once the list holds FWP_REPLAY_MAX; empty: one second later each
// time with no window, so the one before has expired.  Both drop one digest
// and add one a step.
void replay_steps(benchmark::State& st, bool full) {
  fwpersonad_replay r;
  vku8 md5[MD5_DIGEST_LEN] = {};
  vku32 n = 0;
  auto step = [&] {
    ++n;
    std::memcpy(md5, &n, sizeof n);
    md5[15] = static_cast<vku8>(n * 131);
    return fwpersonad_replay_take(&r, md5, 0x0100007Fu, 1, full ? 1000 : n, full ? 900 : 0);
  };
  for (vku32 i = 0; i < FWP_REPLAY_MAX + 1; ++i) step();
  for (auto _ : st) benchmark::DoNotOptimize(step());
}

void BM_replay_full_ours(benchmark::State& st) { replay_steps(st, true); }
void BM_replay_full_ref(benchmark::State& st) { replay_steps(st, false); }

}  // namespace

BENCHMARK(BM_replay_full_ours)->Name("replay_full/ours");
BENCHMARK(BM_replay_full_ref)->Name("replay_full/ref");
BENCHMARK(BM_rsa_block_ours)->Name("rsa_block/ours");
BENCHMARK(BM_rsa_block_ref)->Name("rsa_block/ref");
BENCHMARK(BM_rsa_block_ours)->Name("rsa_crt/ours");
BENCHMARK(BM_rsa_crt_ref)->Name("rsa_crt/ref");
