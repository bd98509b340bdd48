// The keyword maps of the IPsec model.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "ipsec/strongswan_maps.h"
#include "ipsec_test_util.h"

namespace {

// The expected rows of one map, each a value with its word. The map type M supplies Enum, Map,
// find and toStr; fromStr is optional.
template <typename M>
using Words = std::vector<std::pair<typename M::Enum, std::string>>;

// Every row both ways, the lookups by word and by value, the empty word and
// the conversion error; `unset` is a value without a row (its Max), if any.
template <typename M>
void expectMap(const char* map, const Words<M>& words, const typename M::Enum* unset = nullptr) {
  // Nine map types share this function, so the trace is what tells which map and word a failure
  // belongs to.
  SCOPED_TRACE(map);
  for (const auto& [value, word] : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(M::toStr(value), word);
    // Passes a value that belongs to another row on purpose: for Mode, "tunnel" is looked up with
    // Beet and "beet" with Tunnel. The right row can then only come from the word. This needs at
    // least two rows in the list.
    const typename M::Map* byWord =
        M::find(word, words.back().first == value ? words.front().first : words.back().first);
    ASSERT_NE(byWord, nullptr);
    EXPECT_EQ(byWord->value, value) << "find by word ignores the value";
    // An empty word switches find to searching by value.
    const typename M::Map* byValue = M::find("", value);
    ASSERT_NE(byValue, nullptr);
    EXPECT_EQ(byValue->name, word);
    // Types without fromStr skip this part; in a template the missing function makes the condition
    // false instead of stopping the build.
    if constexpr (requires { M::fromStr(std::string()); }) {
      EXPECT_EQ(M::fromStr(word), value);
      // Exact match only: no case folding, no trimming.
      std::string upper = word;
      // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
      // first.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Words such as "0" or "AH" stay the same in capitals and would convert without an error, so
      // they are left out.
      if (upper != word) {
        EXPECT_EQ(thrown([&] { M::fromStr(upper); }), "nao foi possivel converter o valor '" + upper + "' para enum");
      }
      EXPECT_EQ(thrown([&] { M::fromStr(word + " "); }),
                "nao foi possivel converter o valor '" + word + " ' para enum");
    }
  }
  if constexpr (requires { M::fromStr(std::string()); }) {
    // An empty word is no error: it gives the enumerator whose value is 0, whatever that is in the
    // map.
    EXPECT_EQ(M::fromStr(""), static_cast<typename M::Enum>(0));
  }
  // The value does have a row, so a null result shows that an unknown word does not fall back to
  // the search by value.
  EXPECT_EQ(M::find("nothing", words.front().first), nullptr);
  if (unset != nullptr) {
    // toStr has a fixed word for a value without a row, while find returns null, so callers of
    // find have to check.
    EXPECT_EQ(M::toStr(*unset), "unknown");
    EXPECT_EQ(M::find("", *unset), nullptr);
  }
}

TEST(StrongSwanMaps, EveryWordBothWays) {
  using namespace IPSec;
  expectMap<Identifier::Type>("Identifier::Type", {{Identifier::Type::ConfIPAddress, "conf_ip"},
                                                   {Identifier::Type::IPAddress, "ip_address"},
                                                   {Identifier::Type::KeyIDTag, "key_id"},
                                                   {Identifier::Type::SubjectDistinguishedName, "subject"},
                                                   {Identifier::Type::SubjectAlternativeName, "alt_name"},
                                                   {Identifier::Type::SubjectDNOrAltName, "dn_or_alt_name"}});
  expectMap<IKE::Version>("IKE::Version",
                          {{IKE::Version::IKEvAuto, "0"}, {IKE::Version::IKEv1, "1"}, {IKE::Version::IKEv2, "2"}});
  expectMap<Mode>("IPSec::Mode", {{Mode::Tunnel, "tunnel"},
                                  {Mode::Transport, "transport"},
                                  {Mode::TransportProxy, "transport_proxy"},
                                  {Mode::Beet, "beet"}});
  // A named constant because expectMap takes a pointer and an enumerator has no address. The same
  // goes for the two further down.
  const Auth::Enum authMax = Auth::Max;
  expectMap<Auth>("IPSec::Auth", {{Auth::PublicKey, "pubkey"}, {Auth::PreSharedKey, "psk"}, {Auth::XAuth, "xauth"}},
                  &authMax);
  // These words have capitals, unlike those of the other maps, and IPComp is written entirely in
  // them; a lower-case "esp" would not match.
  expectMap<Protocol>("IPSec::Protocol", {{Protocol::None, "None"},
                                          {Protocol::IKE, "IKE"},
                                          {Protocol::AH, "AH"},
                                          {Protocol::ESP, "ESP"},
                                          {Protocol::IPComp, "IPCOMP"}});
  const Action::Enum actionMax = Action::Max;
  expectMap<Action>("IPSec::Action",
                    {{Action::None, "none"},
                     {Action::Start, "start"},
                     {Action::Clear, "clear"},
                     {Action::Trap, "trap"},
                     {Action::Restart, "restart"}},
                    &actionMax);
  const UniquenessPolicy::Enum uniqueMax = UniquenessPolicy::Max;
  expectMap<UniquenessPolicy>("IPSec::UniquenessPolicy",
                              {{UniquenessPolicy::Never, "never"},
                               {UniquenessPolicy::No, "no"},
                               {UniquenessPolicy::Keep, "keep"},
                               {UniquenessPolicy::Replace, "replace"}},
                              &uniqueMax);
  // No value without a row is passed, so the last checks in expectMap are skipped for this map.
  expectMap<SendCertOption>(
      "IPSec::SendCertOption",
      {{SendCertOption::IfAsked, "ifasked"}, {SendCertOption::Never, "never"}, {SendCertOption::Always, "always"}});
  expectMap<StrongSwan::SecretType>(
      "StrongSwan::SecretType", {{StrongSwan::SecretType::IKE, "ike"}, {StrongSwan::SecretType::Private, "private"}});
}

// The cases a document or a hand-written configuration runs into.
TEST(StrongSwanMaps, WordsThatAreNotTheEnumeratorsNames) {
  // The version's words are digits, not the enumerators' names.
  EXPECT_EQ(IKE::Version::fromStr("2"), IKE::Version::IKEv2);
  EXPECT_EQ(thrown([] { IKE::Version::fromStr("IKEv2"); }), "nao foi possivel converter o valor 'IKEv2' para enum");
  // Worth knowing when a setting is left blank: the empty word means Never here, while a newly
  // constructed connection has Keep.
  EXPECT_EQ(IPSec::UniquenessPolicy::fromStr(""), IPSec::UniquenessPolicy::Never);
  EXPECT_EQ(thrown([] { IPSec::UniquenessPolicy::fromStr("Keep"); }),
            "nao foi possivel converter o valor 'Keep' para enum");
  // The word decides even though Start has a row of its own, so the second argument matters only
  // when the word is empty.
  const IPSec::Action::Map* row = IPSec::Action::find("trap", IPSec::Action::Start);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->value, IPSec::Action::Trap);
  // The same word in two maps means each map's own value.
  EXPECT_EQ(IPSec::SendCertOption::fromStr("never"), IPSec::SendCertOption::Never);
  // Both enumerations have a Never, but the values need not be equal, so a value must not be
  // carried from one map to the other.
  EXPECT_EQ(IPSec::UniquenessPolicy::fromStr("never"), IPSec::UniquenessPolicy::Never);
  EXPECT_EQ(IPSec::Mode::toStr(IPSec::Mode::Beet), "beet");
  // A value outside the enumeration (a corrupted member) has no word either.
  EXPECT_EQ(IPSec::Mode::toStr(static_cast<IPSec::Mode::Enum>(42)), "unknown");
}

}  // namespace
