// Address pools and secrets: their swanctl blocks, reading and the way back
// from the XML form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ipsec/strongswan_pool.h"
#include "ipsec/strongswan_secret.h"
#include "ipsec_test_util.h"
#include "runtime/text/vkbase64.h"
#include "support/docfixtures.h"

namespace {

using StrongSwan::Pool;
using StrongSwan::Secret;
using ST = StrongSwan::SecretType;

// Only the name and the address list are set here. The other five lists stay empty until a test
// fills them.
Pool pool(const std::string& name, std::vector<std::string> addrs) {
  Pool p;
  p.name = name;
  p.addrs = std::move(addrs);
  return p;
}

TEST(StrongSwanPool, SwanctlBlock) {
  Pool dnsSplit = pool("p2", {});
  dnsSplit.split_include = {"10.0.0.0/8"};  // assigned first, written after dns
  dnsSplit.dns = {"10.0.0.53", "10.0.0.54"};
  // The lists are filled in an order unlike the block's, so the expected text pins the written
  // order: addrs, dns, subnet, nbns, split_include, split_exclude. An empty list gets no line at
  // all, as p0 shows.
  Pool all = pool("p3", {"10.3.0.1-10.3.0.9"});
  all.split_exclude = {"0.0.0.0/0"};
  all.nbns = {"10.3.0.2"};
  all.subnet = {"10.30.0.0/16"};
  all.dns = {"10.3.0.1"};
  all.split_include = {"10.30.0.0/16"};
  const struct {
    Pool p;
    std::string block;
  } cases[] = {
      {pool("p1", {"10.10.0.0/24"}), "p1 {\n\taddrs = 10.10.0.0/24\n}"},
      {pool("p0", {}), "p0 {\n}"},
      {dnsSplit, "p2 {\n\tdns = 10.0.0.53,10.0.0.54\n\tsplit_include = 10.0.0.0/8\n}"},
      {all,
       "p3 {\n\taddrs = 10.3.0.1-10.3.0.9\n\tdns = 10.3.0.1\n\tsubnet = 10.30.0.0/16\n\tnbns = 10.3.0.2\n"
       "\tsplit_include = 10.30.0.0/16\n\tsplit_exclude = 0.0.0.0/0\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.asConf("ignored"), c.block);
  // An empty name is refused, and the error calls it 'pool', while a bad list value is reported
  // under its own key.
  EXPECT_EQ(thrown([] { pool("", {"10.0.0.0/8"}).asConf(""); }),
            "texto invalido para 'pool' na configuracao do swanctl");
  // Written raw, the brace could close the block early, so asConf throws instead of writing it.
  EXPECT_EQ(thrown([] { pool("p1", {"10.0.0.0/8 }"}).asConf(""); }),
            "texto invalido para 'addrs' na configuracao do swanctl");
}

TEST(StrongSwanPool, ReadingClearAndWayBack) {
  // The lone byte E9 is not valid UTF-8, so the name must survive the trip through XML byte for
  // byte.
  Pool full = pool("p\xE9", {"10.0.0.0/24", "10.0.1.0/24"});
  full.dns = {"10.0.0.53"};
  full.subnet = {"10.0.0.0/16"};
  full.nbns = {"10.0.0.2"};
  full.split_include = {"10.0.0.0/8"};
  full.split_exclude = {"192.0.2.0/24"};
  for (const Pool& p : {Pool(), pool("p1", {}), full}) {
    const std::string doc = p.asXML();
    expect_valid_doc(doc);
    // Seven is the name plus the six lists: even a default Pool writes an element for each empty
    // list.
    EXPECT_EQ(xpath(doc, "count(/data/pool/*)"), "7");
    const std::string xml = p.asXMLChunk();
    EXPECT_EQ(Pool(xml), p);
    EXPECT_EQ(Pool(xml.data(), static_cast<int>(xml.size())), p);
  }
  // The item elements are named per list: a dns entry under <addr> is not one.
  const Pool read("<pool><name>p</name><dns><addr>1.1.1.1</addr><server>9.9.9.9</server></dns></pool>");
  EXPECT_EQ(read.dns, std::vector<std::string>{"9.9.9.9"});
  EXPECT_TRUE(read.addrs.empty());
  // The name is required, while a list whose element is absent reads as empty, as addrs did just
  // above.
  EXPECT_EQ(thrown([] { Pool("<pool><addrs/></pool>"); }), "xpath ou profundidade inexistente para a tag /pool/name");

  Pool cleared = full;
  cleared.Clear();
  EXPECT_EQ(cleared, Pool());
  EXPECT_EQ(cleared.name, "");

  StrongSwan::Pools list;
  EXPECT_TRUE(list.asStringVector().empty());
  list.push_back(pool("p1", {}));
  list.push_back(pool("p2", {}));
  EXPECT_EQ(list.asStringVector(), (std::vector<std::string>{"p1", "p2"}));
}

Secret secret(ST::Enum type, const std::string& suffix, const std::string& key, std::vector<std::string> ids) {
  Secret s(type, suffix, key);
  s.ids = std::move(ids);
  return s;
}

// An IKE key is written as "0s" plus its base64, so k3y gives 0sazN5 and an empty key leaves 0s
// alone. A private key's text goes unencoded into file. Ids are numbered from 1, and an empty id
// still takes its line.
TEST(StrongSwanSecret, SwanctlBlock) {
  const struct {
    Secret s;
    std::string block;
  } cases[] = {
      {secret(ST::IKE, "c1", "k3y", {"192.0.2.1", "198.51.100.1"}),
       "ike-c1 {\n\tsecret = \"0sazN5\"\n\tid-1 = 192.0.2.1\n\tid-2 = 198.51.100.1\n}"},
      {secret(ST::IKE, "c2", "", {}), "ike-c2 {\n\tsecret = \"0s\"\n}"},
      // A key of any bytes stays inside its quotes once encoded.
      {secret(ST::IKE, "c3", "a\"}\n#\\", {""}), "ike-c3 {\n\tsecret = \"0sYSJ9CiNc\"\n\tid-1 = \n}"},
      {secret(ST::Private, "moon", "moonKey.pem", {"moon.example"}),
       "private-moon {\n\tfile = moonKey.pem\n\tid-1 = moon.example\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.asConf("ignored"), c.block);

  // The encoding is the standard one: the key decodes back whole.
  const std::string key("\x00\xff pre-shared \xe9", 16);
  const std::string block = Secret(ST::IKE, "c1", key).asConf("");
  // The text runs from just past "0s" to the last quote. With 0sazN5 the quote lies 6 after the
  // find, and 6 - 2 leaves the 4 characters azN5. This holds because the secret has no ids, so no
  // later line could contain a quote.
  const std::string b64 = block.substr(block.find("0s") + 2, block.rfind('"') - block.find("0s") - 2);
  unsigned char* raw = nullptr;
  size_t len = 0;
  // A failed decode must stop the test here, since raw and len are read next.
  ASSERT_EQ(VkBase64Decode(b64.c_str(), &raw, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), len), key);
  std::free(raw);

  // The newline would let one id write a second line, here a false id-2 entry.
  EXPECT_EQ(thrown([] { secret(ST::IKE, "c1", "k", {"a\nid-2 = b"}).asConf(""); }),
            "texto invalido para 'id' na configuracao do swanctl");
  EXPECT_EQ(thrown([] { Secret(ST::Private, "c 1", "f").asConf(""); }),
            "texto invalido para 'secret' na configuracao do swanctl");
}

TEST(StrongSwanSecret, ReadingClearAndWayBack) {
  // The key mixes a non-UTF-8 byte with XML markup characters, and the empty second id must come
  // back as an entry, not vanish.
  for (const Secret& s : {Secret(), secret(ST::IKE, "c1", "k\xE9y & <x>", {"192.0.2.1", ""}),
                          secret(ST::Private, "moon", "moon.pem", {})}) {
    const std::string doc = s.asXML();
    expect_valid_doc(doc);
    const std::string xml = s.asXMLChunk();
    EXPECT_EQ(Secret(xml), s);
    EXPECT_EQ(Secret(xml.data(), static_cast<int>(xml.size())), s);
  }
  // An empty type element reads as IKE, but an unknown type or a missing suffix or secret throws.
  const struct {
    std::string xml;
    std::string error;
  } cases[] = {
      {"<secret><type/><suffix>c</suffix><secret>k</secret></secret>", ""},
      {"<secret><type>psk</type><suffix>c</suffix><secret>k</secret></secret>",
       "nao foi possivel converter o valor 'psk' para enum"},
      {"<secret><type>ike</type><secret>k</secret></secret>",
       "xpath ou profundidade inexistente para a tag /secret/suffix"},
      {"<secret><type>ike</type><suffix>c</suffix></secret>",
       "xpath ou profundidade inexistente para a tag /secret/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    if (c.error.empty())
      EXPECT_EQ(Secret(c.xml), Secret(ST::IKE, "c", "k"));
    else
      EXPECT_EQ(thrown([&] { Secret s(c.xml); }), c.error);
  }
  Secret s = secret(ST::Private, "c1", "k", {"a"});
  s.Clear();
  // Clear empties the suffix, key and ids but keeps the type, so a Private secret stays Private.
  EXPECT_EQ(s, Secret(ST::Private, "", ""));
}

}  // namespace
