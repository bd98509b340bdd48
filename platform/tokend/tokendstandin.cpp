/*
 * Answers one smart-card request per connection, either with the next scripted step or with the
 * result of checking the certificate, signature and user. serve records the request and takes the
 * step under the lock; check takes the same lock for its user search, so serve must have released
 * it by then. Known users come from the users file at start and from add_user.
 */
#include "tokend/tokendstandin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "store/auth/fwverify.h"

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// d2i_X509 moves the pointer it is given, so it works on the copy q and the PEM attempt still
// starts at p. The result is null when neither form can be read.
X509Ptr read_cert(const vku8* p, size_t n) {
  const unsigned char* q = p;
  X509* x = d2i_X509(nullptr, &q, static_cast<long>(n));
  if (x == nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(p, static_cast<int>(n)), BIO_free);
    if (b != nullptr) x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  }
  return X509Ptr(x, X509_free);
}

std::string name_entry(const X509_NAME* name, int nid) {
  char buf[256] = "";
  // A missing entry gives a negative result and becomes an empty string; a value longer than 255
  // bytes is cut to fit buf.
  if (name == nullptr || X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf) < 0) return "";
  return buf;
}

bool signature_ok(X509* cert, const card_req_auth& req) {
  KeyPtr key(X509_get_pubkey(cert), EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL reports 1 for success and 0 or a negative number otherwise, so the results are
  // compared with 1.
  return key != nullptr && ctx != nullptr &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), req.signature, req.sig_len, req.challenge, sizeof req.challenge) == 1;
}

}  // namespace

int TokendStandIn::start(const std::string& root) {
  std::ifstream in(root + TOKEND_USERS_FILE);
  // A missing file leaves the stream failed and adds no users. A line with a name alone gives an
  // empty profile.
  for (std::string line; in && std::getline(in, line);) {
    std::istringstream words(line);
    TokendUser u;
    if (!(words >> u.name) || u.name[0] == '#') continue;
    words >> u.profile;
    add_user(u);
  }
  if (server_.start(root + FWTOKEND_SOCK_PATH, [this](StandInConnection& c) { serve(c); }) != 0) {
    stop();
    return -1;
  }
  return 0;
}

void TokendStandIn::stop() { server_.stop(); }

void TokendStandIn::add_user(const TokendUser& u) {
  std::lock_guard<std::mutex> g(lock_);
  users_.push_back(u);
}

void TokendStandIn::script(std::vector<TokendStep> steps) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = std::move(steps);
}

std::vector<card_req_auth> TokendStandIn::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void TokendStandIn::serve(StandInConnection& c) {
  card_req_auth req;
  if (!c.read(&req, sizeof req)) return;
  TokendStep step;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(req);
    if (!script_.empty()) {
      step = script_.front();
      script_.erase(script_.begin());
      scripted = true;
    }
  }
  if (step.hold) {
    // Nothing more comes from the client: this read ends when it goes.
    char b;
    c.read(&b, 1);
    return;
  }
  card_resp_auth ans{};
  if (scripted) {
    ans.result = step.result;
    fwverify_set_text(ans.user.name, sizeof ans.user.name, step.name.c_str());
  } else {
    ans = check(req);
  }
  // A step with len 100 sends the first 100 bytes; a len above the answer's size is held to that
  // size.
  c.write(&ans, std::min(step.len, sizeof ans));
}

card_resp_auth TokendStandIn::check(const card_req_auth& req) {
  card_resp_auth ans{};
  ans.result = FWTOKEND_BAD_CERT;
  // The lengths come from the client and later bound the reads of both arrays, so they are checked
  // first.
  if (req.sig_len > sizeof req.signature || req.cert_len > sizeof req.cert_x509) return ans;
  X509Ptr cert = read_cert(req.cert_x509, req.cert_len);
  if (cert == nullptr) return ans;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = name_entry(subject, NID_commonName);
  // The names are filled in before the signature is checked, so a refusal for a bad signature or
  // an unknown user still carries them.
  fwverify_set_text(ans.user.name, sizeof ans.user.name, cn.c_str());
  fwverify_set_text(ans.user.email, sizeof ans.user.email, name_entry(subject, NID_pkcs9_emailAddress).c_str());
  fwverify_set_text(ans.user.company, sizeof ans.user.company, name_entry(subject, NID_organizationName).c_str());
  fwverify_set_text(ans.user.country, sizeof ans.user.country, name_entry(subject, NID_countryName).c_str());
  fwverify_set_text(ans.nome_ca, sizeof ans.nome_ca,
                    name_entry(X509_get_issuer_name(cert.get()), NID_commonName).c_str());
  if (!signature_ok(cert.get(), req)) {
    ans.result = TOKEND_BAD_SIGNATURE;
    return ans;
  }
  std::lock_guard<std::mutex> g(lock_);
  // The first user with this name wins, so adding the same name again does not change the profile
  // answered.
  for (const TokendUser& u : users_)
    if (u.name == cn) {
      ans.result = FWTOKEND_OK;
      fwverify_set_text(ans.profile, sizeof ans.profile, u.profile.c_str());
      return ans;
    }
  ans.result = TOKEND_UNKNOWN_USER;
  return ans;
}
