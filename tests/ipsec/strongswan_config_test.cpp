// The configuration document: the swanctl file with its derived secrets and
// pools, reading from text and from a file, and writing the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ipsec/strongswan_config.h"
#include "ipsec_test_util.h"
#include "support/docfixtures.h"
#include "support/testroot.h"

namespace {

using StrongSwan::AuthRound;
using StrongSwan::Config;
using StrongSwan::Connection;
using A = IPSec::Auth;

// A connection with one child SA and a pre-shared key on each side.
Connection psk(const std::string& name, const std::string& key, const std::string& localId = "l",
               const std::string& remoteId = "r") {
  // Starting from the c1 example keeps the rest of the connection writable. Both sides get the
  // same key; localId and remoteId end up as id-1 and id-2 of the derived secret.
  Connection c = c1Example();
  c.name = name;
  c.local_auth = {AuthRound(A::PreSharedKey, key)};
  c.local_auth[0].id = localId;
  c.remote_auth = {AuthRound(A::PreSharedKey, key)};
  c.remote_auth[0].id = remoteId;
  return c;
}

StrongSwan::Pool pool(const std::string& name, const std::string& addr) {
  StrongSwan::Pool p;
  p.name = name;
  p.addrs = {addr};
  return p;
}

// Takes the list by value and moves it, so callers can pass a braced list of connections and keep
// their own.
Config config(std::vector<Connection> conns) {
  Config c;
  c.connections = std::move(conns);
  return c;
}

// The section `name` of a swanctl text ("" when absent).
std::string section(const std::string& text, const std::string& name) {
  // rfind gives the last match, and the check for a newline before it accepts only a name at the
  // start of a line, so a nested block of that name is no section. The end is the first brace
  // alone at column 0; inner braces are indented by tabs and do not match. The 3 takes that
  // "\n}\n" along.
  const size_t at = text.rfind(name + " {\n", std::string::npos);
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return "";
  return text.substr(at, text.find("\n}\n", at) + 3 - at);
}

TEST(StrongSwanConfig, SwanctlFile) {
  // The connections block is written even with nothing in it, while secrets and pools appear only
  // when something was derived.
  EXPECT_EQ(Config().asConf(""), "connections {\n}\n");

  // The connection's own text is indented one level and gets its missing newline here. Both sides
  // have a round, so id-1 and id-2 are written although the ids are blank.
  const Config one = config({c1Example()});
  const StrongSwan::BaseConf& base = one;
  EXPECT_EQ(one.asConf("ignored"),
            "connections {\n" + base.indent(c1Example().asConf(""), 1) +
                "\n}\nsecrets {\n\tike-c1 {\n\t\tsecret = \"0sbG9jYWwga2V5\"\n\t\tid-1 = \n\t\tid-2 = \n\t}\n}\n");

  // Written in list order, derived in name order.
  Config two = config({psk("c2", "k2"), psk("c1", "k1")});
  // A key is written as 0s plus its base64 form: k1 becomes azE= and so 0sazE=. The list has c2
  // before c1, which the connections keep and the secrets do not.
  const std::string text = two.asConf("");
  EXPECT_LT(text.find("\tc2 {"), text.find("\tc1 {"));
  EXPECT_EQ(section(text, "secrets"),
            "secrets {\n\tike-c1 {\n\t\tsecret = \"0sazE=\"\n\t\tid-1 = l\n\t\tid-2 = r\n\t}\n"
            "\tike-c2 {\n\t\tsecret = \"0sazI=\"\n\t\tid-1 = l\n\t\tid-2 = r\n\t}\n}\n");
  EXPECT_EQ(text.back(), '\n');
}

TEST(StrongSwanConfig, DerivedSecretsAndPools) {
  // The key "never" marks connections that must not yield a secret. Here a pre-shared round comes
  // first, but the last local round uses a public key, and only the last one counts.
  Connection lastPubkey = psk("pub", "never");
  lastPubkey.local_auth.push_back(AuthRound(A::PublicKey, "moon.pem"));
  Connection noLocal = psk("nolocal", "never");
  // The key is taken from the local side: without a local round there is no secret, whereas
  // without a remote round there still is one, just lacking id-2.
  noLocal.local_auth.clear();
  Connection noRemote = psk("noremote", "k", "me");
  noRemote.remote_auth.clear();
  Connection twoRounds = psk("two", "last", "l2", "r2");
  // Inserting at the front keeps the pre-shared rounds last on both sides, so the key "last" and
  // the ids l2 and r2 are the ones to expect.
  twoRounds.local_auth.insert(twoRounds.local_auth.begin(), AuthRound(A::PublicKey, "a.pem"));
  twoRounds.remote_auth.insert(twoRounds.remote_auth.begin(), AuthRound(A::XAuth));
  Connection off = psk("off", "never");
  off.enabled = false;
  off.pools = {pool("poff", "10.99.0.0/24"), pool("p1", "10.98.0.0/24")};
  Connection first = psk("first", "k");
  first.pools = {pool("pz", "10.2.0.0/24"), pool("p1", "10.1.0.0/24")};
  Connection second = psk("second", "k");
  second.pools = {pool("p1", "10.3.0.0/24"), pool("pa", "10.4.0.0/24")};

  const struct {
    const char* what;
    Config conf;
    std::string secrets, pools;
  } cases[] = {
      {"public-key last round", config({lastPubkey}), "", ""},
      {"no local round", config({noLocal}), "", ""},
      {"no remote round", config({noRemote}),
       "secrets {\n\tike-noremote {\n\t\tsecret = \"0saw==\"\n\t\tid-1 = me\n\t}\n}\n", ""},
      {"last rounds only", config({twoRounds}),
       "secrets {\n\tike-two {\n\t\tsecret = \"0sbGFzdA==\"\n\t\tid-1 = l2\n\t\tid-2 = r2\n\t}\n}\n", ""},
      {"disabled connection", config({off}), "", ""},
      {"first pool of a name wins, in name order", config({off, first, second}),
       "secrets {\n\tike-first {\n\t\tsecret = \"0saw==\"\n\t\tid-1 = l\n\t\tid-2 = r\n\t}\n"
       "\tike-second {\n\t\tsecret = \"0saw==\"\n\t\tid-1 = l\n\t\tid-2 = r\n\t}\n}\n",
       "pools {\n\tp1 {\n\t\taddrs = 10.1.0.0/24\n\t}\n\tpa {\n\t\taddrs = 10.4.0.0/24\n\t}\n"
       "\tpz {\n\t\taddrs = 10.2.0.0/24\n\t}\n}\n"},
  };
  // Comparing section by section keeps the connection blocks out of the expected text; an empty
  // string means the section must be absent.
  for (const auto& c : cases) {
    const std::string text = c.conf.asConf("");
    EXPECT_EQ(section(text, "secrets"), c.secrets) << c.what << "\n" << text;
    EXPECT_EQ(section(text, "pools"), c.pools) << c.what << "\n" << text;
  }
  // A disabled connection leaves no trace at all.
  EXPECT_EQ(config({off}).asConf(""), "connections {\n}\n");
  // The same connection name twice: one secret, the later key.
  EXPECT_EQ(section(config({psk("c", "a"), psk("c", "b")}).asConf(""), "secrets"),
            "secrets {\n\tike-c {\n\t\tsecret = \"0sYg==\"\n\t\tid-1 = l\n\t\tid-2 = r\n\t}\n}\n");
}

TEST(StrongSwanConfig, ReadingAndWayBack) {
  // A disabled connection vanishes from the swanctl file but not from the XML form, which has to
  // keep it, its pools and the non-ASCII byte of its key.
  Connection off = psk("off", "k\xE9");
  off.enabled = false;
  off.pools = {pool("p1", "10.1.0.0/24")};
  for (const Config& c : {Config(), config({c1Example()}), config({psk("c2", "k2"), off, psk("c1", "k1")})}) {
    const std::string doc = c.asXML();
    expect_valid_doc(doc);
    EXPECT_EQ(xpath(doc, "count(/data/connections)"), "1");
    EXPECT_EQ(xpath(doc, "count(/data/connections/connection)"), std::to_string(c.connections.size()));
    EXPECT_EQ(Config(doc), c);
    const std::string chunk = c.asXMLChunk();
    // Searching from position 0 makes rfind a test for the prefix. The chunk of a configuration
    // has data as its root.
    EXPECT_EQ(chunk.rfind("<data>", 0), 0u) << chunk;
    EXPECT_EQ(Config(chunk.data(), static_cast<int>(chunk.size())), c);
  }
  // A document without a connections element is an empty configuration, not an error.
  EXPECT_TRUE(Config("<data/>").connections.empty());
  EXPECT_FALSE(config({c1Example()}) == config({psk("c1", "other")}));

  // A failing connection ends the reading; the ones before it stay.
  Config partial = config({c1Example(), c1Example()});
  const std::string good = c1Example().asXMLChunk();
  EXPECT_EQ(thrown([&] {
              partial.fromXML("<data><connections>" + good + "<connection><name>x</name></connection>" + good +
                              "</connections></data>");
            }),
            "xpath ou profundidade inexistente para a tag /connection/comment");
  EXPECT_EQ(partial, config({c1Example()}));
  // Just that something is thrown is checked, since the wording for broken markup is not fixed
  // here.
  EXPECT_NE(thrown([] { Config("<data><connections>"); }), "(no exception)");
}

TEST(StrongSwanConfig, FromFile) {
  TestRoot root;
  // The same path serves twice: nothing is there for the first two checks, then the file is
  // written and must be found.
  const std::string missing = root / "/etc/vekmar/strongswan_tunnel.xml";
  EXPECT_EQ(thrown([&] { Config().fromFile(missing); }), missing + " nao existe");
  EXPECT_EQ(thrown([&] { Config c(StrongSwan::File(missing.c_str())); }), missing + " nao existe");
  const Config want = config({psk("c2", "k2"), c1Example()});
  root.write("/etc/vekmar/strongswan_tunnel.xml", want.asXML());
  // Wrapping the path in File selects reading from disk; a plain string, as in the test above, is
  // taken as the XML text itself.
  EXPECT_EQ(Config(StrongSwan::File(missing.c_str())), want);
  Config c;
  c.fromFile(missing);
  EXPECT_EQ(c, want);
  root.write("/etc/vekmar/strongswan_tunnel.xml", "not xml");
  EXPECT_NE(thrown([&] { c.fromFile(missing); }), "(no exception)");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A file that
  // cannot be examined gives 0, which fails the comparison with 0600.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StrongSwanConfig, WriteToFile) {
  TestRoot root;
  const std::string dir = root / "/etc/swanctl";
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/swanctl.conf";
  const Config conf = config({c1Example()});

  // Over an old file and a stale, world-readable temporary file.
  root.write("/etc/swanctl/swanctl.conf", "old\n", 0644);
  // The content must be replaced as well as the mode: none of this text may remain in the result.
  root.write("/etc/swanctl/swanctl.conf.tmp", "stale stale stale stale\n", 0644);
  conf.writeToFile(target.c_str());
  EXPECT_EQ(root.read("/etc/swanctl/swanctl.conf"), conf.asConf(""));
  // The file holds the pre-shared keys, so only its owner may read it, whatever mode the old file
  // or the temporary one had.
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

  Config unnamed = conf;
  // Makes asConf throw, so the failure comes from building the text and its own message must reach
  // the caller instead of the one for disk errors.
  unnamed.connections[0].children[0].name = "";
  const struct {
    const char* what;
    Config conf;
    std::string file;
    std::string error;
  } failures[] = {
      {"no directory", conf, dir + "/missing/swanctl.conf", "falha ao escrever configuracao para disco"},
      // The rename fails: the target is a directory with something in it.
      {"target is a directory", conf, dir + "/busy", "falha ao escrever configuracao para disco"},
      {"the text fails", unnamed, target, "SA filha sem nome"},
  };
  // Must exist before the loop: the x inside keeps busy from being an empty directory.
  std::filesystem::create_directories(dir + "/busy/x");
  for (const auto& f : failures) {
    EXPECT_EQ(thrown([&] { f.conf.writeToFile(f.file.c_str()); }), f.error) << f.what;
    // Whichever step fails, no temporary file with keys in it may stay behind.
    EXPECT_FALSE(std::filesystem::exists(f.file + ".tmp")) << f.what;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/busy/x"));
  // The third failure was aimed at this file; it still has the text of the earlier successful
  // write.
  EXPECT_EQ(root.read("/etc/swanctl/swanctl.conf"), conf.asConf(""));
  EXPECT_EQ(thrown([&] { conf.writeToFile(nullptr); }), "falha ao escrever configuracao para disco");
}

}  // namespace
