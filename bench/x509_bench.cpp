// Verifying a certificate whose issuer has a CRL of N entries (none of them
// the certificate): ours rescans the CRL directory, reads the issuer's CRL
// file and compares serial numbers after OpenSSL's chain verification; the
// reference reads the same file and lets OpenSSL check revocation itself
// (X509_V_FLAG_CRL_CHECK).  Both read the file on every call, as neither
// caches CRLs.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "runtime/sys/vkroot.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"

namespace {

// Makes a CA, a leaf it signed and a CRL under a temporary root, then times two ways of verifying
// the leaf against them. One Pki, built on first use, serves both benchmarks and both sizes. Each
// benchmark calls use_crl before its timed loop, which leaves the CRL of the wanted size alone in
// the directory, so the cost of making and signing it is not measured.
X509Ptr make_cert(const char* cn, X509_NAME* issuer, EVP_PKEY* key, EVP_PKEY* signer, long serial, bool ca) {
  X509Ptr x(X509_new());
  // Versions count from zero: 2 means v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 3650);
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer gives a self-issued certificate, so the subject must be filled in before this
  // line.
  X509_set_issuer_name(x.get(), issuer != nullptr ? issuer : subject);
  X509_set_pubkey(x.get(), key);
  if (ca) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so it comes last.
  X509_sign(x.get(), signer, EVP_sha256());
  return x;
}

struct Pki {
  std::string root;
  EvpPkeyPtr ca_key{EVP_EC_gen("P-256")}, leaf_key{EVP_EC_gen("P-256")};
  X509Ptr ca, leaf;
  fx509_ca_list list{};
  std::map<int, std::string> crl_files;  // by entry count

  Pki() {
    char dir[] = "/tmp/vk-x509-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    root = dir;
    setenv("VEKMAR_ROOT", dir, 1);
    ca = make_cert("Bench CA", nullptr, ca_key.get(), ca_key.get(), 1, true);
    leaf = make_cert("leaf", X509_get_subject_name(ca.get()), leaf_key.get(), ca_key.get(), 42, false);
    // The list only borrows the pointer; ca keeps ownership and must outlive its use.
    list.x509 = ca.get();
  }
  ~Pki() { std::filesystem::remove_all(root); }

  // The CRL directory holding only a CRL of `n` entries, under the CA's name.
  const std::string& use_crl(int n) {
    auto it = crl_files.find(n);
    const std::string dir = vk_root_path(kX509CrlDir);
    // Emptying the directory keeps a CRL of the other size from being found as well.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    char hash[16];
    // OpenSSL's hashed-directory naming: the issuer name's hash in eight hex digits, then a
    // sequence number.
    std::snprintf(hash, sizeof hash, "%08lx",
                  X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
    const std::string path = dir + "/" + hash + ".0";
    // Each size is generated once and kept as PEM text, so later calls only rewrite the file.
    if (it == crl_files.end()) it = crl_files.emplace(n, make_crl(n)).first;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(it->second.data(), 1, it->second.size(), f);
    std::fclose(f);
    // The returned reference shows the newest path after another call; verify_crl_ref takes a
    // copy.
    static std::string current;
    current = path;
    return current;
  }

  std::string make_crl(int n) {
    X509CrlPtr crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get()));
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 30, 0);
    X509_CRL_set1_lastUpdate(crl.get(), now);
    X509_CRL_set1_nextUpdate(crl.get(), next);
    for (int i = 0; i < n; i++) {
      X509_REVOKED* r = X509_REVOKED_new();
      ASN1_INTEGER* s = ASN1_INTEGER_new();
      // Serials run from 1000000 up, to 1019999 for 20,000 entries, so the leaf's 42 is never
      // among them.
      ASN1_INTEGER_set(s, 1000000L + i);
      X509_REVOKED_set_serialNumber(r, s);
      X509_REVOKED_set_revocationDate(r, now);
      ASN1_INTEGER_free(s);
      // The CRL takes ownership of r, while the serial and date were copied into it and are freed
      // here.
      X509_CRL_add0_revoked(crl.get(), r);
    }
    // Sorting changes the encoded entry order, so it must precede signing.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256());
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(bio.get(), crl.get());
    char* data = nullptr;
    // The bytes belong to the bio, hence the copy into a string before it goes away.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }
};

Pki& pki() {
  static Pki p;
  return p;
}

void verify_crl_ours(benchmark::State& st) {
  Pki& p = pki();
  p.use_crl(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    if (fw_verifica_x509_ex(p.leaf.get(), &p.list, 1) != 0) st.SkipWithError("not verified");
  }
}

void verify_crl_ref(benchmark::State& st) {
  Pki& p = pki();
  const std::string path = p.use_crl(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    X509CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), p.ca.get());
    X509_STORE_add_crl(store.get(), crl.get());
    // Without this flag OpenSSL would ignore the CRL just added and verify the chain alone.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), p.leaf.get(), nullptr);
    if (X509_verify_cert(ctx.get()) != 1) st.SkipWithError("not verified");
  }
}

}  // namespace

// The argument is the CRL's entry count and ends the benchmark's name, so ratios are printed for
// 10 and 20,000 separately.
BENCHMARK(verify_crl_ours)->Name("verify_crl/ours")->Arg(10)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_crl_ref)->Name("verify_crl/ref")->Arg(10)->Arg(20000)->Unit(benchmark::kMicrosecond);
