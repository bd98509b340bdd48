// parserXML: documents, paths, the insertion stack, iteration and output.
#include "runtime/xml/parserxml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xmltest_util.h"

namespace {

// Fixture for the iteration test. The three rules hold two, zero and one vpnId, so a nested loop
// over it meets a repeated, a missing and a single inner item. The value of n_rule must stay equal
// to the number of rule elements, because the test uses it as its loop bound.
constexpr const char* kRules =
    "<?xml version=\"1.0\"?>\n<data><rules><n_rule>3</n_rule>"
    "<rule><name>r0</name><vpnId><id>7</id></vpnId><vpnId><id>8</id></vpnId></rule>"
    "<rule><name>r1</name></rule>"
    "<rule><name>r2</name><vpnId><id>9</id></vpnId></rule>"
    "</rules></data>\n";

TEST(ParserXmlOutput, BuiltDocumentIsOneAsciiLineThatXmllintAccepts) {
  // Starts at 1 so that the check after the constructor proves that err was written on success and
  // not merely left alone.
  int err = 1;
  parserXML x(&err, "1.0");
  ASSERT_EQ(err, parserXML::OK);
  ASSERT_EQ(x.insertChild("", "data", ""), 0);
  ASSERT_EQ(x.insertChild("/data", "rules", ""), 0);
  ASSERT_EQ(x.insertChild("/data/rules", "n_rule", 2), 0);
  ASSERT_EQ(x.insertChild("/data/rules", "rule", ""), 0);
  ASSERT_EQ(x.insertChild("/data/rules/rule", "name", "caf\xE9 a&b<c>"), 0);
  // Inserting under "/data/rules" again closes the first rule. From here "/data/rules/rule" means
  // this second one, which is why "x" and the raw week do not land beside the first name.
  ASSERT_EQ(x.insertChild("/data/rules", "rule", ""), 0);
  ASSERT_EQ(x.insertChild("/data/rules/rule", "name", "x"), 0);
  // The bytes 01 02 03 regroup into the six-bit values 0, 16, 8 and 3, which Base64 writes as
  // "AQID". Three bytes fill one group exactly, so no padding appears in the expected text.
  const unsigned char raw[] = {1, 2, 3};
  ASSERT_EQ(x.insertRawChild("/data/rules/rule", "week", raw, sizeof raw), 0);
  // The overload decides the precision: a double is written with eight decimals and a float with
  // six, so the same 2.5 gives two different texts below.
  ASSERT_EQ(x.insertChild("/data", "ratio", 2.5), 0);
  ASSERT_EQ(x.insertChild("/data", "scale", 2.5f), 0);
  // The largest unsigned 64-bit value. A writer that went through a signed type would put out -1
  // here.
  ASSERT_EQ(x.insertChild("/data", "big", static_cast<unsigned long long>(18446744073709551615ULL)), 0);
  ASSERT_EQ(x.insertChild("/data", "neg", -42L), 0);
  ASSERT_EQ(x.insertChild("/data", "empty", ""), 0);
  // The whole output is compared, so this also fixes the layout: a newline after the declaration
  // and one at the end, nothing between elements, empty values as self-closed tags, and characters
  // above ASCII as hexadecimal references.
  const std::string expected =
      "<?xml version=\"1.0\"?>\n"
      "<data><rules><n_rule>2</n_rule><rule><name>caf&#xE9; a&amp;b&lt;c&gt;</name></rule>"
      "<rule><name>x</name><week>AQID</week></rule></rules><ratio>2.50000000</ratio><scale>2.500000</scale>"
      "<big>18446744073709551615</big><neg>-42</neg><empty/></data>\n";
  std::string text = treeOf(x);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(xmllint({"--noout"}, text), 0);
}

TEST(ParserXmlOutput, ParsedLatin1IsReadAsLatin1WhateverTheDeclaration) {
  // The byte E9 followed by "<" is not valid UTF-8, so the first document can only be read if its
  // own declaration is overridden. The last one has no declaration at all and must be read the
  // same way.
  for (const char* decl : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\"?>", ""}) {
    auto x = parsed(std::string(decl) + "<data><name>caf\xE9</name></data>");
    int rc = 0;
    EXPECT_EQ(textAt(*x, "/data/name", 0, &rc), "caf\xE9") << decl;
    // Written again, the text is ASCII: no encoding is declared.
    EXPECT_NE(treeOf(*x).find("caf&#xE9;"), std::string::npos) << treeOf(*x);
    EXPECT_EQ(treeOf(*x).find("encoding"), std::string::npos);
  }
  // Version 1.1 differs from the 1.0 in the other documents, so an answer that did not come from
  // the parsed declaration would fail here.
  auto y = parsed("<?xml version=\"1.1\"?><data/>");
  EXPECT_STREQ(y->getXmlParseVersion(), "1.1");
}

TEST(ParserXmlParse, TruncatedDocumentFailsAndAnswersParseError) {
  // Both elements are opened and neither is closed, so the input ends in the middle of the tree.
  const std::string text = "<?xml version=\"1.0\"?><data><rules>";
  int err = 0;
  const char* msg = nullptr;
  // The failure is reported twice: the message that msg points to goes to standard output and a
  // line about the parser error goes to standard error. Both are captured before the constructor
  // runs, since it parses at once.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  parserXML x(text.data(), static_cast<int>(text.size()), nullptr, false, &err, &msg, "1.0");
  std::string printed = testing::internal::GetCapturedStdout();
  std::string reported = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. What follows "0x" is not compared.
  EXPECT_EQ(reported.rfind("\nxmlParseError::::0x", 0), 0u) << reported;
  EXPECT_EQ(err, parserXML::PARSE_ERROR);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "Error compiling pre-configuration : XML parse error.");
  EXPECT_EQ(printed, msg);
  // The object still exists after a failed parse. Reads, counts, inserts and output must each
  // answer PARSE_ERROR without touching a tree, and treeOf shows the same code as -2.
  int v = 5;
  EXPECT_EQ(x.getTAGValue("/data/rules", &v), parserXML::PARSE_ERROR);
  EXPECT_EQ(x.getQtdeNodeChild("/data/rules"), parserXML::PARSE_ERROR);
  EXPECT_EQ(x.insertChild("/data", "x", 1), parserXML::PARSE_ERROR);
  EXPECT_EQ(treeOf(x), "<error -2>");
}

TEST(ParserXmlParse, MissingArgumentsAndUnsafeInput) {
  int err = 0;
  const char* msg = nullptr;
  // The length of 10 does not matter here: the null buffer is refused before anything is read from
  // it.
  parserXML a(nullptr, 10, nullptr, false, &err, &msg, "1.0");
  EXPECT_EQ(err, parserXML::INVALID_PARAMETER);
  EXPECT_STREQ(msg, "missing buffer parameter");
  // The document and its length are correct, so the refusal comes from the null message pointer
  // alone. A caller must always supply a place for the message.
  parserXML b("<a/>", 4, nullptr, false, &err, nullptr, "1.0");
  EXPECT_EQ(err, parserXML::INVALID_PARAMETER);

  // Entity expansion stays bounded and external entities are not loaded.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each level names the one below it ten times, so l9 stands for 10^9 copies of l0 although the
  // input itself stays small. The parser has to stop with an error instead of building that text.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><data><a>&l9;</a></data>";
  // What is printed is thrown away below. The capture only keeps the parser's messages out of the
  // test log, and the error code is what counts.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  parserXML c(laughs.data(), static_cast<int>(laughs.size()), nullptr, false, &err, &msg, "1.0");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, parserXML::PARSE_ERROR);

  // A real file is written under the temporary root, so the entity names something that could be
  // read. Were the file absent, the check at the end would pass without proving anything.
  TestRoot root;
  root.write("/secret", "SECRET");
  std::string ext = "<?xml version=\"1.0\"?><!DOCTYPE data [<!ENTITY x SYSTEM \"file://" + (root / "/secret") +
                    "\">]><data><a>&x;</a></data>";
  auto d = parsed(ext);
  int rc = 0;
  // The document itself still parses. Neither the return code nor the remaining text is fixed
  // here, only that the content of the file does not show up.
  EXPECT_EQ(textAt(*d, "/data/a", 0, &rc).find("SECRET"), std::string::npos);
}

// ---------------------------------------------------------------- building

TEST(ParserXmlInsert, ParentPathNamesTheElementInsertedLast) {
  int err = 0;
  parserXML x(&err, "1.0");
  EXPECT_EQ(x.insertChild("/whatever", "data", ""), 0);  // the first insert makes the root
  // With a root in place and no prepended path, a null parent names nothing and is refused. The
  // stack survives this, as the next insert still finds "/data".
  EXPECT_EQ(x.insertChild(nullptr, "a", ""), parserXML::INVALID_PARAMETER);
  EXPECT_EQ(x.insertChild("/data", "rules", ""), 0);
  EXPECT_EQ(x.insertChild("/data/rules", "rule", ""), 0);
  EXPECT_EQ(x.insertChild("/data/rules", "rule", ""), 0);
  // Two rules exist by now and the path fits both. The text goes into the second because that is
  // the one still open on the stack, and the expected output shows the first one empty.
  EXPECT_EQ(x.insertChild("/data/rules/rule", "name", "second"), 0);
  EXPECT_EQ(treeOf(x),
            "<?xml version=\"1.0\"?>\n<data><rules><rule/><rule><name>second</name></rule></rules></data>\n");
  // A parent that is not open empties the stack: nothing more can be added.
  EXPECT_EQ(x.insertChild("/data/other", "a", ""), parserXML::XPATH_NOT_FOUND);
  EXPECT_EQ(x.insertChild("/data", "a", ""), parserXML::XPATH_NOT_FOUND);
  // The stack is already empty at this point, yet the answer is INVALID_PARAMETER and not
  // XPATH_NOT_FOUND: a null value is checked before the parent is looked up.
  EXPECT_EQ(x.insertChild("/data", "a", static_cast<const char*>(nullptr)), parserXML::INVALID_PARAMETER);
}

// ------------------------------------------------------------------ names

struct NameCase {
  // Names the case in the trace when a check fails, since the name itself may be empty or hold
  // unprintable bytes.
  const char* what;
  const char* name;  // Latin-1, as every insert takes it
  bool valid;
};

// The table is stricter than XML in one place: E9 is a legal name letter but is refused, because
// names cannot be written as character references and would come back changed. D7 is the
// multiplication sign, which is no letter in XML either. A colon would need a namespace
// declaration that these documents do not have.
const NameCase kNameCases[] = {
    {"plain", "rule", true},          {"punctuation inside", "a.b-c_1", true},
    {"underscore first", "_x", true}, {"Latin-1 letter, which our parser would read back mangled", "caf\xE9", false},
    {"space", "a b", false},          {"empty", "", false},
    {"leading digit", "1a", false},   {"leading hyphen", "-a", false},
    {"markup", "a<b", false},         {"quote", "a\"b", false},
    {"slash", "a/b", false},          {"predicate", "item[2]", false},
    {"tab", "a\tb", false},           {"undeclared prefix", "a:b", false},
    {"Latin-1 sign", "a\xD7", false},
};

// Every way a name enters a document; each starts on a "/data" root with
// that path on top of the stack.
struct NameInsert {
  const char* what;
  bool element;  // the name is an element's (else an attribute's)
  int (*insert)(parserXML& x, const char* name);
};

// The lambdas capture nothing, so they convert to the plain function pointer in the struct. The
// attribute entries write "v" or 3, and the test relies on those first characters when it reads
// the value back; a new attribute entry must keep to them.
const NameInsert kNameInserts[] = {
    {"text", true, [](parserXML& x, const char* n) { return x.insertChild("/data", n, "v"); }},
    {"int", true, [](parserXML& x, const char* n) { return x.insertChild("/data", n, 5); }},
    {"double", true, [](parserXML& x, const char* n) { return x.insertChild("/data", n, 2.5); }},
    {"raw", true, [](parserXML& x, const char* n) { return x.insertRawChild("/data", n, "ab", 2); }},
    {"attribute", false, [](parserXML& x, const char* n) { return x.setTAGAttribute("/data", n, "v"); }},
    {"int attribute", false, [](parserXML& x, const char* n) { return x.setTAGAttribute("/data", n, 3); }},
    {"embedded document", true, [](parserXML& x, const char* n) { return x.insertXMLChild("/data", n, "<a/>", 4); }},
};

// A name that is not an XML name is refused before anything changes; every
// other one gives a document that xmllint reads and that finds it again.
TEST(ParserXmlNames, OnlyXmlNamesEnterADocument) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.what);
    for (const auto& how : kNameInserts) {
      SCOPED_TRACE(how.what);
      int err = 0;
      // The second document gets the same root and the same final insert but never sees the tested
      // name. If a refused name left any trace, such as an empty element, the two texts would
      // differ.
      parserXML x(&err, "1.0"), untouched(&err, "1.0");
      ASSERT_EQ(x.insertChild(nullptr, "data", ""), 0);
      ASSERT_EQ(untouched.insertChild(nullptr, "data", ""), 0);
      ASSERT_EQ(untouched.insertChild("/data", "after", 1), 0);
      EXPECT_EQ(how.insert(x, c.name), c.valid ? parserXML::OK : parserXML::INVALID_PARAMETER);
      // This insert runs after both outcomes. After a valid element it also shows that naming
      // "/data" closes the new element and goes back to the root.
      EXPECT_EQ(x.insertChild("/data", "after", 1), 0);  // the stack did not move
      const std::string text = treeOf(x);
      if (!c.valid) {
        EXPECT_EQ(text, treeOf(untouched));
        continue;
      }
      EXPECT_EQ(xmllint({"--noout"}, text), 0) << text;
      if (how.element) {
        // The name is searched for in a freshly parsed copy of the output, so it has to survive
        // both writing and reading.
        EXPECT_TRUE(parsed(text)->tagExist(("/data/" + std::string(c.name)).c_str())) << text;
      } else {
        // Zeroed so that the check of the first character cannot pass on leftover stack content
        // when the read fails.
        char value[8] = "";
        EXPECT_EQ(parsed(text)->getTAGProperty("/data", c.name, value, sizeof value), 0) << text;
        EXPECT_TRUE(value[0] == 'v' || value[0] == '3');
      }
    }
    // The root takes a separate route, because there is no parent yet and a leading slash is
    // accepted. The slash must not hide a bad name: "/" with an empty name and "/a/b" are refused
    // as well.
    for (const char* prefix : {"", "/"}) {  // the root, also named as a path
      int err = 0;
      parserXML root(&err, "1.0");
      const std::string name = std::string(prefix) + c.name;
      EXPECT_EQ(root.insertChild(nullptr, name.c_str(), ""), c.valid ? parserXML::OK : parserXML::INVALID_PARAMETER);
      if (c.valid) {
        EXPECT_EQ(xmllint({"--noout"}, treeOf(root)), 0);
      } else {
        EXPECT_EQ(treeOf(root), "<?xml version=\"1.0\"?>\n");  // still no root
      }
    }
  }
}

// A root name given as a path ("/data") is pushed under that path, and the
// element is named without the slash, so the document stays well formed.
TEST(ParserXmlInsert, RootNamedAsAPath) {
  int err = 0;
  parserXML x(&err, "1.0");
  ASSERT_EQ(x.insertChild(nullptr, "/data", ""), 0);
  ASSERT_EQ(x.insertChild("/data", "a", "1"), 0);
  const std::string text = treeOf(x);
  EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n<data><a>1</a></data>\n");
  EXPECT_EQ(xmllint({"--noout"}, text), 0);
}

TEST(ParserXmlInsert, PrependedPathAndEmbeddedDocuments) {
  int err = 0;
  parserXML x(&err, "1.0");
  ASSERT_EQ(x.insertChild(nullptr, "vktcpip", ""), 0);
  ASSERT_EQ(x.insertChild("/vktcpip", "dns", ""), 0);
  // Prepended paths add up: the second call appends to the first, giving "/vktcpip/dns". Each
  // clearPrependPath takes off only the part added last, so sets and clears have to be paired.
  x.setPrependPath("/vktcpip");
  x.setPrependPath("/dns");
  EXPECT_STREQ(x.prependPath(), "/vktcpip/dns");
  // With a prefix set, a null parent is valid and means the prefix itself, so server goes under
  // dns.
  EXPECT_EQ(x.insertChild(nullptr, "server", "1.1.1.1"), 0);
  x.clearPrependPath();
  EXPECT_STREQ(x.prependPath(), "/vktcpip");
  EXPECT_EQ(x.insertChild("", "mode", 1), 0);  // under "/vktcpip" alone
  // Removes the last part of the prefix. Without this the full paths below would be looked up
  // under "/vktcpip" a second time.
  x.clearPrependPath();
  EXPECT_EQ(x.setTAGAttribute("/vktcpip", "version", "2.0"), 0);
  EXPECT_EQ(x.setTAGAttribute("/vktcpip", "version", 3), 0);  // replaced, not doubled
  // The embedded document holds the raw Latin-1 byte E9. It comes out as a reference in the outer
  // text, just as directly inserted text does.
  const std::string inner = "<?xml version=\"1.0\"?>\n<data><ent>a\xE9</ent></data>\n";
  // The embedded document is wrapped: its version goes into xml_version and its root element below
  // xml_data. getTAGXML needs both parts to put the document together again.
  EXPECT_EQ(x.insertXMLChild("/vktcpip", "source_ents", inner.data(), static_cast<int>(inner.size())), 0);
  // A chunk is added as it is, without the wrapper used for an embedded document. The 14 is the
  // exact length of the text without its terminator.
  EXPECT_EQ(x.insertXMLChunk("/vktcpip", "<extra k=\"1\"/>", 14), 0);
  EXPECT_EQ(x.setTAGString("/vktcpip", "tail&"), 0);
  std::string text = treeOf(x);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?>\n<vktcpip version=\"3\"><dns><server>1.1.1.1</server></dns><mode>1</mode>"
            "<source_ents><xml_version>1.0</xml_version><xml_data><data><ent>a&#xE9;</ent></data></xml_data>"
            "</source_ents><extra k=\"1\"/>tail&amp;</vktcpip>\n");
  EXPECT_EQ(xmllint({"--noout"}, text), 0);

  testing::internal::CaptureStdout();
  // The element is never closed, so the embedded text does not parse. This call prints its own
  // line, which wraps the message a failed constructor gives.
  EXPECT_EQ(x.insertXMLChild("/vktcpip", "bad", "<a>", 3), parserXML::PARSE_ERROR);
  testing::internal::CaptureStderr();
  std::string said = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "insertXMLChild error message = Error compiling pre-configuration : XML parse error.\n");

  auto back = parsed(text);
  char* nested = nullptr;
  int len = 0;
  // Rebuilds a complete document from the two wrapped parts, declaration included. The buffer
  // belongs to the caller and has to be released with _xmlFree.
  ASSERT_EQ(back->getTAGXML("/vktcpip/source_ents", &nested, &len), 0);
  EXPECT_EQ(std::string(nested, static_cast<size_t>(len)),
            "<?xml version=\"1.0\"?>\n<data><ent>a&#xE9;</ent></data>\n");
  parserXML::_xmlFree(nested);
  // The dns element exists but holds no embedded document, which counts as not found. nested still
  // has the old, already freed address here, so the null check proves that a failing call resets
  // it.
  EXPECT_EQ(back->getTAGXML("/vktcpip/dns", &nested, &len), parserXML::XPATH_NOT_FOUND);
  EXPECT_EQ(nested, nullptr);
  char attr[8];
  EXPECT_EQ(back->getTAGProperty("/vktcpip", "version", attr, sizeof attr), 0);
  EXPECT_STREQ(attr, "3");
  // A missing attribute and a missing element give different codes, so a caller can tell an absent
  // setting from an absent section.
  EXPECT_EQ(back->getTAGProperty("/vktcpip", "nope", attr, sizeof attr), parserXML::ATTRIBUTE_NOT_FOUND);
  EXPECT_EQ(back->getTAGProperty("/vktcpip/none", "version", attr, sizeof attr), parserXML::XPATH_NOT_FOUND);
}

// Documents go out without an encoding and are read as Latin-1: a copied
// part that the writer can only put out as raw UTF-8 (a name, a comment, a
// processing instruction or CDATA above ASCII) would read back as other
// characters or not at all, so the copies refuse it; texts and attribute
// values go out as references and are taken.
TEST(ParserXmlInsert, CopiesThatWouldNotReadBackAreRefused) {
  // Each chunk is itself well-formed Latin-1. rc is the result expected from all three ways of
  // copying it, so a rule added to one of them has to hold for the others too.
  struct Case {
    const char* what;
    std::string chunk;
    int rc;
  } cases[] = {
      {"text and attribute above ASCII", "<e k=\"\xE1\">\xE9</e>", 0},
      {"element name", "<e><\xE1/></e>", parserXML::PARSE_ERROR},
      {"attribute name", "<e \xE1=\"1\"/>", parserXML::PARSE_ERROR},
      {"comment", "<e><!-- \xE9 --></e>", parserXML::PARSE_ERROR},
      {"processing instruction", "<e><?p \xE9?></e>", parserXML::PARSE_ERROR},
      {"CDATA", "<e><![CDATA[\xE9]]></e>", parserXML::PARSE_ERROR},
  };
  for (const Case& c : cases) {
    int err = 0;
    parserXML x(&err, "1.0");
    ASSERT_EQ(x.insertChild(nullptr, "data", ""), 0);
    EXPECT_EQ(x.insertXMLChunk("/data", c.chunk.data(), static_cast<int>(c.chunk.size())), c.rc) << c.what;
    EXPECT_EQ(x.insertXMLChild("/data", "doc", c.chunk.data(), static_cast<int>(c.chunk.size())), c.rc) << c.what;
    // Parsed directly with libxml2 as Latin-1, outside parserXML. That this succeeds shows that
    // the refusals come from the copying rule and not from broken input. The source document is
    // freed at the end of each round, after the copy was taken.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> source(
        xmlReadMemory(c.chunk.data(), static_cast<int>(c.chunk.size()), nullptr, "ISO-8859-1", 0), xmlFreeDoc);
    ASSERT_NE(source, nullptr) << c.what;
    EXPECT_EQ(x.insertNodeCopy("/data", xmlDocGetRootElement(source.get())), c.rc) << c.what;
    // What was taken reads back, and its next round writes the same text.
    auto back = parsed(treeOf(x));
    // This also runs after refused copies: whatever they left behind must still be a readable
    // document.
    ASSERT_NE(back, nullptr) << c.what;
    const std::string once = treeOf(*back);
    // Writing, reading and writing again must give the same text. A character that changed in one
    // round would change again in the next and show up here.
    EXPECT_EQ(treeOf(*parsed(once)), once) << c.what;
  }
}

// ----------------------------------------------------------------- lookup

struct LookupCase {
  // One read: path and index go in, rc and text are expected. text is null where the read fails,
  // and the test must not compare it then. "<null>" marks a successful read of an element without
  // text.
  const char* what;
  const char* doc;
  const char* path;
  int index;
  int rc;
  const char* text;
};

// GoogleTest finds this overload by argument type and prints the short description instead of the
// raw content of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.what; }

class ParserXmlLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(ParserXmlLookup, AbsolutePathWithIndex) {
  const LookupCase& c = GetParam();
  auto x = parsed(c.doc);
  int rc = 0;
  std::string got = textAt(*x, c.path, c.index, &rc);
  EXPECT_EQ(rc, c.rc) << c.what;
  // The text may only be compared after a successful read, because the failing cases hold a null
  // pointer there.
  if (rc == 0) {
    EXPECT_EQ(got, c.text) << c.what;
  }
}

// The children of list are numbered from the first ip: a is 0, b is 1, other is 2 and c is 3.
// Index 2 therefore finds the element without text, and index 4 is past the end.
constexpr const char* kLeaves = "<data><list><ip>a</ip><ip>b</ip><other/><ip>c</ip></list></data>";
constexpr const char* kParents =
    "<data><ents><entity><name>e0</name></entity><entity><name>e1</name></entity>"
    "<entity><name>e2</name></entity></ents><single><name>s</name></single></data>";

// The index applies to the element that repeats. For "/data/ents/entity/name" with index 2 the
// name does not repeat but its parent does, so the third entity is taken and gives "e2". In single
// nothing repeats and the index has no effect. A walk also keeps to the first match on each level,
// so a y that exists only under the second a is not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserXmlLookup,
    testing::Values(LookupCase{"first of a repeated leaf", kLeaves, "/data/list/ip", 0, 0, "a"},
                    LookupCase{"repeated leaf by index", kLeaves, "/data/list/ip", 1, 0, "b"},
                    LookupCase{"the index counts other elements too", kLeaves, "/data/list/ip", 2, 0, "<null>"},
                    LookupCase{"past the last sibling", kLeaves, "/data/list/ip", 4, -5, nullptr},
                    LookupCase{"negative index means first", kLeaves, "/data/list/ip", -3, 0, "a"},
                    LookupCase{"leaf in a repeated parent", kParents, "/data/ents/entity/name", 2, 0, "e2"},
                    LookupCase{"repeated parent, first", kParents, "/data/ents/entity/name", 0, 0, "e0"},
                    LookupCase{"repeated parent, past the end", kParents, "/data/ents/entity/name", 3, -5, nullptr},
                    LookupCase{"single leaf ignores the index", kParents, "/data/single/name", 2, 0, "s"},
                    LookupCase{"missing parent", kParents, "/data/none/name", 0, -5, nullptr},
                    LookupCase{"missing leaf", kParents, "/data/single/nope", 0, -5, nullptr},
                    LookupCase{"path without slash", kParents, "data", 0, -5, nullptr},
                    LookupCase{"empty element has no text", "<data><e></e></data>", "/data/e", 0, 0, "<null>"},
                    LookupCase{"no backtracking below the first match", "<data><a><x>1</x></a><a><y>2</y></a></data>",
                               "/data/a/y", 0, -5, nullptr},
                    LookupCase{"entity references are resolved",
                               "<!DOCTYPE data [<!ENTITY co \"Vek&#xE9;\">]><data><n>&co; &amp; &#65;</n></data>",
                               "/data/n", 0, 0, "Vek\xE9 & A"},
                    LookupCase{"character above U+00FF", "<data><n>&#x20AC;</n></data>", "/data/n", 0, -10, nullptr}));

TEST(ParserXmlLookupOrder, IndexedReadsInAnyOrderMatchAFreshWalk) {
  auto x = parsed(kParents);
  int rc = 0;
  // The order goes forwards, backwards and stays in place, so a remembered position that could
  // only move on would give a wrong item.
  for (int i : {2, 0, 1, 1, 2, 0}) EXPECT_EQ(textAt(*x, "/data/ents/entity/name", i, &rc), "e" + std::to_string(i));
  // The document changes between reads: the new element is seen.
  int err = 0;
  parserXML y(&err, "1.0");
  y.insertChild("", "data", "");
  y.insertChild("/data", "ip", "a");
  ASSERT_EQ(y.deleteTAG("/ip", 0), 0);  // relative: the stack holds the document being built
  EXPECT_FALSE(y.tagExist("/data/ip"));
}

// Two tables read side by side, a nested collection, a repeated leaf, and an
// element between items that the index counts too.
std::string cacheFixture(std::initializer_list<int> without = {}) {
  // The children of rules run r0 to r3, note, r4, r5. Counted from the first rule, the note has
  // index 4 and r4 has index 5. Left-out rules disappear, but n_rule stays 6 and the note stays,
  // which matches a document after deleteTAG.
  std::string d = "<data><rules><n_rule>6</n_rule>";
  for (int i = 0; i < 6; ++i) {
    if (std::find(without.begin(), without.end(), i) == without.end())
      d += "<rule><id>" + std::to_string(i) + "</id><name>r" + std::to_string(i) + "</name><src><ent>e" +
           std::to_string(i) + "</ent></src></rule>";
    if (i == 3) d += "<note>n</note>";
  }
  d += "</rules><nats>";
  // The ids start at 10, so a value read from the wrong table cannot be mistaken for a rule's id.
  for (int i = 0; i < 4; ++i) d += "<nat><id>" + std::to_string(10 + i) + "</id></nat>";
  d += "</nats><list><ip>a</ip><ip>b</ip><ip>c</ip></list></data>";
  return d;
}

// Reads through one object, in whatever order, agree with reads through a
// fresh object each time (which starts every walk from the root).
void expectFreshWalks(parserXML& x, const std::string& text, const std::vector<std::pair<const char*, int>>& reads) {
  for (const auto& [path, index] : reads) {
    int rc = 0, freshRc = 0;
    std::string got = textAt(x, path, index, &rc);
    // A new parser for each read has no earlier position to start from, which makes it the
    // reference for the object that is reused.
    std::string fresh = textAt(*parsed(text), path, index, &freshRc);
    EXPECT_EQ(rc, freshRc) << path << " " << index;
    EXPECT_EQ(got, fresh) << path << " " << index;
  }
}

TEST(ParserXmlLookupCache, AlternatingFieldsOfItemsReadAsAFreshWalk) {
  const std::string text = cacheFixture();
  auto x = parsed(text);
  // Field after field of item i, then of item i+1, as the daemons read tables.
  for (int i = 0; i < 7; ++i) {
    int id = -1, rc = 0;
    // Index 4 is the note, which has no id or name, and the rules after it are shifted by one:
    // index 5 reads "r4" and index 6 reads "r5".
    std::string want = i == 4 ? "<rc -5>" : "r" + std::to_string(i < 4 ? i : i - 1);  // the note is item 4
    EXPECT_EQ(x->getTAGValue("/data/rules/rule/id", &id, i), i == 4 ? parserXML::XPATH_NOT_FOUND : 0);
    EXPECT_EQ(textAt(*x, "/data/rules/rule/name", i, &rc), want) << i;
    // Reading the second table between two rule reads means that a position remembered for one
    // path must not be used for another. There are four nats, so from index 4 on this is a miss.
    EXPECT_EQ(textAt(*x, "/data/nats/nat/id", i, &rc), i < 4 ? std::to_string(10 + i) : "<rc -5>");
  }
  std::vector<std::pair<const char*, int>> reads;
  // Besides ordinary fields the list has a container, the root, a nested leaf, a missing parent
  // and a missing leaf, so failed lookups are mixed in with the successful ones.
  const char* paths[] = {
      "/data/rules/rule/id", "/data/rules/rule/name",    "/data/rules/rule", "/data/nats/nat/id",   "/data/list/ip",
      "/data/rules/n_rule",  "/data/rules/rule/src/ent", "/data/none/x",     "/data/rules/rule/zz", "/data"};
  // A fixed seed makes the pseudo-random order the same on each run, so a failure can be repeated.
  unsigned seed = 7;
  for (int k = 0; k < 400; ++k) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so higher ones are used. The index runs
    // from -1 to 7, which covers negative values and one past the last rule position, 6.
    reads.emplace_back(paths[(seed >> 8) % std::size(paths)], static_cast<int>((seed >> 16) % 9) - 1);
  }
  expectFreshWalks(*x, text, reads);
}

TEST(ParserXmlLookupCache, ChangesBetweenReadsAreSeen) {
  auto x = parsed(cacheFixture());
  int rc = 0;
  // Reads index 3 first, so that a position is already known when an earlier item is removed.
  // After the deletion r0, r1, r3 and note are left, and index 3 has moved on to the note.
  EXPECT_EQ(textAt(*x, "/data/rules/rule/name", 3, &rc), "r3");
  EXPECT_EQ(x->deleteTAG("/data/rules/rule", 2), 0);                  // an item before the one reached
  EXPECT_EQ(textAt(*x, "/data/rules/rule/name", 3, &rc), "<rc -5>");  // now the note
  EXPECT_EQ(x->deleteTAG("/data/rules/rule", 0), 0);                  // the first item, where walks start
  // The remaining order is r1, r3, note, r4, r5, the same as in a fixture built without rules 0
  // and 2. Index 3 therefore has to read id 4.
  expectFreshWalks(*x, cacheFixture({0, 2}),
                   {{"/data/rules/rule/name", 0}, {"/data/rules/rule/id", 3}, {"/data/rules/rule/name", 1}});
  // Removes the common parent, so positions remembered below it now refer to freed elements. The
  // nats beside it must still be found.
  EXPECT_EQ(x->deleteTAG("/data/rules", 0), 0);  // the parent of every item
  EXPECT_EQ(textAt(*x, "/data/rules/rule/name", 1, &rc), "<rc -5>");
  EXPECT_EQ(textAt(*x, "/data/nats/nat/id", 1, &rc), "11");

  // While a document is built its absolute lookups (setRoot, tagExist) see
  // every insert and delete.
  int err = 0;
  parserXML y(&err, "1.0");
  y.insertChild("", "data", "");
  y.insertChild("/data", "rules", "");
  y.insertChild("/data/rules", "rule", "");
  y.insertChild("/data/rules/rule", "name", "a");
  y.insertChild("/data/rules", "rule", "");
  // Asks for an element that does not exist yet. The insert and the lookups that follow must not
  // be answered from this earlier miss.
  EXPECT_FALSE(y.tagExist("/data/rules/rule/id"));
  y.insertChild("/data/rules/rule", "name", "b");
  // setRoot takes the first rule although the second is the one being built, and puts it on top of
  // the stack. The relative deletion below therefore removes the rule named "a".
  ASSERT_EQ(y.setRoot("/data/rules/rule", 0), 0);
  EXPECT_TRUE(y.tagExist("/data/rules/rule/name"));
  ASSERT_EQ(y.deleteTAG("/rule", 0), 0);  // the first rule, current item
  ASSERT_EQ(y.setRoot("/data/rules/rule", 0), 0);
  EXPECT_EQ(textAt(y, "/rule/name", 0, &rc), "b");
  EXPECT_EQ(y.insertChild("/data/rules/rule", "id", 1), 0);
  EXPECT_TRUE(y.tagExist("/data/rules/rule/id"));
}

// -------------------------------------------------------------- iteration

TEST(ParserXmlIterate, WalksItemsAndNestedCollections) {
  auto x = parsed(kRules);
  int n = 0;
  ASSERT_EQ(x->getTAGValue("/data/rules/n_rule", &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(x->getQtdeNodeChild("/data/rules/rule"), 3);
  std::string seen;
  for (int i = 0; i < n; ++i) {
    // Makes item i the current root. Until backToDocRoot, value paths start with the item's own
    // name, as in "/rule/name".
    ASSERT_EQ(x->setRoot("/data/rules/rule", i), 0);
    int rc = 0;
    seen += textAt(*x, "/rule/name", 0, &rc) + ":";
    // Preset to 77 to show that a failed integer read still writes to the field: it becomes 0.
    // Callers cannot rely on a default that was set beforehand.
    int v = 77;
    EXPECT_EQ(x->getTAGValue("/data/rules/n_rule", &v), parserXML::NAME_NOT_FOUND);  // relative during the loop
    EXPECT_EQ(v, 0);
    // The rule r1 has no vpnId. Whatever the count reports then is not above zero, so the inner
    // loop is skipped without a separate check.
    int vpns = x->getQtdeNodeChild("/rule/vpnId");
    for (int k = 0; k < vpns; ++k) {
      ASSERT_EQ(x->setRoot("/vpnId", k), 0);
      seen += textAt(*x, "/vpnId/id", 0, &rc) + ",";
      // Steps back a single level only: the rule is current again and the next "/vpnId" is found
      // in it. Each setRoot needs one matching call, or the outer loop would start from the wrong
      // element.
      x->backToDocRoot();
    }
    x->backToDocRoot();
  }
  EXPECT_EQ(seen, "r0:7,8,r1:r2:9,");
  EXPECT_EQ(x->getTAGValue("/data/rules/n_rule", &n), 0);  // the stack is empty again
  // With nothing current the same path is taken from the document's root element, which is data
  // and not rule, so it is not found.
  EXPECT_EQ(x->getQtdeNodeChild("/rule/vpnId"), parserXML::XPATH_NOT_FOUND);
}

TEST(ParserXmlIterate, FailuresLeaveTheStackAlone) {
  auto x = parsed("<data><rules><n_rule>0</n_rule></rules></data>");
  EXPECT_EQ(x->setRoot("/data/rules/rule", 0), parserXML::XPATH_NOT_FOUND);
  // The same missing path gives another code as soon as the index is above 0, so a caller that
  // tests for one code alone would miss the other.
  EXPECT_EQ(x->setRoot("/data/rules/rule", 1), parserXML::INVALID_PARAMETER);
  EXPECT_EQ(x->setRoot("/vpnId", 0), parserXML::INVALID_PARAMETER);  // relative with nothing current
  EXPECT_TRUE(x->tagExist("/data/rules/n_rule"));
  // Starts at 9 so that the final 0 proves a write. The text "0" is read as the number 0 and not
  // as the character.
  char v = 9;
  EXPECT_EQ(x->getCurrentRootValue(&v), parserXML::XPATH_NOT_FOUND);
  ASSERT_EQ(x->setRoot("/data/rules/n_rule", 0), 0);
  EXPECT_EQ(x->getCurrentRootValue(&v), 0);
  EXPECT_EQ(v, 0);
}

TEST(ParserXmlIterate, CountsItemsSeparatedByOtherElements) {
  auto x = parsed("<data><rules><rule/><x/>text<rule/><y/><rule/></rules></data>");
  // The count takes only elements of the given name, while an index into the same children also
  // counts the others. The count is therefore no upper bound for the index when other elements
  // stand between the items.
  EXPECT_EQ(x->getQtdeNodeChild("/data/rules/rule"), 3);
  EXPECT_EQ(x->getQtdeNodeChild("/data/rules/zzz"), parserXML::XPATH_NOT_FOUND);
}

TEST(ParserXmlIterate, SetRootExAppliesThePrependedPathAndRootMode) {
  auto x = parsed("<vkwifi><nets><net><ssid>a</ssid></net><net><ssid>b</ssid></net></nets></vkwifi>");
  x->setPrependPath("/vkwifi");
  x->setPrependPath("/nets");
  std::string seen;
  int n = x->getQtdeNodeChild("/net");
  ASSERT_EQ(n, 2);
  for (int i = 0; i < n; ++i) {
    // The prefix is applied to find the item. With the last argument true, later reads start at
    // the item without it. After backToDocRoot the prefix is in force again, or the second round
    // would not find "/net".
    ASSERT_EQ(x->setRootEx("/net", i, true), 0);
    int rc = 0;
    seen += textAt(*x, "/net/ssid", 0, &rc);  // root mode: no prefix
    x->backToDocRoot();
  }
  EXPECT_EQ(seen, "ab");
}

TEST(ParserXmlStructure, DeleteRemovesTheElementAndItsStackEntries) {
  int err = 0;
  parserXML x(&err, "1.0");
  x.insertChild("", "data", "");
  x.insertChild("/data", "a", "");
  x.insertChild("/data/a", "b", "1");
  EXPECT_EQ(x.deleteTAG("/a", 0), parserXML::XPATH_NOT_FOUND);  // relative: the path starts at the current "b"
  EXPECT_EQ(x.deleteTAG("/b", 0), 0);
  EXPECT_EQ(x.insertChild("/data/a", "c", ""), 0);  // "b" left the stack, "a" is on top again
  EXPECT_EQ(treeOf(x), "<?xml version=\"1.0\"?>\n<data><a><c/></a></data>\n");

  auto y = parsed(kParents);
  int rc = 0;
  // Reads item 1 before deleting it, so the next read must not return the removed element but the
  // one that moved into its place.
  EXPECT_EQ(textAt(*y, "/data/ents/entity/name", 1, &rc), "e1");
  EXPECT_EQ(y->deleteTAG("/data/ents/entity", 1), 0);
  EXPECT_EQ(textAt(*y, "/data/ents/entity/name", 1, &rc), "e2");
  EXPECT_EQ(y->getQtdeNodeChild("/data/ents/entity"), 2);
}

// ------------------------------------------------------ deep and wide input

struct StackRun {
  // Carries the input to the thread and its results back. The steps that fail are added up here,
  // and the total is checked after the join.
  int items = 0;
  int failures = 0;
  std::string text;
};

void* buildAndWalk(void* arg) {
  auto* run = static_cast<StackRun*>(arg);
  int err = 0;
  parserXML x(&err, "1.0");
  x.insertChild("", "data", "");
  x.insertChild("/data", "items", "");
  for (int i = 0; i < run->items; ++i) {
    run->failures += x.insertChild("/data/items", "item", "") != 0;
    run->failures += x.insertChild("/data/items/item", "id", i) != 0;
  }
  char* text = nullptr;
  int size = 0;
  run->failures += x.getXmlTree(&text, &size) != 0;
  // The text is copied out before the buffer is released, because both the second parser and the
  // test itself read it later.
  run->text.assign(text, static_cast<size_t>(size));
  parserXML::_xmlFree(text);
  const char* msg = nullptr;
  parserXML y(run->text.data(), static_cast<int>(run->text.size()), nullptr, false, &err, &msg, "1.0");
  run->failures += err != 0;
  int n = y.getQtdeNodeChild("/data/items/item");
  run->failures += n != run->items;
  for (int i = 0; i < n; ++i) {
    int id = -1;
    run->failures += y.setRoot("/data/items/item", i) != 0;
    // Reading a wrong id counts as a failure as well as an error code, since each item holds its
    // own index as its id.
    run->failures += y.getTAGValue("/item/id", &id) != 0 || id != i;
    y.backToDocRoot();
  }
  int last = -1;
  // Reaches the last item by index from the document root, without setRoot, so one lookup has to
  // pass all the siblings before it.
  run->failures += y.getTAGValue("/data/items/item/id", &last, n - 1) != 0 || last != n - 1;
  return nullptr;
}

TEST(ParserXmlScale, ThousandsOfItemsOnASmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With 64 KiB for 5000 items there are about 13 bytes per item, so code that recursed from
  // sibling to sibling would overflow the stack.
  constexpr size_t kStack = 64 * 1024;
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  StackRun run;
  run.items = 5000;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, buildAndWalk, &run), 0);
  // run lives on this function's stack and the thread writes to it, so it may only be read, or go
  // out of scope, after the join.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.failures, 0);
  EXPECT_EQ(xmllint({"--noout"}, run.text), 0);
}

}  // namespace
