// The IPsec model's parsers on arbitrary text.  The first byte chooses what
// the rest is: a proposal of IKE, ESP or AH, or an auth_round chunk.  Bad
// input may only raise std::runtime_error; what is accepted must write and
// read back to itself, and its swanctl block must keep its line structure.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ipsec/strongswan_auth.h"
#include "ipsec/strongswan_proposal.h"

namespace {

void proposal(const std::string& text, IPSec::Protocol::Enum protocol) {
  StrongSwan::Proposal p;
  try {
    p = StrongSwan::Proposal(text, protocol);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::string written = p.asString();
  if (written.empty() || written.find("--") != std::string::npos || written.back() == '-') std::abort();
  if (!(StrongSwan::Proposal(written, protocol) == p)) std::abort();
}

size_t lines(const std::string& s) {
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

void authRound(const std::string& xml) {
  StrongSwan::AuthRound first;
  try {
    first = StrongSwan::AuthRound(xml);
  } catch (const std::runtime_error&) {
    return;
  }
  // The writer turns control characters into blanks, so the first pass may
  // change texts; from then on writing and reading must be exact.
  const StrongSwan::AuthRound second(first.asXMLChunk());
  const std::string chunk = second.asXMLChunk();
  const StrongSwan::AuthRound third(chunk.data(), static_cast<int>(chunk.size()));
  if (!(third == second) || third.asXMLChunk() != chunk) std::abort();
  try {
    const std::string block = second.asConf("local-1");
    const size_t want = 3 + (second.id.empty() ? 0 : 1) + (second.cert.empty() ? 0 : 1);
    if (lines(block) != want) std::abort();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      proposal(text, IPSec::Protocol::IKE);
      break;
    case 1:
      proposal(text, IPSec::Protocol::ESP);
      break;
    case 2:
      proposal(text, IPSec::Protocol::AH);
      break;
    default:
      authRound(text);
  }
  return 0;
}
