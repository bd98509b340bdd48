// Connections: defaults, the swanctl block (the c1 example byte for byte),
// reading with its defaults and errors, and the way back from the XML form.
#include <gtest/gtest.h>

#include <string>

#include "ipsec/strongswan_conn.h"
#include "ipsec_test_util.h"
#include "support/docfixtures.h"

namespace {

using StrongSwan::AuthRound;
using StrongSwan::ChildSA;
using StrongSwan::Connection;
using A = IPSec::Auth;

// The order of the lines is part of what is checked. Neither round shows its key, which goes to
// the secrets section of the configuration, and a blank id gives no id line. The text ends at the
// brace without a newline, because the configuration adds that when it nests the block.
const char* const kC1Block =
    "c1 {\n"
    "\tversion = 2\n"
    "\taggressive = no\n"
    "\tencap = no\n"
    "\tunique = keep\n"
    "\tsend_cert = ifasked\n"
    "\tfragmentation = yes\n"
    "\tsend_certreq = no\n"
    "\trekey_time = 25920\n"
    "\treauth_time = 0\n"
    "\tover_time = 2880\n"
    "\tdpd_delay = 30\n"
    "\tdpd_timeout = 90\n"
    "\tkeyingtries = 0\n"
    "\tlocal_addrs = 192.0.2.1\n"
    "\tremote_addrs = 198.51.100.1\n"
    "\tproposals = aes256-sha256-modp2048\n"
    "\tlocal-1 {\n"
    "\t\tauth = psk\n"
    "\t}\n"
    "\tremote-1 {\n"
    "\t\tauth = psk\n"
    "\t}\n"
    "\tchildren {\n"
    "\t\tnet1 {\n"
    "\t\t\tlocal_ts = 10.0.0.0/24\n"
    "\t\t\tremote_ts = 10.1.0.0/24\n"
    "\t\t\tmode = tunnel\n"
    "\t\t\tstart_action = start\n"
    "\t\t\tclose_action = none\n"
    "\t\t\tdpd_action = clear\n"
    "\t\t\trekey_time = 3600\n"
    "\t\t\tesp_proposals = aes256-sha256\n"
    "\t\t}\n"
    "\t}\n"
    "}";

// The lines of the block from the one starting with `from` up to the one
// starting with `to`, both included.
std::string between(const std::string& block, const std::string& from, const std::string& to) {
  // The newline in front ties the match to the start of a line, tabs included, so "}" finds only
  // the brace at column 0 and not the indented ones. The very first line of a block cannot be
  // found this way.
  const size_t a = block.find("\n" + from);
  const size_t b = block.find("\n" + to, a == std::string::npos ? 0 : a);
  // Returning the whole block makes the failed comparison show what was written instead.
  if (a == std::string::npos || b == std::string::npos) return "(missing in)\n" + block;
  // When `to` is the last line there is no newline after it and find gives npos. The length is
  // then far larger than the rest of the text, and substr cuts it off at the end.
  return block.substr(a + 1, block.find('\n', b + 1) - a - 1);
}

TEST(StrongSwanConnection, Defaults) {
  const Connection c;
  EXPECT_EQ(c.rekey_time, 25920);
  EXPECT_EQ(c.over_time, 2880);
  EXPECT_TRUE(c.enabled && c.fragmentation);
  EXPECT_FALSE(c.send_certreq || c.aggressive || c.encap);
  // A connection built in code starts with these at 0; the 30 and 90 in the c1 block come from the
  // example.
  EXPECT_EQ(c.reauth_time + c.dpd_delay + c.dpd_timeout + c.keyingtries, 0);
  EXPECT_EQ(c.version, IKE::Version::IKEvAuto);
  EXPECT_EQ(c.unique, IPSec::UniquenessPolicy::Keep);
  EXPECT_EQ(c.send_cert, IPSec::SendCertOption::IfAsked);
  // The protocol of the list decides the rules for its proposals: for IKE a Diffie-Hellman group
  // is required.
  EXPECT_EQ(c.proposals.protocol, IPSec::Protocol::IKE);
  Connection d = c1Example();
  d.rekey_time = 1;
  d.over_time = 2;
  // over_time goes from 2 back to 2880, while the name stays, so init can be used on a connection
  // that is already filled.
  d.init();
  EXPECT_EQ(d.over_time, 2880);
  EXPECT_EQ(d.name, "c1");
  EXPECT_EQ(d.children.size(), 1u);  // collections are left alone
}

TEST(StrongSwanConnection, C1ExampleBlock) { EXPECT_EQ(c1Example().asConf("ignored"), kC1Block); }

TEST(StrongSwanConnection, SwanctlBlockParts) {
  Connection rounds = c1Example();
  // Numbers follow the position in each list and start again for the remote side: local-1,
  // local-2, remote-1. The public-key round writes its certificate and quoted id; the pre-shared
  // one must not write its key "k".
  rounds.local_auth = {AuthRound(A::PublicKey, "moon.pem"), AuthRound(A::PreSharedKey, "k")};
  rounds.local_auth[0].id = "moon";
  rounds.remote_auth = {AuthRound(A::XAuth)};

  Connection children = c1Example();
  // The braced list copies the three elements before the assignment replaces the old ones, so
  // reading from the list being assigned is fine.
  children.children = {children.children[0], children.children[0], children.children[0]};
  children.children[0].name = "first";
  children.children[1].name = "second";
  // The one in the middle is disabled, so the check also shows that the children after it are
  // still written.
  children.children[1].enabled = false;
  children.children[2].name = "third";
  // Emptying the selectors and ESP proposals leaves blocks made of the default lines alone, which
  // is why both can share childLines.
  children.children[0].local_ts = children.children[2].local_ts = {};
  children.children[0].remote_ts = children.children[2].remote_ts = {};
  children.children[0].esp_proposals.clear();
  children.children[2].esp_proposals.clear();
  const std::string childLines =
      "\t\t\tmode = tunnel\n\t\t\tstart_action = start\n\t\t\tclose_action = none\n\t\t\tdpd_action = clear\n"
      "\t\t\trekey_time = 3600\n";

  Connection noChild = c1Example();
  // Unlike the address lists, the children block does not disappear when there is nothing to put
  // in it.
  noChild.children[0].enabled = false;

  Connection bare = c1Example();
  // An empty proposals list still gives a line with a blank value, while empty address lists give
  // no line at all.
  bare.proposals.clear();
  bare.local_addrs.clear();
  bare.remote_addrs.clear();
  // Names are enough here: the connection refers to its pools by name, and their addresses are
  // written in the pools section of the configuration.
  bare.pools.resize(2);
  bare.pools[0].name = "p1";
  bare.pools[1].name = "p2";
  bare.local_auth.clear();
  bare.remote_auth.clear();
  bare.children.clear();

  Connection scalars = c1Example();
  scalars.version = IKE::Version::IKEv1;
  // Flags are written as yes and no, and each one here is the opposite of its value in the c1
  // example, so a swapped or fixed word would show.
  scalars.aggressive = scalars.encap = scalars.send_certreq = true;
  scalars.fragmentation = false;
  scalars.unique = IPSec::UniquenessPolicy::Never;
  scalars.send_cert = IPSec::SendCertOption::Always;
  scalars.reauth_time = 7;
  scalars.keyingtries = 3;
  scalars.local_addrs = {"192.0.2.1", "%any"};

  const struct {
    const char* what;
    Connection c;
    // Each case compares only the lines from `from` to `to`, so a change elsewhere in the block
    // does not break it. Both must be the start of a line with its exact tabs.
    std::string from, to, want;
  } cases[] = {
      {"rounds named per side", rounds, "\tlocal-1", "\tchildren",
       "\tlocal-1 {\n\t\tauth = pubkey\n\t\tid = \"moon\"\n\t\tcerts = moon.pem\n\t}\n"
       "\tlocal-2 {\n\t\tauth = psk\n\t}\n\tremote-1 {\n\t\tauth = xauth\n\t}\n\tchildren {"},
      {"disabled child left out", children, "\tchildren", "}",
       "\tchildren {\n\t\tfirst {\n" + childLines + "\t\t}\n\t\tthird {\n" + childLines + "\t\t}\n\t}\n}"},
      {"children block without enabled child", noChild, "\tremote-1", "}",
       "\tremote-1 {\n\t\tauth = psk\n\t}\n\tchildren {\n\t}\n}"},
      {"empty proposals, pools", bare, "\tkeyingtries", "}",
       "\tkeyingtries = 0\n\tproposals = \n\tpools = p1,p2\n\tchildren {\n\t}\n}"},
      {"scalars", scalars, "\tversion", "\tlocal_addrs",
       "\tversion = 1\n\taggressive = yes\n\tencap = yes\n\tunique = never\n\tsend_cert = always\n"
       "\tfragmentation = no\n\tsend_certreq = yes\n\trekey_time = 25920\n\treauth_time = 7\n\tover_time = 2880\n"
       "\tdpd_delay = 30\n\tdpd_timeout = 90\n\tkeyingtries = 3\n\tlocal_addrs = 192.0.2.1,%any"},
  };
  for (const auto& c : cases) EXPECT_EQ(between(c.c.asConf(""), c.from, c.to), c.want) << c.what;

  Connection unnamedChild = c1Example();
  unnamedChild.children[0].name = "";
  EXPECT_EQ(thrown([&] { unnamedChild.asConf(""); }), "SA filha sem nome");
  // A disabled child is not written, so its missing name does not matter.
  unnamedChild.children[0].enabled = false;
  EXPECT_NO_THROW(unnamedChild.asConf(""));
  Connection badAddr = c1Example();
  // A newline and a brace inside an address could end the block and start new settings. The error
  // names the key and leaves out the value.
  badAddr.remote_addrs = {"198.51.100.1\n}"};
  EXPECT_EQ(thrown([&] { badAddr.asConf(""); }), "texto invalido para 'remote_addrs' na configuracao do swanctl");
}

// A connection element with every required child; `drop` removes one and
// `extra` adds some.
std::string connXml(const std::string& drop = "", const std::string& extra = "") {
  // The values mostly differ from the constructor's defaults, such as 100 against 25920 for
  // rekey_time, so a tag that was not read would be noticed.
  const std::pair<const char*, const char*> required[] = {
      {"name", "c9"},        {"comment", "x"},   {"version", "2"},       {"aggressive", "0"},
      {"unique", "replace"}, {"enabled", "0"},   {"fragmentation", "1"}, {"send_certreq", "1"},
      {"rekey_time", "100"}, {"dpd_delay", "5"}, {"dpd_timeout", "15"},
  };
  std::string inner;
  // An empty `drop` equals no tag, so the default call keeps all of them. `extra` goes after the
  // required ones.
  for (const auto& [tag, value] : required)
    if (drop != tag) inner += std::string("<") + tag + ">" + value + "</" + tag + ">";
  return "<connection>" + inner + extra + "</connection>";
}

TEST(StrongSwanConnection, Reading) {
  const Connection plain(connXml());
  // A missing optional number reads as 0 and a missing flag as false, so a connection that was
  // read can differ from one that was only constructed.
  EXPECT_EQ(plain.over_time, 0);  // not the constructor's 2880
  EXPECT_EQ(plain.send_cert, IPSec::SendCertOption::IfAsked);
  EXPECT_FALSE(plain.encap);
  EXPECT_EQ(plain.reauth_time, 0);
  EXPECT_EQ(plain.keyingtries, 0);
  EXPECT_EQ(plain.unique, IPSec::UniquenessPolicy::Replace);
  EXPECT_FALSE(plain.enabled);
  EXPECT_TRUE(plain.send_certreq);
  EXPECT_EQ(plain.rekey_time, 100);
  EXPECT_TRUE(plain.children.empty() && plain.local_auth.empty() && plain.pools.empty());

  // Must list the same tags as connXml. A name that is not there would remove nothing, the reading
  // would succeed and the check would fail.
  for (const char* tag : {"name", "comment", "version", "aggressive", "unique", "enabled", "fragmentation",
                          "send_certreq", "rekey_time", "dpd_delay", "dpd_timeout"})
    EXPECT_EQ(thrown([&] { Connection c(connXml(tag)); }),
              std::string("xpath ou profundidade inexistente para a tag /connection/") + tag);
  // The paths in the messages start at the nested element, such as /auth_round/id, and not at
  // /connection. The proposal fails for want of a group, although the ESP list of c1 takes
  // aes256-sha256 without one.
  const struct {
    std::string extra, error;
  } bad[] = {
      {"<send_cert>sometimes</send_cert>", "nao foi possivel converter o valor 'sometimes' para enum"},
      {"<proposals><proposal>aes128-sha1</proposal></proposals>", "uma proposta IKE requer um grupo Diffie-Hellman"},
      {"<local_auth><auth_round><auth>psk</auth></auth_round></local_auth>",
       "xpath ou profundidade inexistente para a tag /auth_round/id"},
      {"<pools><pool><addrs/></pool></pools>", "xpath ou profundidade inexistente para a tag /pool/name"},
      {"<children><child_sa><name>n</name></child_sa></children>",
       "xpath ou profundidade inexistente para a tag /child_sa/mode"},
  };
  for (const auto& b : bad) EXPECT_EQ(thrown([&] { Connection c(connXml("", b.extra)); }), b.error) << b.extra;

  // Only the items under the first container count, in document order.
  const Connection lists(connXml("",
                                 "<local_addrs><addr>a1</addr><addr>a2</addr></local_addrs>"
                                 "<local_addrs><addr>a3</addr></local_addrs>"
                                 "<send_cert>never</send_cert><encap>1</encap><over_time>9</over_time>"));
  EXPECT_EQ(lists.local_addrs, (std::vector<std::string>{"a1", "a2"}));
  // The same optional tags that were absent in the first part, now present, to show that their
  // values are really taken over.
  EXPECT_EQ(lists.send_cert, IPSec::SendCertOption::Never);
  EXPECT_TRUE(lists.encap);
  EXPECT_EQ(lists.over_time, 9);
}

Connection full() {
  Connection c = c1Example();
  // Has characters that must be escaped in XML and a byte that is not valid UTF-8 at this place;
  // the comment must come back unchanged.
  c.comment = "S\xE3o Paulo & <matriz>";
  c.enabled = false;
  c.version = IKE::Version::IKEv1;
  c.aggressive = c.encap = c.send_certreq = true;
  c.fragmentation = false;
  c.rekey_time = 1;
  c.reauth_time = 2;
  c.over_time = 3;
  c.keyingtries = 4;
  c.unique = IPSec::UniquenessPolicy::Replace;
  c.send_cert = IPSec::SendCertOption::Never;
  c.local_addrs.push_back("%any");
  c.proposals.push_back("aes128gcm16-prfsha256-ecp256");
  c.local_auth.emplace_back(A::PublicKey, "moon.pem");
  c.local_auth.back().id = "moon.example";
  c.remote_auth.emplace_back(A::XAuth);
  // One pool has only addresses and the other only a DNS server, so empty lists inside a pool make
  // the round trip too.
  c.pools.resize(2);
  c.pools[0].name = "p1";
  c.pools[0].addrs = {"10.10.0.0/24"};
  c.pools[1].name = "p2";
  c.pools[1].dns = {"10.0.0.53"};
  // push_back accepts an element of the same vector even if it has to reallocate. The copy is then
  // changed into a disabled child, which the XML form must keep.
  c.children.push_back(c.children[0]);
  c.children[1].name = "net2";
  c.children[1].enabled = false;
  c.children[1].mode = IPSec::Mode::Transport;
  return c;
}

TEST(StrongSwanConnection, ChunkReadsBackToTheSameConnection) {
  // The default connection has to read back as well, so the form must carry each tag that reading
  // demands even when nothing was set.
  for (const Connection& c : {Connection(), c1Example(), full()}) {
    const std::string doc = c.asXML();
    expect_valid_doc(doc);
    // The count includes the disabled child: two for full(), although its swanctl block would list
    // one.
    EXPECT_EQ(xpath(doc, "count(/data/connection/children/child_sa)"), std::to_string(c.children.size()));
    EXPECT_EQ(xpath(doc, "count(/data/connection/local_auth/auth_round)"), std::to_string(c.local_auth.size()));
    const std::string xml = c.asXMLChunk();
    EXPECT_EQ(Connection(xml), c);
    EXPECT_EQ(Connection(xml.data(), static_cast<int>(xml.size())), c);
  }
  // Each member takes part in equality.
  const Connection base = full();
  // Several entries reach into a pool, a round or a child, so equality has to compare the elements
  // and not just the sizes. The braces set send_cert to the enumerator with value 0, which must
  // differ from the Never in full() for the entry to work.
  const std::function<void(Connection&)> changes[] = {
      [](Connection& c) { c.comment += "."; },
      [](Connection& c) { c.over_time++; },
      [](Connection& c) { c.pools[1].dns.clear(); },
      [](Connection& c) { c.remote_auth[0].id = "x"; },
      [](Connection& c) { c.children[1].enabled = true; },
      [](Connection& c) { c.send_cert = {}; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy each time, so one change cannot hide another that equality misses.
    Connection c = base;
    changes[i](c);
    EXPECT_FALSE(c == base) << "change " << i;
  }
}

TEST(StrongSwanConnection, ClearAndReadingTwice) {
  Connection c = full();
  c.Clear();
  EXPECT_TRUE(c.children.empty() && c.local_addrs.empty() && c.remote_addrs.empty() && c.proposals.empty() &&
              c.local_auth.empty() && c.remote_auth.empty() && c.pools.empty());
  EXPECT_EQ(c.name, "c1");  // scalars wait for fromXML
  const std::string xml = full().asXMLChunk();
  c.fromXML(xml);
  // The second reading starts with filled lists. If fromXML appended without emptying them first,
  // each of the three lists counted below would have four entries instead of two.
  c.fromXML(xml);
  EXPECT_EQ(c, full());
  EXPECT_EQ(c.local_auth.size(), 2u);
  EXPECT_EQ(c.pools.size(), 2u);
  EXPECT_EQ(c.children.size(), 2u);
}

}  // namespace
