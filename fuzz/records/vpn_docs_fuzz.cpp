// The eight VPN server unpackers on arbitrary bytes, chosen by the first
// byte ('0' to '7'): a failure hands back nothing (NULL and 0, no list in a
// record, an empty list head); records that read are packed, unpacked and
// packed again, and both packs give the same text.  Only the first reading,
// of the fuzzed input, may normalise: list bytes after the first empty name,
// a count below the items present, texts cut to their arrays, control bytes
// that pack as blanks are not written back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/vpn/clfwaccess_servers.h"
#include "records/vpn/clfwroamlinkd.h"
#include "records/vpn/clfwvlangw.h"
#include "records/vpn/clfwvpnlink.h"
#include "records/vpn/fwtlsproxd.h"
#include "support/doc_round_trip.h"

namespace {

[[noreturn]] void broken(int line) {
  std::fprintf(stderr, "invariant of line %d broken\n", line);
  std::abort();
}
#define CHECK(cond) \
  if (!(cond)) broken(__LINE__)

// `unpack(text, len, &out)` -> rc, `empty(out)` whether it holds nothing,
// `pack(out)` -> text, `release(&out)`.
template <typename Out, typename Unpack, typename Empty, typename Pack, typename Release>
void twice(const char* text, int len, Unpack unpack, Empty empty, Pack pack, Release release) {
  Out out{};
  if (unpack(text, len, &out) != 0) {
    CHECK(empty(out));
    release(&out);
    return;
  }
  const std::string first = pack(out);
  release(&out);
  Out again{};
  CHECK(unpack(first.c_str(), static_cast<int>(first.size()), &again) == 0);
  const std::string second = pack(again);
  release(&again);
  CHECK(second == first);
}

template <typename Out, typename Unpack, typename Empty, typename Pack, typename Release>
void one(const char* text, int len, Unpack unpack, Empty empty, Pack pack, Release release) {
  twice<Out>(
      text, len, unpack, empty,
      [&](const Out& o) {
        char* buf = nullptr;
        int blen = 0;
        const int rc = pack(&buf, &blen, &o);
        return fuzz_doc::take(rc, buf, blen);
      },
      release);
}

template <typename T>
struct Array {
  T* recs = nullptr;
  int n = 0;
};

template <typename T, typename Unpack, typename Pack>
void array_doc(const char* text, int len, Unpack unpack, Pack pack) {
  twice<Array<T>>(
      text, len, [&](const char* t, int l, Array<T>* a) { return unpack(t, l, &a->recs, &a->n); },
      [](const Array<T>& a) { return a.recs == nullptr && a.n == 0; },
      [&](const Array<T>& a) {
        CHECK((a.recs == nullptr) == (a.n == 0));
        char* buf = nullptr;
        int blen = 0;
        const int rc = pack(&buf, &blen, a.recs, a.n);
        return fuzz_doc::take(rc, buf, blen);
      },
      [](Array<T>* a) { std::free(a->recs); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const int len = static_cast<int>(size - 1);
  switch (static_cast<unsigned char>(data[0] - '0') % 8) {
    case 0:
      one<clfwtd_conf>(
          text, len, desempacota_tunneld,
          [](const clfwtd_conf& c) { return c.addr_pool_ents == nullptr && c.acl_ents == nullptr; }, empacota_tunneld,
          libera_tunneld);
      break;
    case 1:
      array_doc<clfwtd_client_listed>(text, len, desempacota_clfwtd_client, empacota_clfwtd_client);
      break;
    case 2:
      array_doc<fwtlsproxd_user>(text, len, desempacota_fwtlsproxd_user, empacota_fwtlsproxd_user);
      break;
    case 3:
      one<IpsecCliConf>(
          text, len, desempacota_ipsec_cli,
          [](const IpsecCliConf& c) { return c.addr_pool_ents == nullptr && c.protected_net_ents == nullptr; },
          empacota_ipsec_cli, [](IpsecCliConf* c) { clfwipseccli_destroy(c, 0); });
      break;
    case 4:
      one<L2TPConf>(
          text, len, desempacota_l2tp, [](const L2TPConf& c) { return c.addr_pool_ents == nullptr; }, empacota_l2tp,
          libera_l2tp);
      break;
    case 5:
      one<PPTPRadiusConf>(
          text, len, desempacota_pptpradius, [](const PPTPRadiusConf& c) { return c.addr_pool_ents == nullptr; },
          empacota_pptpradius, libera_pptpradius);
      break;
    case 6:
      one<proxy_vlan_gateway_list>(
          text, len, desempacota_vlan_gw,
          [](const proxy_vlan_gateway_list& l) { return l.first == nullptr && l.last == nullptr; }, empacota_vlan_gw,
          libera_vlan_gw);
      break;
    default:
      one<openvpn_instance_list>(
          text, len, desempacota_openvpn_instances,
          [](const openvpn_instance_list& l) { return l.first == nullptr && l.last == nullptr; },
          empacota_openvpn_instances, libera_openvpn_instances);
      break;
  }
  return 0;
}
