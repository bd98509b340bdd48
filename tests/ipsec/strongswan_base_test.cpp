// The frame every class of the IPsec model shares: its two text operations
// and the reading rules of its XML form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipsec/strongswan_auth.h"
#include "ipsec/strongswan_base.h"
#include "ipsec_test_util.h"

namespace {

TEST(StrongSwanBase, MakeCSV) {
  const StrongSwan::AuthRound any;
  const struct {
    std::vector<std::string> items;
    std::string csv;
  } cases[] = {
      {{"10.0.0.0/24", "10.0.1.0/24"}, "10.0.0.0/24,10.0.1.0/24"},
      {{"10.0.0.0/24"}, "10.0.0.0/24"},
      {{}, ""},
      {{"a", "", "b"}, "a,,b"},
  };
  for (const auto& c : cases) EXPECT_EQ(any.makeCSV(c.items), c.csv);
}

TEST(StrongSwanBase, Indent) {
  const StrongSwan::AuthRound any;
  const struct {
    std::string text;
    int depth;
    std::string indented;
  } cases[] = {
      {"a {\n\tb = 1\n}", 2, "\t\ta {\n\t\t\tb = 1\n\t\t}"},
      {"a {\n\tb = 1\n}\n", 1, "\ta {\n\t\tb = 1\n\t}"},  // a final newline makes no further line
      {"a\n\nb", 1, "\ta\n\t\n\tb"},                      // an empty line is indented too
      {"\n", 1, "\t"},
      {"", 3, ""},
      {"x", 0, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(any.indent(c.text, c.depth), c.indented) << c.text;
}

// The rules every class reads its chunk by, on one chunk of each shape.
TEST(StrongSwanBase, ReadingRules) {
  StrongSwan::ConfReader r(
      "<child_sa><name>net1</name><empty/><n>3600s</n><neg> -12</neg><word>abc</word><on>2</on><off>0</off>"
      "<local_ts><ts>10.0.0.0/24</ts><other>x</other><ts>10.0.1.0/24</ts></local_ts>"
      "<remote_ts/><pools><pool>S&#xE3;o &amp; x</pool><pool/></pools><bad><ts>&#x100;</ts></bad><local_ts><ts>second "
      "container</ts></local_ts></child_sa>");
  EXPECT_EQ(r.text("/child_sa/name"), "net1");
  EXPECT_EQ(r.text("/child_sa/empty"), "");
  EXPECT_EQ(thrown([&] { r.text("/child_sa/missing"); }),
            "xpath ou profundidade inexistente para a tag /child_sa/missing");
  EXPECT_EQ(r.text("/child_sa/missing", "none"), "none");
  EXPECT_EQ(r.text("/child_sa/empty", "none"), "");
  EXPECT_EQ(r.text("/other/name", "none"), "none") << "another root is a missing element";

  EXPECT_EQ(r.integer("/child_sa/n"), 3600);
  EXPECT_EQ(r.integer("/child_sa/neg"), -12);
  EXPECT_EQ(r.integer("/child_sa/word"), 0);
  EXPECT_EQ(r.integer("/child_sa/empty"), 0);
  EXPECT_EQ(thrown([&] { r.integer("/child_sa/missing"); }),
            "xpath ou profundidade inexistente para a tag /child_sa/missing");
  EXPECT_EQ(r.integer("/child_sa/missing", 7), 7);
  EXPECT_EQ(r.integer("/child_sa/n", 7), 3600);

  EXPECT_TRUE(r.flag("/child_sa/on"));
  EXPECT_FALSE(r.flag("/child_sa/off"));
  EXPECT_FALSE(r.flag("/child_sa/word"));
  EXPECT_TRUE(r.flag("/child_sa/missing", true));
  EXPECT_FALSE(r.flag("/child_sa/off", true));
  EXPECT_EQ(thrown([&] { r.flag("/child_sa/missing"); }),
            "xpath ou profundidade inexistente para a tag /child_sa/missing");

  // The items of the first container only, other elements among them skipped.
  using V = std::vector<std::string>;
  EXPECT_EQ(r.list("/child_sa/local_ts", "ts"), (V{"10.0.0.0/24", "10.0.1.0/24"}));
  EXPECT_EQ(r.list("/child_sa/remote_ts", "ts"), V{});
  EXPECT_EQ(r.list("/child_sa/missing_ts", "ts"), V{});
  EXPECT_EQ(r.list("/child_sa/pools", "pool"), (V{"S\xE3o & x", ""}));
  // A character outside Latin-1 fails the read as it does for one element.
  EXPECT_EQ(thrown([&] { r.list("/child_sa/bad", "ts"); }),
            "xpath ou profundidade inexistente para a tag /child_sa/bad/ts");

  EXPECT_NE(thrown([] { StrongSwan::ConfReader bad("<child_sa><name>"); }), "(no exception)");
}

}  // namespace
