// The eight unpackers of the administration documents on arbitrary bytes,
// the first byte choosing one.  Whatever reads is written again; that text
// must read and write again to the same text (only the first reading of
// fuzzed input may normalise it).  Records go back through their release,
// so the leak checker sees what a failure keeps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/system/clfwallow.h"
#include "records/system/fwadmauth.h"
#include "records/system/fwadming.h"

namespace {

// The text of a pack, which must succeed.
std::string take(int rc, char* text, int len) {
  if (rc != 0) std::abort();
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  std::free(text);
  return s;
}

// Runs a packer that writes into *text and *len, then takes its text.
template <typename Pack>
std::string pack_text(Pack pack, char** text, int* len) {
  int rc = pack();
  return take(rc, *text, *len);
}

// Unpacks `in` with document `kind` and packs what it read; false when the
// unpack fails.
bool repack(int kind, const std::string& in, std::string* out) {
  const char* t = in.c_str();
  int l = static_cast<int>(in.size());
  char* text = nullptr;
  int len = 0;
  switch (kind) {
    case 0: {
      sessao_def s{};
      if (desempacota_sessao(t, l, &s) != 0) return false;
      *out = pack_text([&] { return empacota_sessao(&text, &len, &s); }, &text, &len);
      return true;
    }
    case 1: {
      fwadming_table_list* p = nullptr;
      int n = 0;
      int rc = desempacota_fwadming_table_list(t, l, &p, &n);
      if (rc != 0 && (p != nullptr || n != 0)) std::abort();
      if (rc == 0) *out = pack_text([&] { return empacota_fwadming_table_list(&text, &len, p, n); }, &text, &len);
      std::free(p);
      return rc == 0;
    }
    case 2: {
      fwadming_online_tag* p = nullptr;
      int n = 0;
      int rc = desempacota_fwadming_online_tag(t, l, &p, &n);
      if (rc != 0 && (p != nullptr || n != 0)) std::abort();
      if (rc == 0) *out = pack_text([&] { return empacota_fwadming_online_tag(&text, &len, p, n); }, &text, &len);
      std::free(p);
      return rc == 0;
    }
    case 3: {
      int conf = 0;
      if (desempacota_wizard_conf(t, l, &conf) != 0) return false;
      *out = pack_text([&] { return empacota_wizard_conf(&text, &len, conf); }, &text, &len);
      return true;
    }
    case 4: {
      clfwallow_list_item* p = nullptr;
      int n = 0;
      int rc = desempacota_quota_list_items(t, l, &p, &n);
      if (rc != 0 && (p != nullptr || n != 0)) std::abort();
      if (rc == 0) *out = pack_text([&] { return empacota_quota_list_items(&text, &len, p, n); }, &text, &len);
      std::free(p);
      return rc == 0;
    }
    case 5: {
      vku64 q = 0;
      vku32 u = 0, w = 0;
      if (desempacota_quota_reset_pars(t, l, &q, &u, &w) != 0) return false;
      *out = pack_text([&] { return empacota_quota_reset_pars(&text, &len, q, u, w); }, &text, &len);
      return true;
    }
    case 6: {
      fwadmauth_ea* c = nullptr;
      int rc = desempacota_admusers_ea_conf(t, l, &c);
      if (rc == 0) *out = pack_text([&] { return empacota_admusers_ea_conf(&text, &len, c); }, &text, &len);
      libera_admusers_ea_conf(c);
      return rc == 0;
    }
    default: {
      fwadmauth_x509* c = nullptr;
      int rc = desempacota_admusers_x509_conf(t, l, &c);
      if (rc == 0) *out = pack_text([&] { return empacota_admusers_x509_conf(&text, &len, c); }, &text, &len);
      libera_admusers_x509_conf(c);
      return rc == 0;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  int kind = data[0] % 8;
  std::string first, second, third;
  if (!repack(kind, std::string(reinterpret_cast<const char*>(data + 1), size - 1), &first)) return 0;
  // An empty document (no input) packs to no text where the packer allows it.
  if (first.empty()) return 0;
  if (!repack(kind, first, &second) || !repack(kind, second, &third) || second != third) std::abort();
  return 0;
}
