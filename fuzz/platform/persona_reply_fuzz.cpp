// Arbitrary datagrams through the test client's reply reader and its opening
// of a session reply (a fixed login, each protocol version and form), and
// through the encryption daemon stand-in's split of a relayed reply; and the
// client's reading of the answers to its keep-alives and logouts.
#include <cstdint>
#include <cstdlib>

#include "cipherd/cipherdstandin.h"
#include "client/personaclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CipherdDatagram d = CipherdStandIn::split(data, size);
  if (d.bytes.size() != size || d.has_tail != (size >= 32) || (d.has_tail && d.reply.size() + 32 != size)) std::abort();
  PersonaReply r;
  if (persona_parse_reply(data, size, &r) != 0) {
    if (!r.payload.empty()) std::abort();
    return 0;
  }
  if (r.payload.size() + 24 != size) std::abort();
  static PersonaClient* client = new PersonaClient(sockaddr_in{}, 0, 2);
  PersonaLogin login;
  login.user = "fuzz";
  // The answers to keep-alives and logouts: read only at their type and length.
  static const vku8 kSecret[16] = {0x30, 0x31};
  for (vku8 tipo : {vku8{5}, vku8{6}, vku8{15}, vku8{16}}) {
    const bool many = tipo >= 15;
    const bool fits = r.tipo == (many ? 17 : 7) && r.payload.size() == (many ? 32u : 28u);
    PersonaControl c;
    const int k = PersonaClient::read_control_reply(r, tipo, kSecret, &c);
    if ((k >= 0) != fits || (k < 0 && (c.seq != 0 || c.status != 0 || c.ip_src != 0))) std::abort();
  }
  for (vku8 v : {vku8{1}, vku8{2}}) {
    client->set_version(v);
    for (bool many : {false, true}) {
      PersonaSession s;
      if (client->open_session_reply(r, login, many, &s) == 0 && s.plain.size() != r.payload.size()) std::abort();
    }
  }
  return 0;
}
