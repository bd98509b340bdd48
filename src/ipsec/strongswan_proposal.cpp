/*
 * Turns dash-joined keyword texts into tokens, holds them to the rules of their protocol and
 * writes them back. A text is split at the dashes, each piece is found by binary search in the
 * sorted keyword table, and the tokens are then checked as a whole, since the rules concern
 * combinations. Failures are thrown as std::runtime_error. The list classes parse each text with
 * the list's protocol, and writing checks again because tokens can be changed from outside and
 * ready-made proposals are appended unchecked.
 */
#include "ipsec/strongswan_proposal.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "ipsec/strongswan_proposal_table.h"

namespace StrongSwan {

// The enumerators have no explicit values, so adding or removing one moves all that follow: a new
// cipher before ENCR_RC2_CBC would make it 31 and stop the build. Two names swapped inside a group
// leave these five values as they are.
static_assert(Algorithm::ENCR_RC2_CBC == 30 && Algorithm::AUTH_CAMELLIA_XCBC_96 == 51 && Algorithm::MODP_CUSTOM == 81 &&
                  Algorithm::PRF_CAMELLIA128_XCBC == 94 && Algorithm::EXT_SEQ_NUMBERS == 96,
              "the algorithms keep their values: 0 to 96 in the documented order");

namespace {

[[noreturn]] void unknownKeyword(const std::string& piece) {
  throw std::runtime_error("algoritmo desconhecido em proposta: " + piece);
}

// Integrity algorithms whose keyed hash the IKE SA can also use as its PRF.
bool servesAsPRF(Algorithm::Enum a) {
  // Integrity algorithms left to the default, such as AUTH_HMAC_SHA2_256_96 or the GMACs, make an
  // IKE proposal name a PRF of its own.
  switch (a) {
    case Algorithm::AUTH_HMAC_MD5_96:
    case Algorithm::AUTH_HMAC_SHA1_96:
    case Algorithm::AUTH_AES_XCBC_96:
    case Algorithm::AUTH_HMAC_MD5_128:
    case Algorithm::AUTH_HMAC_SHA1_160:
    case Algorithm::AUTH_AES_CMAC_96:
    case Algorithm::AUTH_HMAC_SHA2_256_128:
    case Algorithm::AUTH_HMAC_SHA2_384_192:
    case Algorithm::AUTH_HMAC_SHA2_512_256:
    case Algorithm::AUTH_CAMELLIA_XCBC_96:
      return true;
    default:
      return false;
  }
}

// Ciphers that bring their own authentication. One missing here would count as non-AEAD, and check
// would refuse it beside AES-GCM.
bool isAEAD(Algorithm::Enum a) {
  switch (a) {
    case Algorithm::ENCR_AES_CCM_ICV8:
    case Algorithm::ENCR_AES_CCM_ICV12:
    case Algorithm::ENCR_AES_CCM_ICV16:
    case Algorithm::ENCR_AES_GCM_ICV8:
    case Algorithm::ENCR_AES_GCM_ICV12:
    case Algorithm::ENCR_AES_GCM_ICV16:
    case Algorithm::ENCR_NULL_AUTH_AES_GMAC:
    case Algorithm::ENCR_CAMELLIA_CCM_ICV8:
    case Algorithm::ENCR_CAMELLIA_CCM_ICV12:
    case Algorithm::ENCR_CAMELLIA_CCM_ICV16:
    case Algorithm::ENCR_CHACHA20_POLY1305:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ------------------------------------------------------------ Proposal

Proposal::Proposal(const std::string& proposal, IPSec::Protocol::Enum _protocol) : protocol(_protocol) {
  fromString(proposal);
  check();
}

ProposalToken Proposal::parseToken(const std::string& token) const {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  // The rows keep the table's order, which the search below relies on.
  static const std::vector<ProposalToken> transform_map = [] {
    std::vector<ProposalToken> rows;
    rows.reserve(kProposalKeywordCount);
    for (size_t i = 0; i < kProposalKeywordCount; ++i) {
      const ProposalKeyword& k = kProposalKeywords[i];
      rows.push_back({k.name, k.type, k.algorithm, k.keysize});
    }
    return rows;
  }();
  auto it = std::lower_bound(transform_map.begin(), transform_map.end(), token,
                             [](const ProposalToken& row, const std::string& t) { return row.name < t; });
  // lower_bound gives the first row not less than the token, which may be another keyword, so only
  // equality is a hit.
  if (it == transform_map.end() || it->name != token) unknownKeyword(token);
  return *it;
}

void Proposal::fromString(const std::string& proposal) {
  std::vector<std::string> pieces = splitAlgorithms(proposal);
  // A proposal needs a keyword; the rules read the last one.
  if (pieces.empty()) unknownKeyword("");
  // Adds to what tokens already holds. If a piece is unknown, the tokens of the pieces before it
  // stay in the list.
  for (const std::string& piece : pieces) tokens.push_back(parseToken(piece));
}

std::vector<std::string> Proposal::splitAlgorithms(const std::string& proposal) const {
  std::vector<std::string> pieces;
  std::istringstream in(proposal);
  // getline yields no empty piece at the end of the text: "a--b" gives "a", "" and "b", but "a-"
  // gives just "a" and "" gives nothing, hence the empty test in fromString.
  for (std::string piece; std::getline(in, piece, '-');) pieces.push_back(piece);
  return pieces;
}

std::string Proposal::asString() const {
  check();
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) out += (i > 0 ? "-" : "") + tokens[i].name;
  return out;
}

void Proposal::check() const {
  // A DEFAULT keyword in last place waives every rule below. The empty test must come first, as
  // back() is undefined on an empty vector.
  if (!tokens.empty() && tokens.back().algorithm == Algorithm::DEFAULT) return;
  if (protocol == IPSec::Protocol::IKE) {
    // An IKE proposal with AUTH_HMAC_SHA2_256_128 and no PRF keyword passes here, because that
    // integrity algorithm doubles as the PRF.
    if (!findAlgorithm(TransformType::PseudoRandomFunction) && !findCompatibleIntegrityAlgorithm())
      throw std::runtime_error("uma proposta IKE requer um algoritmo de PRF");
    if (!findAlgorithm(TransformType::DiffieHellmanGroup))
      throw std::runtime_error("uma proposta IKE requer um grupo Diffie-Hellman");
  }
  if (protocol == IPSec::Protocol::IKE || protocol == IPSec::Protocol::ESP) {
    const std::string word = IPSec::Protocol::toStr(protocol);
    if (!findAlgorithm(TransformType::Encryption))
      throw std::runtime_error("uma proposta " + word + " requer um algoritmo de criptografia");
    if (findIncompatibleAEADAlgorithms())
      throw std::runtime_error("uma proposta " + word + " nao pode misturar algoritmos de encriptacao AEAD e nao-AEAD");
  }
}

bool Proposal::findAlgorithm(TransformType::Enum type) const {
  return std::any_of(tokens.begin(), tokens.end(), [type](const ProposalToken& t) { return t.type == type; });
}

bool Proposal::findCompatibleIntegrityAlgorithm() const {
  return std::any_of(tokens.begin(), tokens.end(), [](const ProposalToken& t) { return servesAsPRF(t.algorithm); });
}

bool Proposal::encryptionAlgorithmIsAEAD(const ProposalToken& token) const { return isAEAD(token.algorithm); }

bool Proposal::findIncompatibleAEADAlgorithms() const {
  bool aead = false, other = false;
  for (const ProposalToken& t : tokens) {
    // Other types must be skipped: isAEAD is false for them, so AES-GCM with a PRF keyword would
    // look like a mixture.
    if (t.type != TransformType::Encryption) continue;
    (encryptionAlgorithmIsAEAD(t) ? aead : other) = true;
  }
  return aead && other;
}

// ------------------------------------------------------------ Proposals

Proposals::Proposals(IPSec::Protocol::Enum _protocol) : protocol(_protocol) {}

Proposals::Proposals(const std::vector<std::string>& proposals, IPSec::Protocol::Enum _protocol) : protocol(_protocol) {
  for (const std::string& p : proposals) push_back(p);
}

void Proposals::push_back(const std::string& proposal) {
  // Parsing comes before the append, so a text that throws leaves the list unchanged.
  std::vector<Proposal>::push_back(Proposal(proposal, protocol));
}

void Proposals::push_back(const Proposal& proposal) { std::vector<Proposal>::push_back(proposal); }

std::vector<std::string> Proposals::asStringVector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Proposal& p : *this) out.push_back(p.asString());
  return out;
}

std::string Proposals::asConf() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += (*this)[i].asString();
  }
  return out;
}

bool Proposals::operator==(const Proposals& other) const {
  // The casts select the vector's comparison; without them this operator would call itself
  // endlessly. The list's own protocol is not compared, so two empty lists are equal whatever
  // theirs are.
  return static_cast<const std::vector<Proposal>&>(*this) == static_cast<const std::vector<Proposal>&>(other);
}

IKEProposals::IKEProposals() : Proposals(IPSec::Protocol::IKE) {}
IKEProposals::IKEProposals(const std::vector<std::string>& proposals) : Proposals(proposals, IPSec::Protocol::IKE) {}

ESPProposals::ESPProposals() : Proposals(IPSec::Protocol::ESP) {}
ESPProposals::ESPProposals(const std::vector<std::string>& proposals) : Proposals(proposals, IPSec::Protocol::ESP) {}

AHProposals::AHProposals() : Proposals(IPSec::Protocol::AH) {}
AHProposals::AHProposals(const std::vector<std::string>& proposals) : Proposals(proposals, IPSec::Protocol::AH) {}

}  // namespace StrongSwan
