// The unpackers of the service settings documents (SNMP, NTP, time zone,
// syslog hosts, agent name and status, advertisement patterns, export and
// report rules) on arbitrary
// bytes, the first byte choosing one.  Whatever reads is written again; that
// text must read and write again to the same text (only the first reading of
// fuzzed input may normalise it).  Pattern lists go back through free, so
// the leak checker sees what a failure keeps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/ad_sites.h"
#include "records/system/log_rules.h"
#include "records/system/syslogd.h"
#include "records/system/vksnmp.h"
#include "support/doc_roundtrip.h"

namespace {

constexpr int kKinds = 9;

// A linked list of rules: a failed unpack hands back no list.
template <typename T, typename Unpack, typename Pack, typename Release>
bool list_repack(const char* t, int l, std::string* out, Unpack unpack, Pack pack, Release release) {
  T* r = reinterpret_cast<T*>(1);
  int rc = unpack(t, l, &r);
  if (rc != 0 && r != nullptr) std::abort();
  char* text = nullptr;
  int len = 0;
  if (rc == 0) {
    int prc = pack(&text, &len, r);
    *out = fuzz_doc::take(prc, text, len);
  }
  release(r);
  return rc == 0;
}

// Unpacks `in` with document `kind` and packs what it read; false when the
// unpack fails.
bool repack(int kind, const std::string& in, std::string* out) {
  const char* t = in.c_str();
  int l = static_cast<int>(in.size());
  char* text = nullptr;
  int len = 0;
  // The text of a pack, which must succeed; taken once the packer has run.
  auto take = [&](int rc) { return fuzz_doc::take(rc, text, len); };
  switch (kind) {
    case 0: {
      vk_snmp_t s{};
      int rc = desempacota_snmp(t, l, &s);
      if (s.nusers < 0 || s.nusers > VKSNMP_MAX_USERS) std::abort();
      if (rc != 0) return false;
      *out = take(empacota_snmp(&text, &len, &s));
      return true;
    }
    case 1:
    case 2: {
      char field[VKSNMP_FIELD_SIZE] = {};
      int rc = kind == 1 ? desempacota_NTP(t, l, field) : desempacota_timezone(t, l, field);
      if (rc != 0) return false;
      if (field[VKSNMP_FIELD_SIZE - 1] != '\0') std::abort();
      rc = kind == 1 ? empacota_NTP(&text, &len, field) : empacota_timezone(&text, &len, field);
      *out = take(rc);
      return true;
    }
    case 3: {
      vksyslog_conf c{};
      if (desempacota_syslogd(t, l, &c) != 0) return false;
      if (std::strcmp(c.host[0], c.host[1]) != 0) std::abort();
      for (int f = 3; f < VKSYSLOG_LOCALMAX; f++)
        if (c.host[f][0] != '\0') std::abort();
      *out = take(empacota_syslogd(&text, &len, &c));
      return true;
    }
    case 4: {
      char name[VK_AGENT_NAME_SIZE] = {};
      if (desempacota_nome_agente_ex(t, l, name) != 0) return false;
      *out = take(empacota_nome_agente_ex(&text, &len, name));
      return true;
    }
    case 5: {
      vku32 status = 0;
      if (desempacota_status_ag_ex(t, l, &status) != 0) return false;
      *out = take(empacota_status_ag_ex(&text, &len, status));
      return true;
    }
    case 7:
      return list_repack<log_eve_exp_rule>(t, l, out, desempacota_log_eve_exp_rule, empacota_log_eve_exp_rule,
                                           libera_log_eve_exp_rule);
    case 8:
      return list_repack<rpt_rule>(t, l, out, desempacota_rpt_rule, empacota_rpt_rule, libera_rpt_rule);
    case 6: {
      char** sites = nullptr;
      int n = 0;
      int rc = desempacota_ad_sites(t, l, &sites, &n);
      if (rc != 0 && (sites != nullptr || n != 0)) std::abort();
      if (rc == 0 && n > 0) {
        for (int i = 0; i < n; i++)
          if (sites[i] == nullptr) std::abort();
        *out = take(empacota_ad_sites(sites, n, &text, &len));
      }
      for (int i = 0; i < n; i++) std::free(sites[i]);
      std::free(sites);
      return rc == 0;
    }
    default:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  int kind = data[0] % kKinds;
  std::string first, second, third;
  if (!repack(kind, std::string(reinterpret_cast<const char*>(data + 1), size - 1), &first)) return 0;
  // An empty document (no input) packs to no text where the packer allows it.
  if (first.empty()) return 0;
  if (!repack(kind, first, &second) || !repack(kind, second, &third) || second != third) std::abort();
  return 0;
}
