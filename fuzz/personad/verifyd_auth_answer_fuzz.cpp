// Arbitrary bytes as fwverifyd's answer to the session daemon's requests:
// the record reader, then the terminating of the answer part that the
// status and the operation sent say is read.  Input: one byte for the
// operation sent, then the answer.  Each text the methods go on to read
// ends inside its field, and nothing outside those last bytes changes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "personad/fwpersonad_auth.h"

namespace {

template <size_t N>
void must_end(const char (&f)[N]) {
  if (strnlen(f, N) >= N) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const vku8 op_sent = data[0] % 14;
  proxy_auth_com ans;
  if (fwverify_parse_answer(data + 1, size - 1, &ans) != 0) return 0;
  const proxy_auth_com before = ans;
  termina_resposta(&ans, op_sent);
  size_t changed = 0;
  const auto* a = reinterpret_cast<const vku8*>(&ans);
  const auto* b = reinterpret_cast<const vku8*>(&before);
  for (size_t i = 0; i < sizeof ans; ++i)
    if (a[i] != b[i]) {
      if (a[i] != 0) std::abort();
      ++changed;
    }
  if (changed > 5) std::abort();  // at most the five ends of the answer with the most texts
  if (ans.status == FWVERIFY_ST_OK && op_sent == FWVERIFY_OP_SKEY_CHALLENGE) {
    must_end(ans.u.resp_skey.nome);
    must_end(ans.u.resp_skey.auth);
    must_end(ans.u.resp_skey.challenge);
  } else if (ans.status == FWVERIFY_ST_OK) {
    const proxy_auth_resp_auth& r = ans.u.resp_auth;
    must_end(r.auth);
    must_end(r.perfil);
    must_end(r.mschapv2_success);
    // A walk over the NUL-separated groups stops at the empty name inside.
    size_t at = 0;
    while (at < sizeof r.groups && r.groups[at] != '\0') at += strnlen(r.groups + at, sizeof r.groups - at) + 1;
    if (at >= sizeof r.groups) std::abort();
  } else if (ans.status == FWVERIFY_ST_NEW_PIN) {
    must_end(ans.u.resp_new_pin.pin_srv);
  }
  return 0;
}
