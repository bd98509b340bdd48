// Child SAs: defaults, the swanctl block, reading, equality and the way back
// from the XML form.
#include <gtest/gtest.h>

#include <string>

#include "ipsec/strongswan_child.h"
#include "ipsec_test_util.h"
#include "support/docfixtures.h"

namespace {

using StrongSwan::ChildSA;
using Act = IPSec::Action;

// A child SA with default settings and just a name. asConf refuses one without a name, so the
// tests that write a block start from here.
ChildSA named(const std::string& name) {
  ChildSA c;
  c.name = name;
  return c;
}

TEST(StrongSwanChildSA, DefaultsAndInit) {
  ChildSA c;
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.rekey_time, 3600);
  EXPECT_EQ(c.mode, IPSec::Mode::Tunnel);
  EXPECT_EQ(c.start_action, Act::Start);
  EXPECT_EQ(c.close_action, Act::None);
  EXPECT_EQ(c.dpd_action, Act::Clear);
  // Each list is constructed with its own protocol, and the protocol decides what a proposal must
  // contain: a lone sha256 is written for AH further down, while the ESP list refuses it.
  EXPECT_EQ(c.esp_proposals.protocol, IPSec::Protocol::ESP);
  EXPECT_EQ(c.ah_proposals.protocol, IPSec::Protocol::AH);
  // init resets the scalars only.
  c.name = "n";
  c.local_ts = {"10.0.0.0/8"};
  c.enabled = false;
  c.rekey_time = 1;
  c.mode = IPSec::Mode::Beet;
  c.dpd_action = Act::Restart;
  ChildSA& same = c.init();
  EXPECT_EQ(&same, &c);
  // The wanted value is built from scratch: the defaults plus the name and local_ts that init must
  // leave alone. Had init missed enabled, rekey_time or mode, this comparison would fail.
  EXPECT_EQ(c, [] {
    ChildSA want = named("n");
    want.local_ts = {"10.0.0.0/8"};
    return want;
  }());
  // Needs its own check because operator== does not look at the actions; a dpd_action left at
  // Restart would pass the comparison above.
  EXPECT_EQ(c.dpd_action, Act::Clear);
}

TEST(StrongSwanChildSA, SwanctlBlock) {
  ChildSA sel = named("net1");
  sel.local_ts = {"10.0.0.0/24"};
  sel.remote_ts = {"10.1.0.0/24", "10.2.0.0/24"};
  ChildSA all = named("all");
  all.remote_ts = {"0.0.0.0/0"};
  all.mode = IPSec::Mode::Transport;
  all.start_action = Act::Trap;
  all.close_action = Act::Restart;
  all.dpd_action = Act::None;
  all.rekey_time = 0;
  // The ESP entries are appended before the AH one, yet the expected block has ah_proposals first.
  // The order of the lines is fixed; only the order inside a list follows the appends.
  all.esp_proposals.push_back("aes128gcm16");
  all.esp_proposals.push_back("aes256-sha256-modp2048");
  all.ah_proposals.push_back("sha256");
  ChildSA disabled = named("off");
  disabled.enabled = false;  // the connection leaves it out; its own block has no trace of it
  // The four lines of a child with default settings. They come after the traffic selectors and
  // before rekey_time, so three of the cases can share them.
  const std::string actions = "\tmode = tunnel\n\tstart_action = start\n\tclose_action = none\n\tdpd_action = clear\n";
  const struct {
    ChildSA child;
    // The block ends at its closing brace without a newline and is not indented; the code that
    // nests it has to add both.
    std::string block;
  } cases[] = {
      {named("net1"), "net1 {\n" + actions + "\trekey_time = 3600\n}"},
      {sel, "net1 {\n\tlocal_ts = 10.0.0.0/24\n\tremote_ts = 10.1.0.0/24,10.2.0.0/24\n" + actions +
                "\trekey_time = 3600\n}"},
      {all,
       "all {\n\tremote_ts = 0.0.0.0/0\n\tmode = transport\n\tstart_action = trap\n\tclose_action = restart\n"
       "\tdpd_action = none\n\trekey_time = 0\n\tah_proposals = sha256\n"
       "\tesp_proposals = aes128gcm16,aes256-sha256-modp2048\n}"},
      {disabled, "off {\n" + actions + "\trekey_time = 3600\n}"},
  };
  // The argument must not show up in the text. The next check goes further: even "net1" does not
  // stand in for a missing name.
  for (const auto& c : cases) EXPECT_EQ(c.child.asConf("ignored"), c.block);

  EXPECT_EQ(thrown([] { ChildSA().asConf("net1"); }), "SA filha sem nome");
  ChildSA badTs = named("net1");
  // Written as it is, the brace would close the block early, so asConf throws and names the key at
  // fault.
  badTs.local_ts = {"10.0.0.0/24}"};
  EXPECT_EQ(thrown([&] { badTs.asConf(""); }), "texto invalido para 'local_ts' na configuracao do swanctl");
  // Appended unchecked, refused when written.
  ChildSA badEsp = named("net1");
  // The proposal goes in empty and is filled in place through back(). fromString lets the lone
  // sha256 pass, so the refusal has to come from asConf.
  badEsp.esp_proposals.push_back(StrongSwan::Proposal());
  badEsp.esp_proposals.back().protocol = IPSec::Protocol::ESP;
  badEsp.esp_proposals.back().fromString("sha256");
  EXPECT_EQ(thrown([&] { badEsp.asConf(""); }), "uma proposta ESP requer um algoritmo de criptografia");
}

std::string chunk(const std::string& inner) { return "<child_sa>" + inner + "</child_sa>"; }

TEST(StrongSwanChildSA, Reading) {
  // The x after 60 is deliberate: the leading digits count and the rest raises no error, so
  // rekey_time must read as 60.
  const std::string tail = "<enabled>0</enabled><rekey_time>60x</rekey_time>";
  // Shared start of the rows. Dropping name, dpd_action or enabled fails with the path of that
  // tag, while the row without close_action still reads.
  const std::string all = "<name>n</name><mode>beet</mode><start_action>trap</start_action>";
  const struct {
    std::string xml;
    std::string error;  // empty: reads
  } cases[] = {
      {chunk(all + "<close_action>restart</close_action><dpd_action>none</dpd_action>" + tail), ""},
      {chunk(all + "<dpd_action>none</dpd_action>" + tail), ""},
      {chunk(all + tail), "xpath ou profundidade inexistente para a tag /child_sa/dpd_action"},
      {chunk("<mode>beet</mode><start_action>trap</start_action><dpd_action>none</dpd_action>" + tail),
       "xpath ou profundidade inexistente para a tag /child_sa/name"},
      {chunk(all + "<dpd_action>none</dpd_action><rekey_time>1</rekey_time>"),
       "xpath ou profundidade inexistente para a tag /child_sa/enabled"},
      {chunk(all + "<dpd_action>never</dpd_action>" + tail), "nao foi possivel converter o valor 'never' para enum"},
      {chunk(all + "<esp_proposals><proposal>sha256</proposal></esp_proposals><dpd_action>none</dpd_action>" + tail),
       "uma proposta ESP requer um algoritmo de criptografia"},
      {chunk(all + "<ah_proposals><proposal>sha257</proposal></ah_proposals><dpd_action>none</dpd_action>" + tail),
       "algoritmo desconhecido em proposta: sha257"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // The two rows that read differ only in close_action, so the common values are checked here
    // and close_action after the loop.
    if (c.error.empty()) {
      const ChildSA r(c.xml);
      EXPECT_EQ(r.name, "n");
      EXPECT_EQ(r.mode, IPSec::Mode::Beet);
      EXPECT_EQ(r.start_action, Act::Trap);
      EXPECT_EQ(r.dpd_action, Act::None);
      EXPECT_FALSE(r.enabled);
      EXPECT_EQ(r.rekey_time, 60);
      // A missing container gives an empty list, not an error.
      EXPECT_TRUE(r.local_ts.empty() && r.esp_proposals.empty());
    } else {
      EXPECT_EQ(thrown([&] { ChildSA r(c.xml); }), c.error);
    }
  }
  EXPECT_EQ(ChildSA(chunk(all + "<dpd_action>none</dpd_action>" + tail)).close_action, Act::None);
  EXPECT_EQ(
      ChildSA(chunk(all + "<close_action>restart</close_action><dpd_action>none</dpd_action>" + tail)).close_action,
      Act::Restart);
}

TEST(StrongSwanChildSA, EqualityLeavesOutTheActions) {
  ChildSA a = named("net1");
  // b starts as a copy and then gets three different actions. Since it still equals a, code that
  // has to notice a changed action cannot rely on ==.
  ChildSA b = a;
  b.start_action = Act::Trap;
  b.close_action = Act::Clear;
  b.dpd_action = Act::Restart;
  EXPECT_EQ(a, b);
  // Each entry changes one member that equality must see. The loop applies it to a fresh copy of
  // a, so entries cannot mask each other, and the index in the message tells which one went
  // unnoticed.
  const std::function<void(ChildSA&)> changes[] = {
      [](ChildSA& c) { c.name = "net2"; },
      [](ChildSA& c) { c.enabled = false; },
      [](ChildSA& c) { c.rekey_time = 1; },
      [](ChildSA& c) { c.mode = IPSec::Mode::Transport; },
      [](ChildSA& c) { c.local_ts.push_back("10.0.0.1"); },
      [](ChildSA& c) { c.remote_ts.push_back("10.0.0.1"); },
      [](ChildSA& c) { c.ah_proposals.push_back("sha1"); },
      [](ChildSA& c) { c.esp_proposals.push_back("aes128"); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    ChildSA c = a;
    changes[i](c);
    EXPECT_FALSE(c == a) << "change " << i;
  }
}

TEST(StrongSwanChildSA, ChunkReadsBackToTheSameChildSA) {
  // The byte 0xE3 followed by 'o' is not valid UTF-8. The document must be valid all the same, and
  // the name must come back with that same single byte.
  ChildSA full = named("S\xE3o net");
  full.enabled = false;
  // A negative time is carried through as it is; neither writing nor reading clamps it.
  full.rekey_time = -5;
  full.local_ts = {"10.0.0.0/24", "dynamic"};
  full.remote_ts = {"10.1.0.0/24"};
  full.ah_proposals.push_back("sha256");
  full.esp_proposals.push_back("aes128gcm16");
  full.esp_proposals.push_back("aes256-sha256-default");
  full.mode = IPSec::Mode::TransportProxy;
  full.start_action = Act::None;
  full.close_action = Act::Trap;
  full.dpd_action = Act::Restart;
  for (const ChildSA& c : {named("net1"), full}) {
    // asXML puts the element into a document under data, which the XPath checks address.
    // asXMLChunk gives the element that the constructor reads back.
    const std::string doc = c.asXML();
    const std::string xml = c.asXMLChunk();
    expect_valid_doc(doc);
    EXPECT_EQ(xpath(doc, "count(/data/child_sa/local_ts/ts)"), std::to_string(c.local_ts.size()));
    // The container is written once even for net1, whose list is empty.
    EXPECT_EQ(xpath(doc, "count(/data/child_sa/esp_proposals)"), "1");
    const ChildSA back(xml);
    EXPECT_EQ(back, c);
    // Equality leaves the actions out; the form must still carry them.
    EXPECT_EQ(back.start_action, c.start_action);
    EXPECT_EQ(back.close_action, c.close_action);
    EXPECT_EQ(back.dpd_action, c.dpd_action);
    EXPECT_EQ(ChildSA(xml.data(), static_cast<int>(xml.size())), c);
  }
  // Clear empties the lists and keeps the name, which fromXML assigns.
  full.Clear();
  EXPECT_EQ(full.name, "S\xE3o net");
  EXPECT_TRUE(full.local_ts.empty() && full.remote_ts.empty() && full.ah_proposals.empty() &&
              full.esp_proposals.empty());
}

}  // namespace
