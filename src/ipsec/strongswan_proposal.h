// Proposals of the IPsec model: an algorithm combination that an IKE SA or
// a child SA offers, written as keywords joined by dashes
// ("aes256-sha256-modp2048").  Every keyword is looked up in a fixed sorted
// table (strongswan_proposal_table.cpp) and the whole proposal is checked
// against the rules of its protocol before it is accepted, so a
// configuration holds no proposal that the IKE daemon would refuse.  A
// proposal is written back as exactly the keywords it was read from.
#pragma once

#include <string>
#include <vector>

#include "ipsec/strongswan_maps.h"

namespace StrongSwan {

struct TransformType {
  enum Enum { None, Encryption, Integrity, DiffieHellmanGroup, PseudoRandomFunction, ExtendedSequenceNumbers };
};

struct Algorithm {
  enum Enum {
    DEFAULT,
    // encryption
    ENCR_DES_IV64,
    ENCR_DES,
    ENCR_3DES,
    ENCR_RC5,
    ENCR_IDEA,
    ENCR_CAST,
    ENCR_BLOWFISH,
    ENCR_3IDEA,
    ENCR_DES_IV32,
    ENCR_NULL,
    ENCR_AES_CBC,
    ENCR_AES_CTR,
    ENCR_AES_CCM_ICV8,
    ENCR_AES_CCM_ICV12,
    ENCR_AES_CCM_ICV16,
    ENCR_AES_GCM_ICV8,
    ENCR_AES_GCM_ICV12,
    ENCR_AES_GCM_ICV16,
    ENCR_NULL_AUTH_AES_GMAC,
    ENCR_CAMELLIA_CBC,
    ENCR_CAMELLIA_CTR,
    ENCR_CAMELLIA_CCM_ICV8,
    ENCR_CAMELLIA_CCM_ICV12,
    ENCR_CAMELLIA_CCM_ICV16,
    ENCR_CHACHA20_POLY1305,
    ENCR_UNDEFINED,
    ENCR_DES_ECB,
    ENCR_SERPENT_CBC,
    ENCR_TWOFISH_CBC,
    ENCR_RC2_CBC,
    // integrity
    AUTH_UNDEFINED,
    AUTH_HMAC_MD5_96,
    AUTH_HMAC_SHA1_96,
    AUTH_DES_MAC,
    AUTH_KPDK_MD5,
    AUTH_AES_XCBC_96,
    AUTH_HMAC_MD5_128,
    AUTH_HMAC_SHA1_160,
    AUTH_AES_CMAC_96,
    AUTH_AES_128_GMAC,
    AUTH_AES_192_GMAC,
    AUTH_AES_256_GMAC,
    AUTH_HMAC_SHA2_256_128,
    AUTH_HMAC_SHA2_384_192,
    AUTH_HMAC_SHA2_512_256,
    AUTH_HMAC_SHA1_128,
    AUTH_HMAC_SHA2_256_96,
    AUTH_HMAC_SHA2_256_256,
    AUTH_HMAC_SHA2_384_384,
    AUTH_HMAC_SHA2_512_512,
    AUTH_CAMELLIA_XCBC_96,
    // Diffie-Hellman groups
    MODP_NONE,
    MODP_768_BIT,
    MODP_1024_BIT,
    MODP_1536_BIT,
    MODP_2048_BIT,
    MODP_3072_BIT,
    MODP_4096_BIT,
    MODP_6144_BIT,
    MODP_8192_BIT,
    ECP_256_BIT,
    ECP_384_BIT,
    ECP_521_BIT,
    MODP_1024_160,
    MODP_2048_224,
    MODP_2048_256,
    ECP_192_BIT,
    ECP_224_BIT,
    ECP_224_BP,
    ECP_256_BP,
    ECP_384_BP,
    ECP_512_BP,
    CURVE_25519,
    CURVE_448,
    MODP_NULL,
    NTRU_112_BIT,
    NTRU_128_BIT,
    NTRU_192_BIT,
    NTRU_256_BIT,
    NH_128_BIT,
    MODP_CUSTOM,
    // pseudo-random functions
    PRF_UNDEFINED,
    PRF_HMAC_MD5,
    PRF_HMAC_SHA1,
    PRF_HMAC_TIGER,
    PRF_AES128_XCBC,
    PRF_HMAC_SHA2_256,
    PRF_HMAC_SHA2_384,
    PRF_HMAC_SHA2_512,
    PRF_AES128_CMAC,
    PRF_FIPS_SHA1_160,
    PRF_FIPS_DES,
    PRF_KEYED_SHA1,
    PRF_CAMELLIA128_XCBC,
    // extended sequence numbers
    NO_EXT_SEQ_NUMBERS,
    EXT_SEQ_NUMBERS,
  };
};

// One parsed keyword: the keyword itself, its transform type, its algorithm
// and its key length in bits (0 where the keyword carries none).
struct ProposalToken {
  std::string name;
  TransformType::Enum type = TransformType::None;
  Algorithm::Enum algorithm = Algorithm::DEFAULT;
  unsigned int keysize = 0;

  bool operator==(const ProposalToken&) const = default;
};

class Proposal {
 public:
  // The protocol whose rules the proposal was checked against.
  IPSec::Protocol::Enum protocol = IPSec::Protocol::None;
  std::vector<ProposalToken> tokens;

  // No tokens.
  Proposal() = default;
  // Parsed and checked; throws what fromString and check throw.
  Proposal(const std::string& proposal, IPSec::Protocol::Enum _protocol);

  // The table row of the keyword; throws "algoritmo desconhecido em
  // proposta: <token>" when no row's keyword is exactly `token`.
  ProposalToken parseToken(const std::string& token) const;
  // Appends the tokens of every piece of the text; an empty text is an
  // unknown (empty) keyword.
  void fromString(const std::string& proposal);
  // The pieces between dashes: consecutive or leading dashes give empty
  // pieces, a trailing dash none.
  std::vector<std::string> splitAlgorithms(const std::string& proposal) const;
  // check, then the keywords joined by "-".
  std::string asString() const;
  // The rules of the protocol; throws the broken rule's text.
  void check() const;

  bool findAlgorithm(TransformType::Enum type) const;
  // Whether an integrity keyword can also serve as the IKE SA's PRF.
  bool findCompatibleIntegrityAlgorithm() const;
  bool encryptionAlgorithmIsAEAD(const ProposalToken& token) const;
  // Whether AEAD and other encryption keywords are mixed.
  bool findIncompatibleAEADAlgorithms() const;

  bool operator==(const Proposal&) const = default;
};

// A proposal list and the protocol its texts are parsed with.
class Proposals : public std::vector<Proposal> {
 public:
  IPSec::Protocol::Enum protocol;

  explicit Proposals(IPSec::Protocol::Enum _protocol);
  // Every text parsed and checked, in order; the first that fails throws.
  Proposals(const std::vector<std::string>& proposals, IPSec::Protocol::Enum _protocol);

  // Parsed and checked with the list's protocol.
  void push_back(const std::string& proposal);
  // Appended as it is, unchecked (asString checks it when it is written).
  void push_back(const Proposal& proposal);

  std::vector<std::string> asStringVector() const;
  // The proposals joined by "," ("" for none).
  std::string asConf() const;

  // Equal proposals in the same order.
  bool operator==(const Proposals& other) const;
};

class IKEProposals : public Proposals {
 public:
  IKEProposals();
  explicit IKEProposals(const std::vector<std::string>& proposals);
};

class ESPProposals : public Proposals {
 public:
  ESPProposals();
  explicit ESPProposals(const std::vector<std::string>& proposals);
};

class AHProposals : public Proposals {
 public:
  AHProposals();
  explicit AHProposals(const std::vector<std::string>& proposals);
};

}  // namespace StrongSwan
