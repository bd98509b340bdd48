// Arbitrary state-43 payloads, as another cluster member's fwledgerd could
// deliver them, through the handler that applies them to the user-code table.
// A payload of any length but the record's must be refused with the table
// untouched; an accepted one must leave the table sorted, one record per
// key, every text ended inside its field, the key holding the code the
// handler gave, and a code given here (the payload carried none) must be new
// to the table.  No heartbeat segment exists: the member serves every bucket.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "personad/fwpersonad_codes.h"

namespace {

// A root of our own, empty: no fwpulsed segment, no cluster socket.
void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/user_code_state.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("VEKMAR_ROOT", dir.c_str(), 1);
  prof_user_codes_reset();
}

bool terminated(const clfwverify_user_code& r) {
  return std::memchr(r.username, 0, sizeof r.username) != nullptr &&
         std::memchr(r.authenticator, 0, sizeof r.authenticator) != nullptr &&
         std::memchr(r.group, 0, sizeof r.group) != nullptr;
}

int key_cmp(const clfwverify_user_code& a, const clfwverify_user_code& b) {
  int c = std::strcmp(a.username, b.username);
  return c != 0 ? c : std::strcmp(a.authenticator, b.authenticator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  auto before = prof_user_codes_snapshot();
  if (before.size() > 64) {
    prof_user_codes_reset();
    before.clear();
  }
  const vki64 rc = prof_aplica_st_user_code(data, static_cast<int>(size));
  auto after = prof_user_codes_snapshot();
  if (size != sizeof(clfwverify_user_code)) {
    if (rc != -3 || after.size() != before.size()) std::abort();
    return 0;
  }
  if (rc <= 0) std::abort();
  clfwverify_user_code key;
  std::memcpy(&key, data, sizeof key);
  key.username[sizeof key.username - 1] = '\0';
  key.authenticator[sizeof key.authenticator - 1] = '\0';
  bool found = false, known_before = false;
  for (const auto& r : before)
    if (key_cmp(r, key) == 0 && r.code != 0) known_before = true;
  for (size_t i = 0; i < after.size(); ++i) {
    if (!terminated(after[i])) std::abort();
    if (i > 0 && key_cmp(after[i - 1], after[i]) >= 0) std::abort();
    if (key_cmp(after[i], key) == 0) {
      found = true;
      if (after[i].code != static_cast<vku32>(rc)) std::abort();
    }
  }
  if (!found) std::abort();
  if (key.code == 0 && !known_before)
    for (const auto& r : before)
      if (r.code == static_cast<vku32>(rc)) std::abort();
  return 0;
}
