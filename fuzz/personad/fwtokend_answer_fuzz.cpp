// Arbitrary bytes as fwtokend's answer: only exactly one answer is taken, a
// refusal leaves nothing half-read, and every text of a taken answer ends
// inside its field; the smart-card login then copies the user name into the
// request's 63-byte name, which must end inside it too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "personad/fwpersonad_card.h"

namespace {

template <size_t N>
void must_end(const char (&f)[N]) {
  if (strnlen(f, N) >= N) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  card_resp_auth ans;
  if (fwtokend_parse_answer(data, size, &ans) != 0) {
    static const card_resp_auth zero{};
    if (size == sizeof ans || std::memcmp(&ans, &zero, sizeof ans) != 0) std::abort();
    return 0;
  }
  if (size != sizeof ans) std::abort();
  const fw_x509_group& u = ans.user;
  must_end(u.name);
  must_end(u.email);
  must_end(u.company);
  must_end(u.dep);
  must_end(u.city);
  must_end(u.state);
  must_end(u.country);
  must_end(ans.nome_ca);
  must_end(ans.profile);
  fwpersonad_req sess{};
  fwverify_set_text(sess.nome, sizeof sess.nome, u.name);
  must_end(sess.nome);
  return 0;
}
