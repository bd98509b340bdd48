// Arbitrary documents through the captive-portal and single-sign-on
// settings readers.  Whatever they accept holds terminated texts and name
// lists whose count matches their array, and packs to a document that reads
// back and packs to the same text again; whatever they refuse leaves an
// all-zero record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/captive_portal/clfwcaptive_portal.h"
#include "modules/xsg/clfwxsg.h"

namespace {

template <size_t N>
void check_text(const char (&t)[N]) {
  if (strnlen(t, N) >= N) std::abort();
}

void check_names(char** names, int n) {
  if ((names == nullptr) != (n == 0) || n < 0) std::abort();
  for (int i = 0; i < n; ++i)
    if (names[i] == nullptr || strnlen(names[i], 37) >= 37) std::abort();
}

// Packs the record, reads the text back and packs that again: both texts
// must be the same, or the writer and the reader disagree.
template <typename T>
void check_round_trip(const T& r, int (*pack)(char**, int*, const T*), int (*unpack)(const char*, int, T*),
                      void (*release)(T*)) {
  char* first = nullptr;
  int n1 = 0;
  if (pack(&first, &n1, &r) != 0) std::abort();
  T back;
  if (unpack(first, n1, &back) != 0) std::abort();
  char* second = nullptr;
  int n2 = 0;
  if (pack(&second, &n2, &back) != 0) std::abort();
  if (n1 != n2 || std::memcmp(first, second, static_cast<size_t>(n1)) != 0) std::abort();
  release(&back);
  std::free(first);
  std::free(second);
}

template <typename T>
bool all_zero(const T& r) {
  static const T zero{};
  return std::memcmp(&r, &zero, sizeof r) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* doc = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  fwcaptive_portal_conf c;
  std::memset(&c, 0x5A, sizeof c);
  if (desempacota_captive_portal(doc, len, &c) == 0) {
    check_text(c.url);
    check_text(c.password);
    check_text(c.default_acl);
    check_text(c.oauth_acl);
    check_names(c.hosts_ents, c.n_hosts_ents);
    check_names(c.auth_ents, c.n_auth_ents);
    check_round_trip<fwcaptive_portal_conf>(c, empacota_captive_portal, desempacota_captive_portal, fwwlp_conf_release);
    fwwlp_conf_release(&c);
  } else if (len > 0 && !all_zero(c)) {
    std::abort();
  }

  fwxsg x;
  std::memset(&x, 0x5A, sizeof x);
  if (desempacota_xsg(doc, len, &x) == 0) {
    check_text(x.password);
    check_text(x.default_acl);
    check_text(x.ip);
    check_names(x.auth_ents, x.n_auth_ents);
    check_round_trip<fwxsg>(x, empacota_xsg, desempacota_xsg, clfwxsg_release);
    clfwxsg_release(&x);
  } else if (len > 0 && !all_zero(x)) {
    std::abort();
  }
  return 0;
}
