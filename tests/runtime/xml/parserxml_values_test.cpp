// parserXML: text, numbers, raw data and the conversions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/xml/parserxml.h"
#include "xmltest_util.h"

namespace {

// A built document with one element "/data/v" holding `latin1`.
std::unique_ptr<parserXML> withValue(const char* latin1, int* rc) {
  // The document is returned even when the insert fails, and the result of that insert goes to
  // *rc. Results of the constructor and of the root insert are not reported.
  int err = 0;
  auto x = std::make_unique<parserXML>(&err, "1.0");
  x->insertChild("", "data", "");
  *rc = x->insertChild("/data", "v", latin1);
  return x;
}

struct TextCase {
  const char* in;
  const char* stored;  // as the written document shows it
  const char* back;    // as getTAGString returns it
};

TEST(ParserXmlText, Latin1InStoredFormOut) {
  // Tab and carriage return become spaces on the way in, while a newline is kept. That change is
  // permanent, which is why stored and back agree there. Quotes stay as they are, since only
  // attribute values would need them escaped.
  const TextCase cases[] = {
      {"a&b<c>", "a&amp;b&lt;c&gt;", "a&b<c>"},
      {"t\tc\rl\nx", "t c l\nx", "t c l\nx"},
      {"\xE9\xFF\x80", "&#xE9;&#xFF;&#x80;", "\xE9\xFF\x80"},
      {"del\x7F", "del\x7F", "del\x7F"},
      {"quote\"'", "quote\"'", "quote\"'"},
  };
  for (const auto& c : cases) {
    int rc = 0;
    auto x = withValue(c.in, &rc);
    ASSERT_EQ(rc, 0) << c.in;
    EXPECT_EQ(treeOf(*x), std::string("<?xml version=\"1.0\"?>\n<data><v>") + c.stored + "</v></data>\n");
    auto back = parsed(treeOf(*x));
    // The value is read from a reparsed copy and then from the document still being built. Both
    // must give the same Latin-1 text, although only the first has been through the writer.
    EXPECT_EQ(textAt(*back, "/data/v", 0, &rc), c.back);
    EXPECT_EQ(textAt(*x, "/v", 0, &rc), c.back);  // relative: the built document's stack holds /data/v
  }
}

TEST(ParserXmlText, ConvertedTextIsLimitedTo8192Bytes) {
  // "&" takes 5 bytes converted: 1638 of them and 1 more byte make 8191 + terminator.
  std::string fits(1638, '&');
  fits += "x";
  int rc = 0;
  withValue(fits.c_str(), &rc);
  EXPECT_EQ(rc, 0);
  // One more byte makes 8192 without the terminator, which no longer fits. The limit applies to
  // the converted text, so the longest accepted input depends on its characters: 1639 here, 4096
  // in the accented string below.
  withValue((fits + "y").c_str(), &rc);
  EXPECT_EQ(rc, parserXML::OUT_OF_MEMORY);
  std::string accents(4095, '\xE9');  // 8190 bytes + "z" + terminator = 8192
  withValue((accents + "z").c_str(), &rc);
  EXPECT_EQ(rc, 0);
  withValue((accents + "zz").c_str(), &rc);
  EXPECT_EQ(rc, parserXML::OUT_OF_MEMORY);

  char* out = nullptr;
  // The conversion also escapes markup, so its result is XML text and not plain UTF-8. The buffer
  // comes from the C heap and is released with free.
  EXPECT_EQ(parserXML::latin1ToUTF8("a<\xE9", &out), 0);
  EXPECT_STREQ(out, "a&lt;\xC3\xA9");
  std::free(out);
  EXPECT_EQ(parserXML::latin1ToUTF8(nullptr, &out), parserXML::INVALID_PARAMETER);
  int size = 0;
  EXPECT_EQ(parserXML::utf8ToLatin1("\xC3\xA9x", &out, &size), 0);
  EXPECT_STREQ(out, "\xE9x");
  // The size includes the terminator: two characters and the zero byte make 3.
  EXPECT_EQ(size, 3);
  std::free(out);
  // Cleared because the pointer was just freed. The later null check then shows that a failed
  // conversion hands out no buffer.
  out = nullptr;
  EXPECT_EQ(parserXML::utf8ToLatin1("\xE2\x82\xAC", &out, &size), parserXML::ENCODING_CONVERSION_ERROR);
  EXPECT_EQ(out, nullptr);
}

TEST(ParserXmlText, CopyingGetterCutsAndTerminates) {
  auto x = parsed("<data><v>abcdefg</v><e/></data>");
  // Room for four characters and the terminator, so "abcdefg" is cut to "abcd" and the call still
  // succeeds. The caller gets no sign that text was lost.
  char buf[5];
  EXPECT_EQ(x->getTAGString("/data/v", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abcd");
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(x->getTAGString("/data/e", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // Filled with "z" again to tell the two outcomes apart: an empty element gives an empty string,
  // while a missing one leaves the buffer untouched and unterminated.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(x->getTAGString("/data/none", buf, sizeof buf), parserXML::XPATH_NOT_FOUND);
  EXPECT_EQ(buf[0], 'z');
}

// ---------------------------------------------------------------- integers

struct IntCase {
  // Three outcomes differ in what they leave behind: a missing element sets the field to 0, an
  // empty one succeeds and keeps the preset 99, and text without digits fails and keeps 99.
  const char* text;  // null: the element is missing
  int rc;
  long long expect;  // after reading into a field preset to 99
};

template <typename T>
void checkInts(const char* label, const std::vector<IntCase>& cases) {
  for (const auto& c : cases) {
    std::string doc = "<data>";
    if (c.text != nullptr) doc += std::string("<v>") + c.text + "</v>";
    doc += "</data>";
    auto x = parsed(doc);
    T v = 99;
    EXPECT_EQ(x->getTAGValue("/data/v", &v), c.rc) << label << " " << (c.text ? c.text : "(missing)");
    // The expected value is cut to the field type as well, so -1 stands for the largest value of
    // an unsigned type.
    EXPECT_EQ(v, static_cast<T>(c.expect)) << label << " " << (c.text ? c.text : "(missing)");
  }
}

TEST(ParserXmlNumbers, IntegersAreCutToTheFieldWidth) {
  // Values out of range are not errors but keep their low bits: 300 - 256 = 44, and -1 becomes
  // 255. In the same way 200 gives -56 in a signed byte, and 70000 - 65536 = 4464 in a short.
  checkInts<unsigned char>("u8", {{"300", 0, 44}, {"-1", 0, 255}, {"255", 0, 255}});
  checkInts<signed char>("i8", {{"200", 0, -56}, {"-128", 0, -128}});
  checkInts<char>("char", {{"65", 0, 'A'}});
  checkInts<short>("i16", {{"70000", 0, 4464}, {" -5", 0, -5}});
  checkInts<unsigned short>("u16", {{"65536", 0, 0}});
  checkInts<unsigned int>("u32", {{"-1", 0, 4294967295LL}, {"4294967296", 0, 0}});
  // Text after the digits is ignored, so "12abc" succeeds as 12. The floating-point reader reports
  // the same situation as an error.
  checkInts<int>("int", {{"12abc", 0, 12},
                         {"abc", parserXML::PARSE_ERROR, 99},
                         {"", 0, 99},
                         {nullptr, parserXML::XPATH_NOT_FOUND, 0},
                         {"+7", 0, 7},
                         {"\n 42 ", 0, 42},
                         {"99999999999999999999", 0, -1}});  // LLONG_MAX cut to 32 bits
  // At 64 bits nothing is left to cut, so a number that is too large stops at the limit of the
  // type and still returns 0.
  checkInts<long long>("i64", {{"99999999999999999999", 0, std::numeric_limits<long long>::max()},
                               {"-99999999999999999999", 0, std::numeric_limits<long long>::min()}});
  // The largest unsigned value must come back whole. Read through a signed 64-bit type it would
  // stop at the signed maximum, about half of it.
  checkInts<unsigned long long>("u64", {{"18446744073709551615", 0, -1}, {"-1", 0, -1}, {"x", -2, 99}});
  checkInts<unsigned long>("ulong", {{"18446744073709551614", 0, -2}});
}

TEST(ParserXmlNumbers, RelativeMissAndNoDocument) {
  auto x = parsed("<data><rules><rule><a>1</a></rule></rules></data>");
  ASSERT_EQ(x->setRoot("/data/rules/rule", 0), 0);
  int v = 5;
  EXPECT_EQ(x->getTAGValue("/rule/b", &v), parserXML::NAME_NOT_FOUND);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(x->getTAGValue("/rule/a", &v), 0);
  EXPECT_EQ(v, 1);
  // The last argument is the width of the field in bytes. No integer type handled here is 3 bytes
  // wide, so the call is refused.
  EXPECT_EQ(x->getTAGValueBySize("/rule/a", &v, 3), parserXML::INVALID_PARAMETER);
}

// ------------------------------------------------------------------ floats

struct FloatCase {
  const char* text;
  int rc;
  double expect;  // from a preset of 7
};

TEST(ParserXmlNumbers, FloatingPointReading) {
  // An error does not mean the field is unchanged: "1.5x" leaves 1.5 and "abc" leaves 0, while
  // "1e999" and an empty element keep the preset 7. Only the return code tells a partial number
  // from a good one.
  const FloatCase cases[] = {
      {"2.5", 0, 2.5},
      {"1.5x", parserXML::PARSE_ERROR, 1.5},
      {"", 0, 7},
      {"abc", parserXML::PARSE_ERROR, 0},
      {" -0.25", 0, -0.25},
      {"1e999", parserXML::PARSE_ERROR, 7},
      {"0x10", 0, 16},
      {"+3", 0, 3},
      {"2,5", parserXML::PARSE_ERROR, 2},
      // One sign only, and none inside a hexadecimal number, as strtod reads.
      {"--5", parserXML::PARSE_ERROR, 0},
      {"-+1", parserXML::PARSE_ERROR, 0},
      {"0x-5", parserXML::PARSE_ERROR, 0},
      {"-0x+5", parserXML::PARSE_ERROR, 0},
  };
  for (const auto& c : cases) {
    auto x = parsed(std::string("<data><v>") + c.text + "</v></data>");
    double d = 7;
    EXPECT_EQ(x->getTAGValue("/data/v", &d), c.rc) << c.text;
    EXPECT_EQ(d, c.expect) << c.text;
    float f = 7;
    EXPECT_EQ(x->getTAGValue("/data/v", &f), c.rc) << c.text;
    EXPECT_EQ(f, static_cast<float>(c.expect)) << c.text;
  }
  double d = 7;
  EXPECT_EQ(parsed("<data/>")->getTAGValue("/data/v", &d), parserXML::XPATH_NOT_FOUND);
  // A missing element leaves a floating-point field alone, whereas the integer readers set it to
  // 0.
  EXPECT_EQ(d, 7);
}

// Builds a decimal-comma locale in a temporary LOCPATH; false when the
// system cannot make one.
bool makeCommaLocale(const TestRoot& root) {
  std::filesystem::create_directories(root / "/loc");
  // An exit status of 1 from localedef means that it gave warnings but wrote the locale, so only
  // higher values count as failure.
  if (run_tool({"/usr/bin/localedef", "-i", "pt_BR", "-f", "ISO-8859-1", root / "/loc/pt_BR"}) > 1) return false;
  // Has to be set before setlocale, which uses it to find the directory that was just built.
  setenv("LOCPATH", (root / "/loc").c_str(), 1);
  return std::setlocale(LC_NUMERIC, "pt_BR") != nullptr;
}

TEST(ParserXmlNumbers, FloatTextIgnoresADecimalCommaLocale) {
  TestRoot root;
  if (access("/usr/bin/localedef", X_OK) != 0) GTEST_SKIP() << "localedef is not installed";
  if (!makeCommaLocale(root)) GTEST_SKIP() << "no pt_BR locale could be built";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  EXPECT_STREQ(probe, "2,5");  // the locale really is in force
  // Sized before the threads start. Each thread writes its own element and the vector never grows,
  // so no lock is needed.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&texts, i] {
      int err = 0;
      parserXML x(&err, "1.0");
      x.insertChild("", "data", "");
      x.insertChild("/data", "d", 2.5 + static_cast<double>(i));
      x.insertChild("/data", "f", 2.5f);
      x.insertChild("/data", "neg", -0.125);
      texts[i] = treeOf(x);
    });
  // The locale belongs to the whole process, so all threads must be finished before it is switched
  // back further down.
  for (auto& t : threads) t.join();
  auto back = parsed(texts[1]);
  double d = 0;
  // Reads while the comma locale is still in force: the second thread wrote 2.5 + 1 = 3.5, and the
  // point must be understood here too.
  EXPECT_EQ(back->getTAGValue("/data/d", &d), 0);
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(texts[0], "<?xml version=\"1.0\"?>\n<data><d>2.50000000</d><f>2.500000</f><neg>-0.12500000</neg></data>\n");
  EXPECT_EQ(d, 3.5);
}

// The double writer is "%10.8f" without the 39-character cut: a large value
// keeps all its digits and reads back as itself, never as a shorter number.
TEST(ParserXmlNumbers, DoubleWriterKeepsEveryDigit) {
  for (double v : {0.0, 1e-9, -0.5, 123456.789, 1e38, -1.7976931348623157e308}) {
    // The longest text is that of the last value: a sign, 309 digits, the point and 8 decimals
    // make 319 characters plus the terminator.
    char expect[400];
    std::snprintf(expect, sizeof expect, "%10.8f", v);
    int err = 0;
    parserXML x(&err, "1.0");
    x.insertChild("", "data", "");
    ASSERT_EQ(x.insertChild("/data", "d", v), 0);
    auto back = parsed(treeOf(x));
    int rc = 0;
    EXPECT_EQ(textAt(*back, "/data/d", 0, &rc), expect);
    double d = 7;
    EXPECT_EQ(back->getTAGValue("/data/d", &d), 0);
    // Compared with the number in the text and not with v, because eight decimals can lose a small
    // value: 1e-9 is written as 0.00000000.
    EXPECT_EQ(d, std::strtod(expect, nullptr)) << expect;
  }
}

// ---------------------------------------------------------------- raw data

TEST(ParserXmlRaw, ShortValueIsZeroFilledWithinTheBase64Length) {
  auto x = parsed("<data><week>AQID</week><empty/><bad>AQ\nID</bad><pad>AQ==junk</pad></data>");
  unsigned char buf[168];
  // The fill value AA marks bytes that the read did not touch, so the checks can see exactly how
  // far it wrote.
  std::memset(buf, 0xAA, sizeof buf);
  testing::internal::CaptureStdout();
  EXPECT_EQ(x->getTAGRawData("/data/week", buf, sizeof buf), 0);
  std::string warning = testing::internal::GetCapturedStdout();
  EXPECT_EQ(warning.rfind("Dangerous XML read size in line ", 0), 0u) << warning;
  // "AQID" has 4 characters and holds 3 bytes. The read writes 4 + 1 = 5 bytes, the data and two
  // zeros, and the rest of the 168 stays as it was. Callers must clear a larger field themselves.
  const unsigned char head[] = {1, 2, 3, 0, 0, 0xAA};
  EXPECT_EQ(std::memcmp(buf, head, sizeof head), 0);
  EXPECT_EQ(buf[167], 0xAA);

  unsigned char small[2] = {9, 9};
  testing::internal::CaptureStdout();
  EXPECT_EQ(x->getTAGRawData("/data/week", small, sizeof small), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a field shorter than the value: no warning
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(small[1], 2);

  std::memset(buf, 0xAA, sizeof buf);
  // An empty element has length 0, so by the same rule a single zero byte is written.
  EXPECT_EQ(x->getTAGRawData("/data/empty", buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0xAA);
  EXPECT_EQ(x->getTAGRawData("/data/bad", buf, sizeof buf), parserXML::PARSE_ERROR);
  EXPECT_EQ(buf[0], 0);
  testing::internal::CaptureStdout();
  // Decoding ends at the padding: "AQ==" is the single byte 1, and the characters after it are
  // neither decoded nor reported.
  EXPECT_EQ(x->getTAGRawData("/data/pad", buf, 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(x->getTAGRawData("/data/week", buf, 0), 0);

  // This overload allocates the buffer and the caller frees it. Unlike the copying one it clears
  // the full requested size, so all 16 bytes can be compared.
  unsigned char* fresh = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(x->getTAGRawData("/data/week", &fresh, 16), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(fresh, nullptr);
  const unsigned char whole[16] = {1, 2, 3};
  EXPECT_EQ(std::memcmp(fresh, whole, sizeof whole), 0);
  std::free(fresh);
  // fresh still holds the freed address from the read before, so the null check shows that the
  // call resets it on failure.
  EXPECT_EQ(x->getTAGRawData("/data/bad", &fresh, 16), parserXML::PARSE_ERROR);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(x->getTAGRawData("/data/week", &fresh, 0), 0);
  EXPECT_EQ(fresh, nullptr);
}

TEST(ParserXmlRaw, RoundTripAndEmptyValue) {
  int err = 0;
  parserXML x(&err, "1.0");
  x.insertChild("", "data", "");
  unsigned char bytes[168];
  // The factor 37 is odd, so the 168 bytes are all different modulo 256. They start with a zero
  // byte and include values above 7F, which text handling would change.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 37);
  EXPECT_EQ(x.insertRawChild("/data", "week", bytes, sizeof bytes), 0);
  // Null data is stored as an empty element and succeeds, even though the length given is 5.
  EXPECT_EQ(x.insertRawChild("/data", "none", static_cast<const unsigned char*>(nullptr), 5), 0);
  auto back = parsed(treeOf(x));
  unsigned char got[168] = {};
  EXPECT_EQ(back->getTAGRawData("/data/week", got, sizeof got), 0);
  EXPECT_EQ(std::memcmp(got, bytes, sizeof got), 0);
  EXPECT_NE(treeOf(x).find("<none/>"), std::string::npos);

  char* text = nullptr;
  EXPECT_EQ(parserXML::base64_encode(reinterpret_cast<const unsigned char*>("abc"), 3, &text), 0);
  EXPECT_STREQ(text, "YWJj");
  unsigned char* raw = nullptr;
  size_t n = 0;
  EXPECT_EQ(parserXML::base64_decode(text, &raw, &n), 0);
  EXPECT_EQ(n, 3u);
  // Compares four bytes, one more than n reports, to include the zero that the decoder adds after
  // the data.
  EXPECT_EQ(std::memcmp(raw, "abc", 4), 0);  // zero after the data
  std::free(raw);
  std::free(text);
  EXPECT_EQ(parserXML::base64_decode("Y Q==", &raw), parserXML::PARSE_ERROR);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(parserXML::base64_encode(nullptr, 0, &text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST(ParserXmlExpression, PrepareTagNameNeverChangesTheExpression) {
  struct {
    const char* in;
    int rc;
    const char* out;
  } cases[] = {
      {"name=value", 0, "[@name='value']"},
      {"name=it's", 0, "[@name=\"it's\"]"},
      {"name=a'b\"c", 0, "[@name=concat('a',\"'\",'b\"c','')]"},
      {"novalue", parserXML::INVALID_PARAMETER, nullptr},
      {"x or 1=1", parserXML::INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    EXPECT_EQ(parserXML::PrepareTAGName(c.in, &out), c.rc) << c.in;
    if (c.out != nullptr) {
      EXPECT_STREQ(out, c.out);
    }
    std::free(out);
  }
}

// The predicates PrepareTAGName makes, evaluated by xmllint over elements
// whose attribute holds the very value: each selects exactly its element.
TEST(ParserXmlExpression, PreparedPredicatesSelectTheirValueInXmllint) {
  TestRoot root;
  // The element named "other" matches none of the values tested, so a predicate that selects too
  // much gives a count above 1.
  root.write("/cats.xml",
             "<data><cat name=\"plain\"/><cat name=\"it's\"/><cat name=\"a'b&quot;c\"/>"
             "<cat name=\"x' or '1'='1\"/><cat name=\"q&quot;\"/><cat name=\"other\"/></data>");
  // The fourth value contains quotes and equals signs of its own. It must stay one literal: read
  // as part of the expression, its condition would be true for all six elements.
  for (const std::string value : {"plain", "it's", "a'b\"c", "x' or '1'='1", "q\"", "missing"}) {
    char* predicate = nullptr;
    ASSERT_EQ(parserXML::PrepareTAGName(("name=" + value).c_str(), &predicate), 0) << value;
    const std::string path = std::string("//cat") + predicate;
    std::free(predicate);
    std::string count, name;
    ASSERT_EQ(run_tool({"xmllint", "--xpath", "count(" + path + ")", root / "/cats.xml"}, &count), 0) << path;
    EXPECT_EQ(count, value == "missing" ? "0\n" : "1\n") << path;
    // The string of an empty selection says nothing about a name, so for the missing value the
    // count of 0 is the whole check.
    if (value == "missing") continue;
    ASSERT_EQ(run_tool({"xmllint", "--xpath", "string(" + path + "/@name)", root / "/cats.xml"}, &name), 0) << path;
    EXPECT_EQ(name, value + "\n") << path;
  }
}

}  // namespace
