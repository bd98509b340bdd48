// Proposals: the keyword table, the rules of each protocol, the lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipsec/strongswan_proposal.h"
#include "ipsec/strongswan_proposal_table.h"
#include "ipsec_test_util.h"

namespace {

using StrongSwan::Algorithm;
using StrongSwan::Proposal;
using StrongSwan::ProposalToken;
using StrongSwan::TransformType;
using P = IPSec::Protocol;

const std::string kNoPRF = "uma proposta IKE requer um algoritmo de PRF";
const std::string kNoDH = "uma proposta IKE requer um grupo Diffie-Hellman";
const std::string kUnknown = "algoritmo desconhecido em proposta: ";
std::string noEncryption(const std::string& proto) {
  return "uma proposta " + proto + " requer um algoritmo de criptografia";
}
std::string mixedAEAD(const std::string& proto) {
  return "uma proposta " + proto + " nao pode misturar algoritmos de encriptacao AEAD e nao-AEAD";
}

// Text in, the text written back or the error's exact text out.
struct ProposalCase {
  P::Enum protocol;
  std::string text;
  std::string written;  // empty: `error` is thrown
  std::string error;
};

TEST(StrongSwanProposal, RulesOfEachProtocol) {
  const std::vector<ProposalCase> cases = {
      // IKE: PRF first, then Diffie-Hellman, then encryption, then AEAD mixing.
      {P::IKE, "aes256-sha256-modp2048", "aes256-sha256-modp2048", ""},
      {P::IKE, "aes128gcm16-ecp256", "", kNoPRF},
      {P::IKE, "aes128gcm16-prfsha256-ecp256", "aes128gcm16-prfsha256-ecp256", ""},
      {P::IKE, "aes128-sha1", "", kNoDH},
      {P::IKE, "aes128", "", kNoPRF},
      {P::IKE, "aes128-prfsha256-modp2048", "aes128-prfsha256-modp2048", ""},
      {P::IKE, "sha256-modp2048", "", noEncryption("IKE")},
      {P::IKE, "aes128gcm16-aes128-sha256-modp2048", "", mixedAEAD("IKE")},
      // Integrity keywords that cannot key the PRF do not count for it.
      {P::IKE, "aes128-sha256_96-modp2048", "", kNoPRF},
      {P::IKE, "aes128-md5_128-x25519", "aes128-md5_128-x25519", ""},
      {P::IKE, "aes128-aesxcbc-modp1024s160", "aes128-aesxcbc-modp1024s160", ""},
      // Written as read: "sha" stays "sha", order and repeats are kept.
      {P::IKE, "3des-sha-modp1024", "3des-sha-modp1024", ""},
      {P::IKE, "modp2048-sha256-aes256-aes128", "modp2048-sha256-aes256-aes128", ""},
      // "default" last accepts anything before it; elsewhere it is a keyword.
      {P::IKE, "default", "default", ""},
      {P::IKE, "aes128-default", "aes128-default", ""},
      {P::IKE, "default-aes128", "", kNoPRF},
      // Pieces: case matters, empty pieces are unknown, a trailing dash is not a piece.
      {P::IKE, "AES128-sha256-modp2048", "", kUnknown + "AES128"},
      {P::IKE, "aes128--sha256", "", kUnknown},
      {P::IKE, "-aes128-sha256-modp2048", "", kUnknown},
      {P::IKE, "aes128-sha256-modp2048-", "aes128-sha256-modp2048", ""},
      {P::IKE, "", "", kUnknown},
      {P::IKE, "-", "", kUnknown},
      {P::IKE, "aes12", "", kUnknown + "aes12"},
      {P::IKE, "aes128gcm", "", kUnknown + "aes128gcm"},
      {P::IKE, "aes128 -sha256-modp2048", "", kUnknown + "aes128 "},
      // ESP: encryption needed, no integrity or group needed, no AEAD mixing.
      {P::ESP, "sha256-modp2048", "", noEncryption("ESP")},
      {P::ESP, "aes128gcm16-aes128-sha256", "", mixedAEAD("ESP")},
      {P::ESP, "chacha20poly1305-null", "", mixedAEAD("ESP")},
      {P::ESP, "aes128gcm16", "aes128gcm16", ""},
      {P::ESP, "aes256gmac-aes128ccm8-camellia256ccm96", "aes256gmac-aes128ccm8-camellia256ccm96", ""},
      {P::ESP, "aes128-sha256-modp2048-esn", "aes128-sha256-modp2048-esn", ""},
      {P::ESP, "null", "null", ""},
      {P::ESP, "sha256-default", "sha256-default", ""},
      {P::ESP, "default-sha256", "", noEncryption("ESP")},
      // AH and the protocols without rules take any keyword of the table.
      {P::AH, "sha256", "sha256", ""},
      {P::AH, "aes128", "aes128", ""},
      {P::AH, "modp2048-noesn", "modp2048-noesn", ""},
      {P::AH, "md5-sha", "md5-sha", ""},
      {P::AH, "sha256-Sha1", "", kUnknown + "Sha1"},
      {P::None, "prfsha1", "prfsha1", ""},
  };
  for (const ProposalCase& c : cases) {
    SCOPED_TRACE(P::toStr(c.protocol) + " '" + c.text + "'");
    if (!c.written.empty()) {
      Proposal p(c.text, c.protocol);
      EXPECT_EQ(p.protocol, c.protocol);
      EXPECT_EQ(p.asString(), c.written);
      EXPECT_EQ(Proposal(p.asString(), c.protocol), p) << "written text reads back to the same proposal";
    } else {
      EXPECT_EQ(thrown([&] { Proposal(c.text, c.protocol); }), c.error);
    }
  }
}

TEST(StrongSwanProposal, TokensCarryTypeAlgorithmAndKeySize) {
  const Proposal p("aes192gcm96-prfsha384-ecp512bp-sha1_160-noesn", P::IKE);
  const std::vector<ProposalToken> want = {
      {"aes192gcm96", TransformType::Encryption, Algorithm::ENCR_AES_GCM_ICV12, 192},
      {"prfsha384", TransformType::PseudoRandomFunction, Algorithm::PRF_HMAC_SHA2_384, 0},
      {"ecp512bp", TransformType::DiffieHellmanGroup, Algorithm::ECP_512_BP, 0},
      {"sha1_160", TransformType::Integrity, Algorithm::AUTH_HMAC_SHA1_160, 0},
      {"noesn", TransformType::ExtendedSequenceNumbers, Algorithm::NO_EXT_SEQ_NUMBERS, 0},
  };
  EXPECT_EQ(p.tokens, want);
  EXPECT_TRUE(p.findAlgorithm(TransformType::ExtendedSequenceNumbers));
  EXPECT_FALSE(p.findAlgorithm(TransformType::None));
  EXPECT_TRUE(p.findCompatibleIntegrityAlgorithm());
  EXPECT_TRUE(p.encryptionAlgorithmIsAEAD(p.tokens[0]));
  EXPECT_FALSE(p.findIncompatibleAEADAlgorithms());
  // The same keywords checked against another protocol are another proposal.
  EXPECT_FALSE(Proposal("aes128-sha256-modp2048", P::IKE) == Proposal("aes128-sha256-modp2048", P::ESP));
  // Synonyms parse to the same algorithm but stay what was written.
  EXPECT_FALSE(Proposal("aes128-sha", P::ESP) == Proposal("aes128-sha1", P::ESP));
}

// Rows of every family of the table, the ones easy to get wrong among them.
TEST(StrongSwanProposal, KeywordRows) {
  const std::vector<ProposalToken> rows = {
      {"aes", TransformType::Encryption, Algorithm::ENCR_AES_CBC, 128},
      {"aes256ctr", TransformType::Encryption, Algorithm::ENCR_AES_CTR, 256},
      {"aes128ccm64", TransformType::Encryption, Algorithm::ENCR_AES_CCM_ICV8, 128},
      {"aes192ccm12", TransformType::Encryption, Algorithm::ENCR_AES_CCM_ICV12, 192},
      {"aes256gcm128", TransformType::Encryption, Algorithm::ENCR_AES_GCM_ICV16, 256},
      {"aes192gmac", TransformType::Encryption, Algorithm::ENCR_NULL_AUTH_AES_GMAC, 192},
      {"camellia", TransformType::Encryption, Algorithm::ENCR_CAMELLIA_CBC, 128},
      {"camellia192ctr", TransformType::Encryption, Algorithm::ENCR_CAMELLIA_CTR, 192},
      {"camellia256ccm16", TransformType::Encryption, Algorithm::ENCR_CAMELLIA_CCM_ICV16, 256},
      {"blowfish", TransformType::Encryption, Algorithm::ENCR_BLOWFISH, 128},
      {"serpent192", TransformType::Encryption, Algorithm::ENCR_SERPENT_CBC, 192},
      {"twofish256", TransformType::Encryption, Algorithm::ENCR_TWOFISH_CBC, 256},
      {"3des", TransformType::Encryption, Algorithm::ENCR_3DES, 0},
      {"des", TransformType::Encryption, Algorithm::ENCR_DES, 0},
      {"cast128", TransformType::Encryption, Algorithm::ENCR_CAST, 128},
      {"chacha20poly1305", TransformType::Encryption, Algorithm::ENCR_CHACHA20_POLY1305, 256},
      {"null", TransformType::Encryption, Algorithm::ENCR_NULL, 0},
      {"md5", TransformType::Integrity, Algorithm::AUTH_HMAC_MD5_96, 0},
      {"sha", TransformType::Integrity, Algorithm::AUTH_HMAC_SHA1_96, 0},
      {"sha2_256_96", TransformType::Integrity, Algorithm::AUTH_HMAC_SHA2_256_96, 0},
      {"sha2_512", TransformType::Integrity, Algorithm::AUTH_HMAC_SHA2_512_256, 0},
      {"camelliaxcbc", TransformType::Integrity, Algorithm::AUTH_CAMELLIA_XCBC_96, 0},
      {"aescmac", TransformType::Integrity, Algorithm::AUTH_AES_CMAC_96, 0},
      {"prfaesxcbc", TransformType::PseudoRandomFunction, Algorithm::PRF_AES128_XCBC, 0},
      {"prfcamelliaxcbc", TransformType::PseudoRandomFunction, Algorithm::PRF_CAMELLIA128_XCBC, 0},
      {"modp768", TransformType::DiffieHellmanGroup, Algorithm::MODP_768_BIT, 0},
      {"modp8192", TransformType::DiffieHellmanGroup, Algorithm::MODP_8192_BIT, 0},
      {"modp2048s224", TransformType::DiffieHellmanGroup, Algorithm::MODP_2048_224, 0},
      {"ecp521", TransformType::DiffieHellmanGroup, Algorithm::ECP_521_BIT, 0},
      {"ecp224bp", TransformType::DiffieHellmanGroup, Algorithm::ECP_224_BP, 0},
      {"curve25519", TransformType::DiffieHellmanGroup, Algorithm::CURVE_25519, 0},
      {"x25519", TransformType::DiffieHellmanGroup, Algorithm::CURVE_25519, 0},
      {"ntru192", TransformType::DiffieHellmanGroup, Algorithm::NTRU_192_BIT, 0},
      {"newhope128", TransformType::DiffieHellmanGroup, Algorithm::NH_128_BIT, 0},
      {"modpnone", TransformType::DiffieHellmanGroup, Algorithm::MODP_NONE, 0},
      {"modpnull", TransformType::DiffieHellmanGroup, Algorithm::MODP_NULL, 0},
      {"esn", TransformType::ExtendedSequenceNumbers, Algorithm::EXT_SEQ_NUMBERS, 0},
      {"default", TransformType::None, Algorithm::DEFAULT, 0},
  };
  const Proposal p;
  for (const ProposalToken& row : rows) EXPECT_EQ(p.parseToken(row.name), row) << row.name;
}

// The bisection finds a row only when the table is sorted in byte order:
// every row's keyword must lead back to that very row.
TEST(StrongSwanProposal, TableIsSortedAndEveryKeywordParsesToItsRow) {
  ASSERT_EQ(StrongSwan::kProposalKeywordCount, 144u);
  const Proposal p;
  for (size_t i = 0; i < StrongSwan::kProposalKeywordCount; ++i) {
    const StrongSwan::ProposalKeyword& k = StrongSwan::kProposalKeywords[i];
    if (i > 0) {
      EXPECT_LT(std::strcmp(StrongSwan::kProposalKeywords[i - 1].name, k.name), 0) << k.name;
    }
    EXPECT_EQ(p.parseToken(k.name), (ProposalToken{k.name, k.type, k.algorithm, k.keysize}));
    // A keyword cut short or lengthened is no keyword unless the table has it.
    const std::string longer = std::string(k.name) + "x";
    EXPECT_EQ(thrown([&] { p.parseToken(longer); }), kUnknown + longer);
  }
  EXPECT_EQ(std::string(StrongSwan::kProposalKeywords[0].name), "3des");
  EXPECT_EQ(std::string(StrongSwan::kProposalKeywords[143].name), "x25519");
}

TEST(StrongSwanProposal, SplittingAndEmptyProposal) {
  const Proposal p;
  using V = std::vector<std::string>;
  EXPECT_EQ(p.splitAlgorithms("a-b-c"), (V{"a", "b", "c"}));
  EXPECT_EQ(p.splitAlgorithms("a--b"), (V{"a", "", "b"}));
  EXPECT_EQ(p.splitAlgorithms("-a"), (V{"", "a"}));
  EXPECT_EQ(p.splitAlgorithms("a-"), (V{"a"}));
  EXPECT_EQ(p.splitAlgorithms("a"), (V{"a"}));
  EXPECT_EQ(p.splitAlgorithms(""), V{});
  // An unparsed proposal has no last token for the rules to read.
  Proposal empty;
  empty.protocol = P::IKE;
  EXPECT_EQ(thrown([&] { empty.check(); }), kNoPRF);
  empty.protocol = P::AH;
  EXPECT_EQ(empty.asString(), "");
  // fromString appends to what is there.
  Proposal twice("aes128", P::AH);
  twice.fromString("sha256");
  EXPECT_EQ(twice.asString(), "aes128-sha256");
}

TEST(StrongSwanProposal, Lists) {
  const StrongSwan::IKEProposals ike({"aes128-sha256-modp2048", "3des-md5-modp1024"});
  EXPECT_EQ(ike.protocol, P::IKE);
  ASSERT_EQ(ike.size(), 2u);
  EXPECT_EQ(ike.asConf(), "aes128-sha256-modp2048,3des-md5-modp1024");
  EXPECT_EQ(ike.asStringVector(), (std::vector<std::string>{"aes128-sha256-modp2048", "3des-md5-modp1024"}));
  EXPECT_EQ(StrongSwan::IKEProposals().asConf(), "");
  EXPECT_TRUE(StrongSwan::IKEProposals().asStringVector().empty());

  // The first text that breaks its protocol's rules ends the construction.
  EXPECT_EQ(thrown([] { StrongSwan::ESPProposals({"aes128-sha256", "sha256", "foo"}); }), noEncryption("ESP"));
  EXPECT_EQ(thrown([] { StrongSwan::IKEProposals({"aes128-sha256-modp2048", "aes128"}); }), kNoPRF);
  EXPECT_EQ(StrongSwan::AHProposals({"sha256", "aes128"}).asConf(), "sha256,aes128");

  // A copy keeps the protocol its texts are parsed with.
  StrongSwan::Proposals copy = StrongSwan::ESPProposals();
  EXPECT_EQ(copy.protocol, P::ESP);
  EXPECT_EQ(thrown([&] { copy.push_back(std::string("sha256")); }), noEncryption("ESP"));
  EXPECT_TRUE(copy.empty());
  copy.push_back(std::string("aes128gcm16"));
  EXPECT_EQ(copy.asConf(), "aes128gcm16");

  // A proposal appended as it is gets checked when it is written.
  Proposal unchecked;
  unchecked.protocol = P::IKE;
  unchecked.fromString("aes128");
  StrongSwan::IKEProposals list;
  list.push_back(unchecked);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(thrown([&] { list.asConf(); }), kNoPRF);
  EXPECT_EQ(thrown([&] { list.asStringVector(); }), kNoPRF);

  // Lists compare by their proposals, in order.
  EXPECT_TRUE(StrongSwan::AHProposals({"sha256", "md5"}) == StrongSwan::AHProposals({"sha256", "md5"}));
  EXPECT_FALSE(StrongSwan::AHProposals({"sha256", "md5"}) == StrongSwan::AHProposals({"md5", "sha256"}));
}

}  // namespace
