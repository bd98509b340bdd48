// Readers, subject fields, ASN.1 times and the CA tests.
#include "store/x509/fwx509.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/x509/fwx509_ptr.h"
#include "store/x509/fwx509_util.h"

namespace {

// Refuses every request for a password: OpenSSL's own default would prompt
// on the terminal, which a daemon has not got.
int no_password(char*, int, int, void*) { return 0; }

// The BIO reads the caller's bytes in place and makes no copy, so they must outlive it. Null also
// stands for empty or oversized input, which lets callers that pass this test narrow `len` to
// `long` without loss.
BioPtr mem_bio(const unsigned char* p, size_t len) {
  // BIO_new_mem_buf reads a length of -1 as "up to the terminator".
  if (p == nullptr || len == 0 || len > static_cast<size_t>(INT32_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(p, static_cast<int>(len)));
}

bool read_file(const char* path, size_t max, std::string* out) {
  return path != nullptr && vk_read_bounded(path, max, out) == 0;
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Tries PEM through the BIO, then DER from the start of the same bytes. The PEM attempt consumes
// the BIO, so the DER attempt goes back to `p` itself.
X509* crt_from_mem(const unsigned char* p, size_t len) {
  BioPtr bio = mem_bio(p, len);
  if (!bio) return nullptr;
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
  if (x == nullptr) {
    // d2i functions advance the pointer they are given, so a copy is passed.
    const unsigned char* q = p;
    x = d2i_X509(nullptr, &q, static_cast<long>(len));
  }
  // A failed PEM attempt leaves errors queued even when the DER attempt then succeeds, so the
  // queue is cleared on both outcomes.
  ERR_clear_error();
  return x;
}

// Decides the format for fw_x509_crl_from_mem. The BEGIN marker may stand anywhere in its line,
// and the END marker is searched from the start of that line, not from the BEGIN marker.
bool is_pem_crl(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN X509 CRL----";
  constexpr std::string_view kEnd = "-----END X509 CRL-----";
  size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return false;
  // For "x\n-----BEGIN X509 CRL-----" the marker is at 2 and the newline at 1, so the line starts
  // at 2. With no newline before the marker, the line starts at 0.
  size_t nl = text.rfind('\n', b);
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  return text.find(kEnd, line_start) != std::string_view::npos;
}

}  // namespace

X509* extrai_x509_crt_fp(const char* arquivo) {
  std::string data;
  if (!read_file(arquivo, kX509MaxCertFile, &data)) return nullptr;
  return crt_from_mem(bytes_of(data), data.size());
}

X509* extrai_x509_crt(const unsigned char* cert, int certlen) {
  if (certlen <= 0) return nullptr;
  return crt_from_mem(cert, static_cast<size_t>(certlen));
}

EVP_PKEY* extrai_priv_key(const unsigned char* key, int keylen) {
  if (keylen <= 0) return nullptr;
  BioPtr bio = mem_bio(key, static_cast<size_t>(keylen));
  if (!bio) return nullptr;
  // For an encrypted PEM key `no_password` supplies nothing, so the decryption fails and the call
  // returns null instead of waiting for input.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
  if (k == nullptr) {
    const unsigned char* q = key;
    k = d2i_AutoPrivateKey(nullptr, &q, keylen);
  }
  ERR_clear_error();
  return k;
}

int extrai_priv_key_pwd_cb(char* buf, int size, int rwflag, void* userdata) {
  if (rwflag != 0 || userdata == nullptr || buf == nullptr || size <= 0) return 0;
  const char* pwd = static_cast<const char*>(userdata);
  // `pwd` is scanned for at most `size` bytes, so a longer password is cut to fit OpenSSL's
  // buffer. "abc" returns 3; the length carries the end of the text, as no terminator is written.
  size_t n = strnlen(pwd, static_cast<size_t>(size));
  std::memcpy(buf, pwd, n);
  return static_cast<int>(n);
}

EVP_PKEY* extrai_priv_key_pwd(const unsigned char* key, int keylen, const char* pwd) {
  if (keylen <= 0) return nullptr;
  // The callback argument is a plain `void*`, hence the cast; extrai_priv_key_pwd_cb only reads
  // through it.
  void* u = const_cast<char*>(pwd);
  EVP_PKEY* k = nullptr;
  if (BioPtr bio = mem_bio(key, static_cast<size_t>(keylen))) {
    k = PEM_read_bio_PrivateKey(bio.get(), nullptr, extrai_priv_key_pwd_cb, u);
  }
  if (k == nullptr) {
    // The PEM attempt has moved the first BIO's read position, so the DER attempt needs a fresh
    // one over the same bytes.
    if (BioPtr bio = mem_bio(key, static_cast<size_t>(keylen)))
      k = d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, extrai_priv_key_pwd_cb, u);
  }
  ERR_clear_error();
  return k;
}

X509_CRL* fw_x509_crl_from_mem(const unsigned char* data, size_t len) {
  BioPtr bio = mem_bio(data, len);
  if (!bio) return nullptr;
  X509_CRL* crl = nullptr;
  // Unlike the certificate reader, this one commits to one format: data with both PEM markers that
  // fails to parse gives null, with no DER attempt. The view is built only after mem_bio has
  // refused null and empty data.
  if (is_pem_crl(std::string_view(reinterpret_cast<const char*>(data), len))) {
    crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, no_password, nullptr);
  } else {
    const unsigned char* q = data;
    crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(len));
  }
  ERR_clear_error();
  return crl;
}

X509_CRL* extrai_x509_crl_fp(const char* arquivo) {
  std::string data;
  if (!read_file(arquivo, kX509MaxCrlFile, &data)) return nullptr;
  return fw_x509_crl_from_mem(bytes_of(data), data.size());
}

int fw_x509_init() {
  const uint64_t opts = OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG;
  return OPENSSL_init_crypto(opts, nullptr) == 1 ? 0 : -1;
}

// ---- subject fields

void fw_x509_parse_name(const char* nome, const char* campo, char* buffer, int len) {
  if (buffer == nullptr || len <= 0) return;
  // Emptied before the other arguments are tested, so every later return leaves a terminated text.
  buffer[0] = '\0';
  if (nome == nullptr || campo == nullptr || campo[0] == '\0') return;
  const char* start = std::strstr(nome, campo);
  if (start == nullptr) return;
  start += std::strlen(campo);
  // A comma wins even over an earlier slash: with key "O=", "/O=Org/CN=a,b" gives "Org/CN=a",
  // while "/O=Org/CN=a" gives "Org".
  const char* end = std::strchr(start, ',');
  if (end == nullptr) end = std::strchr(start, '/');
  size_t n = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
  std::memcpy(buffer, start, n);
  buffer[n] = '\0';
}

namespace {

// A value as OpenSSL's one-line form writes it, which is what stored subject
// filters were written from: printable ASCII as it is, any other byte as
// "\xHH"; a GeneralString whose length is a multiple of four and whose
// characters are all in the fourth byte is read as four-byte characters.
std::string oneline_value(const ASN1_STRING* s) {
  const unsigned char* q = ASN1_STRING_get0_data(s);
  const int num = ASN1_STRING_length(s);
  bool keep[4] = {true, true, true, true};
  // The bytes 00 00 00 41 give "A" here, because only every fourth byte is kept. In any other
  // string type they give "\x00\x00\x00A".
  if (ASN1_STRING_type(s) == V_ASN1_GENERALSTRING && num % 4 == 0) {
    bool nonzero[4] = {false, false, false, false};
    for (int j = 0; j < num; j++)
      if (q[j] != 0) nonzero[j & 3] = true;
    if (!(nonzero[0] || nonzero[1] || nonzero[2])) keep[0] = keep[1] = keep[2] = false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int j = 0; j < num; j++) {
    if (!keep[j & 3]) continue;
    const unsigned char c = q[j];
    // Byte E9 becomes the four characters "\xE9". Zero bytes are escaped too, so the result holds
    // no embedded terminator and can be copied as a C string.
    if (c < ' ' || c > '~') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The first entry of field `nid` of `name`, cut at its first comma and to
// `size` - 1 characters, into `field`; empty when there is none.
void subject_field(const X509_NAME* name, int nid, char* field, size_t size) {
  // `size` must be at least 1: this write and the `size` - 1 below depend on it.
  field[0] = '\0';
  // The -1 starts the search before the first entry, so entry 0 is considered as well.
  const int i = name != nullptr ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
  if (i < 0) return;
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  if (v == nullptr) return;
  std::string text = oneline_value(v);
  text = text.substr(0, text.find(','));
  // The limit counts characters after escaping, so one escaped byte uses four of them.
  if (text.size() > size - 1) text.resize(size - 1);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

}  // namespace

void fw_x509_preenche_nome(X509* x509, fw_x509_group* group) {
  if (group == nullptr) return;
  // The name belongs to the certificate and is not freed here. A null certificate passes a null
  // name on, which empties every field.
  const X509_NAME* s = x509 != nullptr ? X509_get_subject_name(x509) : nullptr;
  subject_field(s, NID_commonName, group->name, sizeof group->name);
  subject_field(s, NID_organizationalUnitName, group->dep, sizeof group->dep);
  subject_field(s, NID_organizationName, group->company, sizeof group->company);
  subject_field(s, NID_localityName, group->city, sizeof group->city);
  subject_field(s, NID_stateOrProvinceName, group->state, sizeof group->state);
  subject_field(s, NID_countryName, group->country, sizeof group->country);
  subject_field(s, NID_pkcs9_emailAddress, group->email, sizeof group->email);
}

int fw_x509_preenche_nome_by_buf(const unsigned char* buf, int len, fw_x509_group* group) {
  X509Ptr x(extrai_x509_crt(buf, len));
  if (!x) return -1;
  fw_x509_preenche_nome(x.get(), group);
  return 0;
}

// ---- files of the x509 directories

namespace fwx509 {

// Refusing "/" keeps a name from leading into another directory. On false `*path` is not touched.
bool dir_file(const char* dir, const char* name, std::string* path) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return false;
  *path = vk_root_path(std::string(dir) + "/" + name);
  return true;
}

// Gives the hash as the zero-padded prefix of the directory's file names: 0x1a2b becomes
// "00001a2b". Callers must test for the empty text returned on failure, since an empty prefix
// would match every file.
std::string name_hash_text(const X509_NAME* name) {
  int ok = 0;
  const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  ERR_clear_error();
  if (ok != 1) return "";
  char text[20];
  std::snprintf(text, sizeof text, "%08lx", h);
  return text;
}

}  // namespace fwx509

namespace {

// `unique_ptr` runs its deleter only on a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

namespace fwx509 {

// The result reports on the directory, not on the CRL: false means it could not be opened, and
// true with `*crl` null means no matching CRL was found.
bool find_issuer_crl(const X509_NAME* issuer, X509CrlPtr* crl) {
  crl->reset();
  const std::string hash = name_hash_text(issuer);
  DirPtr dir(opendir(vk_root_path(kX509CrlDir).c_str()));
  if (!dir) return false;
  // Tested after the directory is opened, so an unopenable directory is reported even when the
  // name has no hash.
  if (hash.empty()) return true;
  while (const dirent* e = readdir(dir.get())) {
    if (std::strncmp(e->d_name, hash.c_str(), hash.size()) != 0) continue;
    std::string path;
    if (!dir_file(kX509CrlDir, e->d_name, &path)) continue;
    X509CrlPtr c(extrai_x509_crl_fp(path.c_str()));
    // Different names can share a hash, so the prefix only selects candidates and the full issuer
    // comparison decides. A file that does not read is passed over.
    if (c && X509_NAME_cmp(X509_CRL_get_issuer(c.get()), issuer) == 0) {
      *crl = std::move(c);
      return true;
    }
  }
  return true;
}

}  // namespace fwx509

int fw_procura_arquivo_ca(X509_NAME* nomeca, char arqNome[12]) {
  if (arqNome == nullptr) return 1;
  std::memset(arqNome, 0, 12);
  if (nomeca == nullptr) return 1;
  const std::string hash = fwx509::name_hash_text(nomeca);
  DirPtr dir(opendir(vk_root_path(kX509CaDir).c_str()));
  if (!dir || hash.empty()) return 1;
  while (const dirent* e = readdir(dir.get())) {
    // A longer name would not fit `arqNome` whole, and a cut name is another file.
    if (std::strlen(e->d_name) > 11 || std::strncmp(e->d_name, hash.c_str(), hash.size()) != 0) continue;
    std::string path;
    if (!fwx509::dir_file(kX509CaDir, e->d_name, &path)) continue;
    X509Ptr ca(extrai_x509_crt_fp(path.c_str()));
    // The hash prefix alone does not identify the CA, so the subject is compared in full before
    // the name is handed out.
    if (ca && X509_NAME_cmp(X509_get_subject_name(ca.get()), nomeca) == 0) {
      // At most 11 characters plus the terminator, which exactly fills the 12 bytes.
      std::memcpy(arqNome, e->d_name, std::strlen(e->d_name) + 1);
      return 0;
    }
  }
  return 1;
}

// ---- times

namespace {

bool two_digits(const unsigned char* p, int* v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

}  // namespace

time_t fw_extrai_ans1time(const ASN1_TIME* tempo) {
  if (tempo == nullptr) return 0;
  size_t digits;
  // The string type is tested first because it fixes the layout: 12 digits with a two-digit year,
  // or 14 with a four-digit one.
  if (ASN1_STRING_type(tempo) == V_ASN1_UTCTIME && ASN1_UTCTIME_check(tempo) == 1) {
    digits = 12;
  } else if (ASN1_STRING_type(tempo) == V_ASN1_GENERALIZEDTIME && ASN1_GENERALIZEDTIME_check(tempo) == 1) {
    digits = 14;
  } else {
    ERR_clear_error();
    return 0;
  }
  const unsigned char* p = ASN1_STRING_get0_data(tempo);
  const size_t len = static_cast<size_t>(ASN1_STRING_length(tempo));
  // Catches a time without seconds such as "2401011200Z", 11 bytes long. With a zone,
  // "2401011200+0100" is long enough, but its sixth pair is "+0", which two_digits refuses.
  if (len < digits) return 0;
  int f[7];  // century (GeneralizedTime only), year, month, day, hour, minute, second
  // The pairs are aligned to the end of `f`: 14 digits fill f[0] to f[6], 12 digits fill f[1] to
  // f[6]. f[0] then stays unset and must not be read.
  const int n = static_cast<int>(digits / 2);
  for (int i = 0; i < n; i++)
    if (!two_digits(p + 2 * i, &f[7 - n + i])) return 0;
  struct tm tm {};
  // `tm_year` counts from 1900: 20 and 24 give 124, and so does a UTCTime year of 24, while 99
  // stays 99.
  if (digits == 14)
    tm.tm_year = f[0] * 100 + f[1] - 1900;
  else
    tm.tm_year = f[1] < 69 ? f[1] + 100 : f[1];
  tm.tm_mon = f[2] - 1;
  tm.tm_mday = f[3];
  tm.tm_hour = f[4];
  tm.tm_min = f[5];
  tm.tm_sec = f[6];
  // The zone is an offset from UTC, so the time read is converted as UTC.
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return 0;
  // `z` is the index just after the seconds. A fraction is skipped and does not change the result;
  // it has to be passed to reach the zone.
  size_t z = digits;
  if (digits == 14 && z < len && p[z] == '.') {
    for (z++; z < len && p[z] >= '0' && p[z] <= '9';) z++;
  }
  int hh, mm;
  if (z + 5 <= len && (p[z] == '+' || p[z] == '-') && two_digits(p + z + 1, &hh) && two_digits(p + z + 3, &mm)) {
    // "20240101120000.5+0100" arrives here with `z` at 16 and an offset of 3600, so 12:00 becomes
    // 11:00 UTC. With "-0100" it would become 13:00. A final "Z" skips this block.
    const time_t off = hh * 3600 + mm * 60;
    t = p[z] == '-' ? t + off : t - off;
  }
  return t;
}

char* timestring(const ASN1_TIME* time) {
  if (time == nullptr) return nullptr;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), time) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, which has no terminator and goes away with the BIO,
  // hence the copy into malloc memory.
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n < 0) return nullptr;
  char* out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (out == nullptr) return nullptr;
  if (n > 0) std::memcpy(out, data, static_cast<size_t>(n));
  out[n] = '\0';
  return out;
}

// ---- CA tests

int fw_checa_basic_constraints(X509* x509) {
  if (x509 == nullptr) return 0;
  const int n = X509_get_ext_count(x509);
  for (int i = 0; i < n; i++) {
    X509_EXTENSION* ext = X509_get_ext(x509, i);
    // Walks the extensions one by one instead of using the cached flags ca_check reads. One that
    // does not decode or does not say CA is passed over, so a later one can still give 1.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_basic_constraints) continue;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext));
    ERR_clear_error();
    if (bc == nullptr) continue;
    // Read before the decoded structure is freed on the next line.
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    if (ca) return 1;
  }
  return 0;
}

int ca_check(X509* x) {
  if (x == nullptr) return 0;
  // Decodes the extensions into OpenSSL's cached flags.
  X509_check_purpose(x, -1, 0);
  ERR_clear_error();
  const uint32_t flags = X509_get_extension_flags(x);
  // Tested first, so keyUsage overrules basicConstraints: a certificate marked CA whose keyUsage
  // lacks keyCertSign gives 0. Without a keyUsage extension nothing is restricted here.
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) == 0) return 0;
  if ((flags & EXFLAG_BCONS) != 0) return (flags & EXFLAG_CA) != 0 ? 1 : 0;
  // Both bits must be set: a version 1 certificate that is not self-signed, or a self-signed
  // version 3 one without basicConstraints, falls through to 2.
  if ((flags & (EXFLAG_V1 | EXFLAG_SS)) == (EXFLAG_V1 | EXFLAG_SS)) return 3;
  return 2;
}
