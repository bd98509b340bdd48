// The cluster-type document: what it writes (checked by xmllint) and how
// every kind of input reads back, including the inputs that mean no cluster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "records/cluster/cluster.h"
#include "support/docfixtures.h"

namespace {

std::string pack(char type) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_cluster_conf(&text, &len, &type), 0);
  return take_doc(text, len);
}

// The byte read, or -1000 - rc on failure (with the out pointer checked null).
int unpack(const char* text, int len) {
  // Starts as a non-null dummy, so the null check on failure proves that the call itself cleared
  // the pointer.
  char* type = reinterpret_cast<char*>(1);
  const int rc = desempacota_cluster_conf(text, len, &type);
  if (rc != 0) {
    EXPECT_EQ(type, nullptr);
    // A negative rc lands below -1000, clear of any byte value, so one int can carry both
    // outcomes.
    return -1000 + rc;
  }
  EXPECT_NE(type, nullptr);
  // Copied out first, because the byte is on the heap and the caller has to free it.
  const int v = *type;
  std::free(type);
  return v;
}

int unpack(const std::string& doc) { return unpack(doc.c_str(), static_cast<int>(doc.size())); }

TEST(ClusterTypeDoc, EveryTypeRoundTrips) {
  // The type is written as a signed decimal: -1 becomes <type>-1</type> and must come back as -1.
  for (char type : {0, 1, 2, 3, -1, 127}) {
    const std::string doc = pack(type);
    expect_valid_doc(doc);
    EXPECT_TRUE(has(doc, "<global>")) << doc;
    EXPECT_TRUE(has(doc, "<type>" + std::to_string(static_cast<int>(type)) + "</type>")) << doc;
    EXPECT_EQ(unpack(doc), type);
  }
}

TEST(ClusterTypeDoc, InputsThatMeanNoClusterReadAsZero) {
  const char nul[] = "\0<data><global><type>2</type></global></data>";
  struct Case {
    const char* what;
    std::string text;
  };
  // The range cases would show a plain cut to eight bits: 258 would read as 2 and -129 as 127, not
  // 0.
  const Case cases[] = {
      {"no type element", "<data><global></global></data>"},
      {"no area element", "<data/>"},
      {"type not a number", "<data><global><type>two</type></global></data>"},
      {"type beyond a byte", "<data><global><type>258</type></global></data>"},
      {"type below a byte", "<data><global><type>-129</type></global></data>"},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack(c.text), 0) << c.what;
  EXPECT_EQ(unpack(nullptr, 10), 0);
  EXPECT_EQ(unpack("<data><global><type>2</type></global></data>", 0), 0);
  // The length covers the whole array, yet the leading NUL must hide the type 2 behind it.
  EXPECT_EQ(unpack(nul, sizeof nul - 1), 0);
}

TEST(ClusterTypeDoc, BadInputGivesAnErrorAndNoByte) {
  // Broken markup is an error, unlike a well-formed document without a usable type, which reads as
  // 0.
  EXPECT_LT(unpack("<data><global><type>1</type>"), -1000);
  EXPECT_LT(unpack("not a document"), -1000);
  EXPECT_EQ(desempacota_cluster_conf("<data/>", 7, nullptr), REC_INVALID_PARAMETER);

  char type = 1;
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_cluster_conf(nullptr, &len, &type), REC_INVALID_PARAMETER);
  EXPECT_EQ(empacota_cluster_conf(&text, nullptr, &type), REC_INVALID_PARAMETER);
  EXPECT_EQ(empacota_cluster_conf(&text, &len, nullptr), REC_INVALID_PARAMETER);
  // The last two calls were given &text, and neither may leave a document there.
  EXPECT_EQ(text, nullptr);
}

}  // namespace
