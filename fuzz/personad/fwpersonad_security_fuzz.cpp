// The client's security block as the check on login reads it: any 520 bytes
// (encrypted here as the client would, so the check decrypts them back) go
// through the reader and the rule matcher of a profile with rules of every
// kind.  Input: one byte of profile flags, then the block in the clear.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "personad/fwpersonad_acl.h"

namespace {

const vku8 kChave[16] = {0x6b, 0x65, 0x79, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

security_rule rule(vku8 accept, vku32 platform, const char* filter, security_rule_item* items, vku16 n) {
  security_rule r{};
  r.accept = accept;
  r.enabled = 1;
  r.log = 1;
  r.plat.platform = platform;
  std::strncpy(r.plat_str_filter, filter, sizeof r.plat_str_filter - 1);
  r.itens = items;
  r.n_itens = n;
  std::memset(r.week, 1, sizeof r.week);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const vku8* data, size_t size) {
  if (size < 1 + sizeof(fwpersonad_user_sec)) return 0;
  static security_rule_item by_id[] = {{7, 21}, {9, 3}};
  static security_rule_item every[] = {{0, 2}};
  security_rule rules[] = {
      rule(1, 1, "Windows", by_id, 2),
      rule(0, 0, "", every, 1),
      rule(0, 2, "", nullptr, 0),
  };
  acl_def prof{};
  std::strcpy(prof.nome, "fuzz");
  prof.security.flags = data[0] | SECURITY_PROF_ON;
  prof.security.rules = rules;
  prof.security.n_rules = 3;
  std::memset(prof.week, 0xFF, sizeof prof.week);

  fwpersonad_req_sess rq{};
  rq.version = 2;
  rq.sec = 1;
  rq.src_addr.sin_family = AF_INET;
  std::memcpy(&rq.sec_info, data + 1, sizeof rq.sec_info);
  BLOWFISH_KEY key;
  blowfish_set_key(&key, kChave, 16);
  const vku8 iv[8] = {};
  blowfish_cbc_encrypt(&key, &rq.sec_info, sizeof rq.sec_info, iv);

  fwpersonad_resp_v2 resp{};
  FwpEvento ev;
  const int r = valida_acl_version(&rq, &prof, &key, &resp, &ev);
  if (r > 0 || r < -4) std::abort();
  if (ntohl(resp.n_itens) > FWPERSONAD_MAX_SEC_ITENS) std::abort();
  if (r == 0 && resp.reason != 0) std::abort();
  // The block decrypted in place is the input again.
  if (std::memcmp(&rq.sec_info, data + 1, sizeof rq.sec_info) != 0) std::abort();
  return 0;
}
