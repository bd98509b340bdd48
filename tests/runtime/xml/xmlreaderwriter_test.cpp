// XMLReader and XMLWriter: the exception texts, strings and vectors, XPath.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/xml/xmlreader.h"
#include "runtime/xml/xmlwriter.h"
#include "xmltest_util.h"

namespace {

// Checks XMLReader and XMLWriter by their results: exact exception texts, values read by path and
// index, and the exact documents written. A reader gets its whole text in the constructor and then
// answers paths, with an index choosing among repeated items. A writer needs its root first and
// then parents before their children, and getXML can be called between inserts. The last test
// joins the two by packing one writer's document into another's and reading it back out. This
// shared text supplies numbers that are partly numeric, not numeric and too large, a Latin-1 byte
// and an empty element.
constexpr const char* kEntities =
    "<?xml version=\"1.0\"?>\n<data><Entities><entity><name>e0</name><n>12abc</n></entity>"
    "<entity><name>e1</name><n>abc</n></entity><entity><name>e2</name><n>99999999999</n></entity></Entities>"
    "<ips><ip>10.0.0.1</ip><ip>10.0.0.\xE9</ip></ips><empty/></data>\n";

// The text of the runtime_error `f` throws; "(no exception)" otherwise.
std::string thrown(const std::function<void()>& f) {
  // An exception of another type passes through and fails the test. When nothing is thrown, the
  // fallback text matches none of the expected ones, so a missing exception shows up as a plain
  // mismatch.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// The object is built inside run, so errors from a constructor and from a later call are caught
// alike. The label what also picks out the one case whose printed output is checked.
struct ThrowCase {
  const char* what;
  std::function<void()> run;
  std::string text;
};

TEST(XmlReaderWriter, ExceptionTextsAreExact) {
  // Both elements are left open. The first case captures this string by reference, so it must
  // outlive the table.
  const std::string truncated = "<?xml version=\"1.0\"?><data><a>";
  const std::vector<ThrowCase> cases = {
      {"reader of a truncated text", [&] { XMLReader r(truncated); },
       "Error compiling pre-configuration : XML parse error."},
      {"reader of a null buffer", [] { XMLReader r(nullptr, 10); }, "missing buffer parameter"},
      {"missing tag", [] { XMLReader(kEntities).getStringTag("/data/none"); },
       "xpath ou profundidade inexistente para a tag /data/none"},
      {"index past the items", [] { XMLReader(kEntities).getStringTag("/data/Entities/entity/name", 3); },
       "xpath ou profundidade inexistente para a tag /data/Entities/entity/name"},
      {"int of a missing tag", [] { XMLReader(kEntities).getIntTag("/data/x"); },
       "xpath ou profundidade inexistente para a tag /data/x"},
      {"count during an iteration",
       [] {
         // After setRoot, paths start at the chosen entity. In this state counting a missing tag
         // throws, while the same call on a reader without setRoot returns 0, as ReaderValues
         // shows with /data/absent.
         XMLReader r(kEntities);
         r.setRoot("/data/Entities/entity", 0);
         r.getNChildren("/entity/none");
       },
       "tag </entity/none> nao encontrada"},
      {"XPath selecting nothing", [] { XMLReader(kEntities).getTagInnerXML("//nothing"); },
       "tag inexistente: //nothing"},
      {"invalid XPath", [] { XMLReader(kEntities).getTagInnerXML("//entity[@"); }, "tag inexistente: //entity[@"},
      {"XPath that is not a node set", [] { XMLReader(kEntities).getTagInnerXML("count(//entity)"); },
       "tag inexistente: count(//entity)"},
      {"XPath index = count", [] { XMLReader(kEntities).getTagInnerXML("//entity", 3); },
       "profundidade inexistente para a tag //entity"},
      {"XPath negative index", [] { XMLReader(kEntities).getTagInnerXML("//entity", -1); },
       "profundidade inexistente para a tag //entity"},
      {"namespace node", [] { XMLReader(kEntities).getTagInnerXML("//namespace::*"); },
       "falha ao escrever chunk para buffer"},
      {"second root",
       [] {
         // A document has one root element, so a second insert without a parent path is refused.
         XMLWriter w;
         w.insertChild("data");
         w.insertChild("other");
       },
       "erro ao inserir no' <other>"},
      {"two-argument insert under a closed parent",
       [] {
         // The writer does not create missing parents. This form puts the parent path in angle
         // brackets in its message; the forms that take a value do not.
         XMLWriter w;
         w.insertChild("data");
         w.insertChild("/nowhere", "x");
       },
       "erro ao inserir no' <x> como filho de </nowhere>"},
      {"int insert",
       [] {
         XMLWriter w;
         w.insertChild("data");
         w.insertChild("/nowhere", "x", 5);
       },
       "erro ao inserir no' <x> como filho de /nowhere"},
      {"string insert too long",
       [] {
         // The parent exists and the name is valid, so the 9000 characters alone cause the
         // failure. The text is the same as for a missing parent and does not mention the length.
         XMLWriter w;
         w.insertChild("data");
         w.insertChild("/data", "x", std::string(9000, 'a'));
       },
       "erro ao inserir no' <x> como filho de /data"},
      {"vector insert",
       [] {
         // The message names the element but not which of the values failed.
         XMLWriter w;
         w.insertChild("data");
         w.insertChild("/nowhere", "item", std::vector<std::string>{"a", "b"});
       },
       "erro ao inserir no' <item> como filho de /nowhere"},
      {"chunk that does not parse",
       [] {
         XMLWriter w;
         w.insertChild("data");
         w.insertXMLChild("/data", "<a>");
       },
       "erro ao inserir XML '<a>' como filho de /data"},
      {"chunk under a missing parent",
       [] {
         // This chunk parses, so the missing parent is the cause; the text has the same form as
         // for a chunk that does not parse.
         XMLWriter w;
         w.insertChild("data");
         w.insertXMLChild("/none", "<a/>");
       },
       "erro ao inserir XML '<a/>' como filho de /none"},
  };
  for (const auto& c : cases) {
    // Capturing starts and ends within one pass, so the output of one case cannot mix with the
    // next. Because thrown catches the runtime error, the capture is closed for failing calls too.
    testing::internal::CaptureStdout();  // the parser prints its message too
    std::string got = thrown(c.run);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.text) << c.what;
    // Comparing through std::string matters: == on two const char pointers would compare
    // addresses.
    if (std::string(c.what) == "chunk that does not parse") {
      EXPECT_EQ(printed, "insertXMLChild error message = Error compiling pre-configuration : XML parse error.\n");
    }
  }
}

TEST(XmlReaderWriter, ReaderValues) {
  XMLReader r(kEntities);
  EXPECT_EQ(r.getArrayTag("/data/ips/ip"), (std::vector<std::string>{"10.0.0.1", "10.0.0.\xE9"}));
  std::vector<std::string> more{"x"};
  // This overload appends to the vector and leaves what was there, so "x" stays in front.
  r.getArrayTag(more, "/data/ips/ip");
  EXPECT_EQ(more, (std::vector<std::string>{"x", "10.0.0.1", "10.0.0.\xE9"}));
  // A path without matches gives an empty vector here, whereas getStringTag throws for a missing
  // tag.
  EXPECT_EQ(r.getArrayTag("/data/none/ip"), std::vector<std::string>{});
  // A leaf inside repeated items is read by index, one item after the other.
  std::vector<std::string> names;
  // Reading a value between two counts must not disturb the count, since the loop condition asks
  // for it again on each pass.
  for (int i = 0; i < r.getNChildren("/data/Entities/entity"); ++i)
    names.push_back(r.getStringTag("/data/Entities/entity/name", i));
  EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(r.getNChildren("/data/absent"), 0);
  EXPECT_EQ(r.getNChildren("/data/Entities/entity"), 3);
  // "12abc" gives 12: reading stops at the first character that is not a digit.
  EXPECT_EQ(r.getIntTag("/data/Entities/entity/n", 0), 12);
  EXPECT_EQ(r.getIntTagOr(5, "/data/Entities/entity/n", 1), 0);      // present but not a number
  EXPECT_EQ(r.getIntTagOr(5, "/data/missing"), 5);                   // missing: the default
  EXPECT_EQ(r.getIntTag("/data/Entities/entity/n", 2), 2147483647);  // clamped, not undefined
  // An element that is present but empty gives an empty string; the exception and the default are
  // for missing ones.
  EXPECT_EQ(r.getStringTag("/data/empty"), "");
  EXPECT_EQ(r.getStringTagOr("dflt", "/data/missing"), "dflt");
  // The result includes the selected element's own tags, not just its content.
  EXPECT_EQ(r.getTagInnerXML("//entity[name='e2']/n"), "<n>99999999999</n>");
  EXPECT_EQ(r.getTagInnerXML("//entity", 2), "<entity><name>e2</name><n>99999999999</n></entity>");
  // Expressions are evaluated from the document node: a relative one
  // starts with the root element's name.
  EXPECT_EQ(r.getTagInnerXML("data/Entities/entity/name", 1), "<name>e1</name>");
  EXPECT_EQ(r.getTagInnerXML("data/empty"), "<empty/>");
}

// getIntTag reads like atoi but clamps what does not fit instead of
// wrapping or invoking undefined behaviour.
TEST(XmlReaderWriter, IntTagClampsOutOfRangeNumbers) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // The values sit on both sides of each limit: 2147483647 fits and 2147483648 is clamped to it.
  // Leading spaces and a plus sign are skipped, text without digits gives 0, and the long row of
  // zeros shows that the value counts and not the number of digits.
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"-2147483648", kMin},
      {"-2147483649", kMin},
      {"4294967296", kMax},  // would be 0 if cut to 32 bits
      {"99999999999999999999999999999", kMax},
      {"-99999999999999999999999999999", kMin},
      {"  +42x", 42},
      {"-0", 0},
      {"-", 0},
      {"abc", 0},
      {"0000000000000000000000000012", 12},
  };
  for (const auto& c : cases) {
    XMLReader r(std::string("<data><n>") + c.text + "</n></data>");
    EXPECT_EQ(r.getIntTag("/data/n"), c.value) << c.text;
    // The default 5 must not appear for any of these, because the tag is present; even "abc" gives
    // 0.
    EXPECT_EQ(r.getIntTagOr(5, "/data/n"), c.value) << c.text;
  }
}

TEST(XmlReaderWriter, WriterBuildsTheOneLineDocument) {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", "Entities");
  EXPECT_EQ(w.getXML(), "<?xml version=\"1.0\"?>\n<data><Entities/></data>\n");
  // A vector becomes one sibling element per entry, in order, with no element around them.
  w.insertChild("/data", "list", std::vector<std::string>{"a\xE9", "b&c"});
  w.insertChild("/data", "n", -3);
  EXPECT_EQ(w.getXML(),
            "<?xml version=\"1.0\"?>\n<data><Entities/><list>a&#xE9;</list><list>b&amp;c</list><n>-3</n></data>\n");
  // A name that no reader would accept is an insert failure like any other.
  EXPECT_THROW(w.insertChild("/data", "a b", "v"), std::runtime_error);
  EXPECT_THROW(XMLWriter().insertChild("1data"), std::runtime_error);
  // The refused "a b" insert must leave the writer usable and its document well-formed.
  EXPECT_EQ(xmllint({"--noout"}, w.getXML()), 0);
}

// An entity document packed inside a rule document and read back: the
// nested document survives byte for byte in canonical form.
TEST(XmlReaderWriter, NestedEntityDocumentRoundTrips) {
  XMLWriter inner;
  inner.insertChild("data");
  inner.insertChild("/data", "Entities");
  for (int i = 0; i < 3; ++i) {
    // The entity has to be inserted before name and value, because their parent path must already
    // exist.
    inner.insertChild("/data/Entities", "entity");
    inner.insertChild("/data/Entities/entity", "name", std::string("ent\xE9 ") + std::to_string(i));
    // The & and < are escaped when written and must come back unescaped exactly once, even after
    // the document has been nested in another.
    inner.insertChild("/data/Entities/entity", "value", std::string("10.0.0.") + std::to_string(i) + " & <x>");
  }
  inner.insertChild("/data", "n_ent", 3);
  const std::string innerXml = inner.getXML();

  XMLWriter outer;
  outer.insertChild("data");
  outer.insertChild("/data", "rule");
  outer.insertChild("/data/rule", "comment", std::string("regra \"1\""));
  // innerXml starts with its own XML declaration, which may not stand in the middle of a document.
  // The xmllint check on the outer text therefore also shows that the declaration was not copied
  // along.
  outer.insertXMLChild("/data/rule", innerXml);
  const std::string outerXml = outer.getXML();
  EXPECT_EQ(xmllint({"--noout"}, outerXml), 0);

  XMLReader reader(outerXml);
  EXPECT_EQ(reader.getStringTag("/data/rule/comment"), "regra \"1\"");
  const std::string chunk = reader.getTagInnerXML("/data/rule/data");
  // The extracted chunk is a document of its own, so paths start at /data again and not at
  // /data/rule/data.
  XMLReader again(chunk);
  ASSERT_EQ(again.getNChildren("/data/Entities/entity"), 3);
  EXPECT_EQ(again.getStringTag("/data/Entities/entity/name", 1), "ent\xE9 1");
  EXPECT_EQ(again.getStringTag("/data/Entities/entity/value", 2), "10.0.0.2 & <x>");
  std::string c14nBefore, c14nAfter;
  // The two texts differ as written, since innerXml has a declaration and the chunk does not.
  // Canonical form drops the declaration and writes references such as &#xE9; as UTF-8, so what
  // remains to compare is the content.
  ASSERT_EQ(xmllint({"--c14n"}, innerXml, &c14nBefore), 0);
  ASSERT_EQ(xmllint({"--c14n"}, chunk, &c14nAfter), 0);
  EXPECT_EQ(c14nAfter, c14nBefore);
  // Equality alone would also hold if both sides had lost the accent, so the expected bytes are
  // looked for as well.
  EXPECT_NE(c14nBefore.find("ent\xC3\xA9 2"), std::string::npos);
}

}  // namespace
