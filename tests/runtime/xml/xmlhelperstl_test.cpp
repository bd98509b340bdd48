// XmlHelperStl on raw libxml2 documents.
#include "runtime/xml/xmlhelperstl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/xml/parserxml.h"
#include "xmltest_util.h"

namespace {

// Runs XmlHelperStl's calls on documents that are parsed from text by parseDoc or built up from an
// empty one. A Doc owns its whole tree, so the node pointers the helpers return are borrowed and
// become invalid with the document or when their node is deleted. XPath results, dumped text and
// converted strings are separate allocations, and the tests release them with the call that
// matches how they were made. Built documents are compared as serialised text through dump, while
// xmllint gives an independent answer on XPath text and on whether the output is well-formed.
struct DocFree {
  void operator()(xmlDocPtr d) const { XmlHelperStl::_xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The length is passed along, so parsing does not depend on a terminating zero. A text that does
// not parse gives a null Doc, which the tests compare with nullptr; unique_ptr does not call its
// deleter for null.
Doc parseDoc(const std::string& text) {
  return Doc(XmlHelperStl::createDocFromMemData(text.data(), static_cast<int>(text.size())));
}

// The serialiser allocates the text itself. It is copied by its reported length before _xmlFree
// releases it, so the returned string owns its bytes.
std::string dump(xmlDocPtr doc) {
  xmlChar* text = nullptr;
  int len = 0;
  XmlHelperStl::_xmlDocDumpMemory(doc, &text, &len);
  std::string s(reinterpret_cast<char*>(text), static_cast<size_t>(len));
  XmlHelperStl::_xmlFree(text);
  return s;
}

// The converter hands over an array the caller must release with delete[], so the bytes are copied
// out first. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
std::string latin1ToUtf8(const std::string& s) {
  char* out = nullptr;
  EXPECT_EQ(XmlHelperStl::latin1ToUTF8(s.c_str(), &out), XmlHelperStl::CONV_OK);
  std::string r(out);
  delete[] out;
  return r;
}

// A Latin-1 fixture with accents, character and markup references.
constexpr const char* kFixture =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<data><n>caf\xE9 &#233;&#xE7;&amp;&lt;x&gt; \"q\" 'a'</n><cr>a&#13;b&#9;c</cr>"
    "<m>x<b>inner</b>y</m><a v=\"\xE9t\xE9 &#38; &#x3C;\"/><e/><hi>&#x20AC;</hi></data>\n";

// The same content without a declaration, accents as character references
// only: the escaped form libxml2 hands over then differs.
constexpr const char* kFixtureRefs =
    "<data><n>caf&#xE9; &#233;&#xE7;&amp;&lt;x&gt; &quot;q&quot; &apos;a&apos;</n><cr>a&#13;b&#9;c</cr>"
    "<m>x<b>inner</b>y</m><a v=\"&#xE9;t&#233; &#38; &#x3C;\"/><e/><hi>&#x20AC;</hi></data>";

TEST(XmlHelperXPath, NodeTextAgreesWithXmllint) {
  for (const char* fixture : {kFixture, kFixtureRefs}) {
    // xmllint reads from a file, so the same bytes are stored on disk and parsed in memory.
    TestRoot root;
    root.write("/fixture.xml", fixture);
    Doc doc = parseDoc(fixture);
    ASSERT_NE(doc, nullptr);
    // The list covers plain text, control characters given as references, an attribute, an empty
    // element, a path that selects nothing and a positional step. For no match, string() gives an
    // empty string, which is what the helper must return too.
    for (const char* expr : {"/data/n", "/data/cr", "/data/a/@v", "//e", "/data/none", "/data/*[1]"}) {
      std::string ours = XmlHelperStl::getXPathNodeText(doc.get(), expr);
      std::string theirs;
      // string() joins the text of all descendants, while the helper takes direct text. The two
      // agree for these paths because the selected nodes hold no child elements; /data/m would
      // give "xinnery" here against the helper's "xy", so it is checked separately below.
      ASSERT_EQ(run_tool({"xmllint", "--xpath", std::string("string(") + expr + ")", root / "/fixture.xml"}, &theirs),
                0)
          << expr;
      // Even an empty answer carries its line break, so no output at all means the tool did not
      // answer. The check also protects pop_back, which must not be called on an empty string.
      ASSERT_FALSE(theirs.empty());
      theirs.pop_back();  // xmllint ends its answer with a line break
      // The helper answers in Latin-1 and xmllint in UTF-8, so the helper's byte E9 has to become
      // C3 A9 before the two can match.
      EXPECT_EQ(latin1ToUtf8(ours), theirs) << expr << " in " << fixture;
    }
    EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc.get(), "/data/n"), "caf\xE9 \xE9\xE7&<x> \"q\" 'a'");
  }
  Doc doc = parseDoc(kFixture);
  EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc.get(), "/data/m"), "xy");         // direct text only
  EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc.get(), "/data/hi"), "&#x20AC;");  // not one byte
  EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc.get(), "//namespace::*"), "");
  // A malformed expression gives the same empty string as a path that matches nothing, so a caller
  // cannot tell the two apart from the result.
  EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc.get(), "/data/n["), "");
}

TEST(XmlHelperXPath, NodeSetAndReading) {
  Doc doc = parseDoc(kFixture);
  xmlXPathObjectPtr set = XmlHelperStl::getXPathNodeSet(doc.get(), "/data/*");
  ASSERT_NE(set, nullptr);
  // The six are n, cr, m, a, e and hi; the nested b is not a child of data.
  EXPECT_EQ(set->nodesetval->nodeNr, 6);
  // This releases the result object and its node list, while the nodes themselves still belong to
  // the document and are used further on.
  XmlHelperStl::_xmlXPathFreeObject(set);
  // An empty selection and a result that is not a node set both come back as null. A caller
  // therefore tests for null rather than for a count of zero, and may read nodeTab[0] of a
  // non-null set.
  EXPECT_EQ(XmlHelperStl::getXPathNodeSet(doc.get(), "/data/zzz"), nullptr);
  EXPECT_EQ(XmlHelperStl::getXPathNodeSet(doc.get(), "1+1"), nullptr);
  Doc empty(XmlHelperStl::_xmlNewDoc("1.0"));
  EXPECT_EQ(XmlHelperStl::getXPathNodeSet(empty.get(), "/"), nullptr);

  xmlNodePtr rootNode = XmlHelperStl::_xmlDocGetRootElement(doc.get());
  xmlNodePtr n = XmlHelperStl::getFirstChild(rootNode, "n");
  EXPECT_EQ(XmlHelperStl::getText(doc.get(), n), "caf\xE9 \xE9\xE7&<x> \"q\" 'a'");
  EXPECT_EQ(XmlHelperStl::getNextSiblingText(doc.get(), n, "cr"), "a\rb\tc");
  // The euro sign has no Latin-1 byte. This call then returns the UTF-8 bytes, whereas
  // getXPathNodeText gives the reference &#x20AC; for the same element.
  EXPECT_EQ(XmlHelperStl::getFirstChildText(doc.get(), rootNode, "hi"), "\xE2\x82\xAC");  // UTF-8 kept
  EXPECT_EQ(XmlHelperStl::getFirstChildText(doc.get(), rootNode, "none"), "");
  xmlNodePtr a = XmlHelperStl::getFirstChild(rootNode, "a");
  // Attribute values stay in UTF-8 even when they would fit Latin-1: é is C3 A9 here but the
  // single byte E9 from getText. The references &#38; and &#x3C; are decoded.
  EXPECT_EQ(XmlHelperStl::getAttrValue(a, "v"), "\xC3\xA9t\xC3\xA9 & <");
  EXPECT_EQ(XmlHelperStl::getAttrValue(a, "w"), "");
  EXPECT_EQ(XmlHelperStl::getText(doc.get(), nullptr), "");
}

TEST(XmlHelperXPath, OutsideTextStaysALiteral) {
  Doc doc = parseDoc("<data><cat name=\"a\"/><cat name=\"x' or '1'='1\"/><cat name='q\"&apos;'/></data>");
  // The second value, put between single quotes unescaped, would give [@name='x' or '1'='1'],
  // which is true for all three cats instead of one. The third holds both kinds of quote, and
  // XPath 1.0 has no escape inside a literal, so neither kind of quote alone can enclose it.
  for (const std::string value : {"a", "x' or '1'='1", "q\"'", "nothing"}) {
    std::string expr = "//cat[@name=" + XmlHelperStl::xpathStringLiteral(value) + "]";
    xmlXPathObjectPtr set = XmlHelperStl::getXPathNodeSet(doc.get(), expr.c_str());
    int found = set != nullptr ? set->nodesetval->nodeNr : 0;
    EXPECT_EQ(found, value == "nothing" ? 0 : 1) << expr;
    if (set != nullptr) {
      EXPECT_EQ(XmlHelperStl::getAttrValue(set->nodesetval->nodeTab[0], "name"), value);
    }
    XmlHelperStl::_xmlXPathFreeObject(set);
  }
}

TEST(XmlHelperBuild, XPathInsertCreatesAPlainPathOnce) {
  Doc doc(XmlHelperStl::_xmlNewDoc("1.0"));
  // The document has no root yet, so data and categorias are both created on the way to the new
  // element.
  xmlNodePtr cat = XmlHelperStl::insertXPathNode(doc.get(), "/data/categorias", "categoria", false);
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(dump(doc.get()), "<?xml version=\"1.0\"?>\n<data><categorias><categoria/></categorias></data>\n");
  // With the last argument true and no nome present, this simply adds one; the next call finds it
  // and leaves a single nome with the new text.
  XmlHelperStl::insertXPathNodeText(doc.get(), "/data/categorias", "nome", "a&b\xE9", true);
  XmlHelperStl::insertXPathNodeText(doc.get(), "/data/categorias", "nome", "second", true);  // replaces
  XmlHelperStl::insertXPathNodeText(doc.get(), "/data/outra", "v", "", false);               // empty element
  EXPECT_EQ(dump(doc.get()),
            "<?xml version=\"1.0\"?>\n<data><categorias><categoria/><nome>second</nome></categorias>"
            "<outra><v/></outra></data>\n");
  // An expression such as //categorias works as long as it selects an existing element. The new x
  // is returned, so its parent is the categorias that was selected.
  xmlNodePtr first = XmlHelperStl::insertXPathNodeText(doc.get(), "//categorias", "x", "a&b", false);
  EXPECT_EQ(XmlHelperStl::getFirstChildText(doc.get(), first->parent, "x"), "a&b");
  EXPECT_NE(dump(doc.get()).find("<x>a&amp;b</x>"), std::string::npos);
  // A selected node that is not an element takes no children.
  EXPECT_EQ(XmlHelperStl::insertXPathNode(doc.get(), "/", "second_root", false), nullptr);
  EXPECT_EQ(XmlHelperStl::insertXPathNode(doc.get(), "//x/text()", "y", false), nullptr);

  Doc bare(XmlHelperStl::_xmlNewDoc("1.0"));
  // On a document without a root, "/" lets the name become the root element. The same expression
  // is refused above, where a root already exists.
  xmlNodePtr r = XmlHelperStl::insertXPathNode(bare.get(), "/", "data", false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(dump(bare.get()), "<?xml version=\"1.0\"?>\n<data/>\n");
  EXPECT_EQ(xmllint({"--noout"}, dump(doc.get())), 0);
}

// libxml2 writes names as it is given them, so a name that is not an ASCII
// XML name, in any building call or in a plain path created on the way, is
// refused (null) and the document stays as it was.
TEST(XmlHelperBuild, OnlyXmlNamesEnterADocument) {
  const struct {
    const char* what;
    const char* name;  // UTF-8
    bool valid;
  } names[] = {
      {"plain", "categoria", true},
      {"inner punctuation", "a.b-c_1", true},
      {"accented: written as UTF-8, read back as Latin-1", "caf\xC3\xA9", false},
      {"not UTF-8", "caf\xE9", false},
      {"space", "a b", false},
      {"leading digit", "9x", false},
      {"predicate", "x[1]", false},
      {"markup", "a>b", false},
      {"undeclared prefix", "p:x", false},
  };
  using Insert = xmlNodePtr (*)(xmlDocPtr, xmlNodePtr, const char*);
  // The lambdas capture nothing, so they convert to one plain function pointer type and different
  // building calls can share the loop. The attribute pointer is cast to a node pointer merely to
  // be compared with null and is not dereferenced.
  const struct {
    const char* what;
    Insert insert;
  } inserts[] = {
      {"node", [](xmlDocPtr, xmlNodePtr r, const char* n) { return XmlHelperStl::insertNode(r, n, false); }},
      {"text", [](xmlDocPtr, xmlNodePtr r, const char* n) { return XmlHelperStl::insertNodeText(r, n, "v", true); }},
      {"base64",
       [](xmlDocPtr, xmlNodePtr r, const char* n) {
         const unsigned char b[] = {1, 2};
         return XmlHelperStl::insertBase64NodeText(r, n, b, sizeof b, false);
       }},
      {"attribute", [](xmlDocPtr, xmlNodePtr r,
                       const char* n) { return reinterpret_cast<xmlNodePtr>(XmlHelperStl::setAttrValue(r, n, "v")); }},
      {"xpath name",
       [](xmlDocPtr d, xmlNodePtr, const char* n) { return XmlHelperStl::insertXPathNode(d, "/data", n, false); }},
      {"created path step",
       [](xmlDocPtr d, xmlNodePtr, const char* n) {
         // The tested name is a middle step that would have to be created before "in" and "leaf".
         // A refused name must leave none of the path behind.
         return XmlHelperStl::insertXPathNodeText(d, ("/data/" + std::string(n) + "/in").c_str(), "leaf", "v", false);
       }},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.what);
    for (const auto& how : inserts) {
      SCOPED_TRACE(how.what);
      // A fresh document for each pair of name and call lets a refusal be checked against the
      // untouched <data/>.
      Doc doc(XmlHelperStl::_xmlNewDoc("1.0"));
      xmlNodePtr root = XmlHelperStl::insertXPathNode(doc.get(), "", "data", false);
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(how.insert(doc.get(), root, c.name) != nullptr, c.valid);
      const std::string text = dump(doc.get());
      if (c.valid) {
        EXPECT_EQ(xmllint({"--noout"}, text), 0) << text;
      } else {
        EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n<data/>\n");
      }
    }
    Doc bare(XmlHelperStl::_xmlNewDoc("1.0"));  // the root of a new document
    EXPECT_EQ(XmlHelperStl::insertXPathNode(bare.get(), "/", c.name, false) != nullptr, c.valid);
    // For a valid name the root now exists and x goes under it. For a refused name the document is
    // still empty, so the path step itself has to be turned down.
    EXPECT_EQ(XmlHelperStl::insertXPathNode(bare.get(), ("/" + std::string(c.name)).c_str(), "x", false) != nullptr,
              c.valid);
  }
}

TEST(XmlHelperBuild, NodesAttributesBase64AndDeletion) {
  Doc doc(XmlHelperStl::_xmlNewDoc("1.0"));
  xmlNodePtr root = XmlHelperStl::insertXPathNode(doc.get(), "", "data", false);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(XmlHelperStl::insertNode(nullptr, "x", false), nullptr);
  EXPECT_EQ(XmlHelperStl::insertNode(root, "", false), nullptr);
  xmlNodePtr e = XmlHelperStl::insertNodeText(root, "e", "", false);
  EXPECT_EQ(XmlHelperStl::getFirstChildText(doc.get(), root, "e"), "");
  // An empty value sets nothing and returns null. The two calls after it set the same attribute
  // twice, and the dump below shows a single k with the later value.
  EXPECT_EQ(XmlHelperStl::setAttrValue(e, "k", ""), nullptr);
  EXPECT_NE(XmlHelperStl::setAttrValue(e, "k", "1"), nullptr);
  EXPECT_NE(XmlHelperStl::setAttrValue(e, "k", "2&"), nullptr);
  EXPECT_EQ(XmlHelperStl::getAttrValue(e, "k"), "2&");
  // The leading zero byte and the 250 show that the data is handled by length and not as text, so
  // getBase64Text must report the size through n.
  const unsigned char bytes[] = {0, 1, 2, 250};
  xmlNodePtr b = XmlHelperStl::insertBase64NodeText(root, "b", bytes, sizeof bytes, false);
  size_t n = 0;
  unsigned char* back = XmlHelperStl::getBase64Text(doc.get(), b, &n);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(n, sizeof bytes);
  EXPECT_EQ(std::memcmp(back, bytes, n), 0);
  std::free(back);
  // The space makes this invalid for the decoder, which returns null instead of decoding the part
  // before it.
  xmlNodePtr blank = XmlHelperStl::insertNodeText(root, "blank", "AQ ID", false);
  EXPECT_EQ(XmlHelperStl::getBase64Text(doc.get(), blank, &n), nullptr);
  // One zero byte encodes to "AA" plus two padding signs. In the dump the new b still stands
  // before blank, so replacing keeps the element's place rather than adding it at the end.
  XmlHelperStl::insertBase64NodeText(root, "b", bytes, 1, true);  // replaces the first "b"
  EXPECT_EQ(XmlHelperStl::getFirstChildText(doc.get(), root, "b"), "AA==");
  EXPECT_EQ(dump(doc.get()),
            "<?xml version=\"1.0\"?>\n<data><e k=\"2&amp;\"/><b>AA==</b><blank>AQ ID</blank></data>\n");
  XmlHelperStl::insertNodeText(e, "in", "x", false);
  // Removing e also frees the "in" below it, although the expression selects both. After this call
  // the pointers e and blank must not be used any more.
  XmlHelperStl::deleteXPath(doc.get(), "//e | //e/in | //blank");  // nested selections go once
  EXPECT_EQ(dump(doc.get()), "<?xml version=\"1.0\"?>\n<data><b>AA==</b></data>\n");
  XmlHelperStl::deleteNode(XmlHelperStl::getFirstChild(root, "b"), "b");
  XmlHelperStl::deleteXPath(doc.get(), "//nothing");
  EXPECT_EQ(dump(doc.get()), "<?xml version=\"1.0\"?>\n<data/>\n");
}

TEST(XmlHelperDocs, ParsingAndConverters) {
  EXPECT_EQ(parseDoc("<data><a></data>"), nullptr);
  // A lone E9 is not valid UTF-8 despite the declaration, yet the text still parses and the byte
  // is read as é.
  Doc doc = parseDoc("<?xml version=\"1.0\" encoding=\"UTF-8\"?><d>\xE9</d>");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc.get(), "/d"), "\xE9");
  TestRoot root;
  root.write("/doc.xml", "<d>\xE7</d>");
  Doc fromFile(XmlHelperStl::createDocFromFile((root / "/doc.xml").c_str()));
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(XmlHelperStl::getText(fromFile.get(), XmlHelperStl::_xmlDocGetRootElement(fromFile.get())), "\xE7");
  EXPECT_GT(XmlHelperStl::_xmlSaveFormatFile((root / "/out.xml").c_str(), fromFile.get(), 1), 0);
  // The saved document names no encoding, so ç is written as a character reference and the file
  // stays plain ASCII.
  EXPECT_EQ(root.read("/out.xml"), "<?xml version=\"1.0\"?>\n<d>&#xE7;</d>\n");

  char* out = nullptr;
  EXPECT_EQ(XmlHelperStl::latin1ToUTF8(nullptr, &out), XmlHelperStl::CONV_NULL_ARGUMENT);
  EXPECT_EQ(XmlHelperStl::UTF8Tolatin1("\xE2\x82\xAC", &out), XmlHelperStl::CONV_FAILED);
  EXPECT_EQ(XmlHelperStl::UTF8Tolatin1("\xC3\xA9", &out), XmlHelperStl::CONV_OK);
  EXPECT_STREQ(out, "\xE9");
  delete[] out;

  xmlBufferPtr buf = XmlHelperStl::_xmlBufferCreate();
  EXPECT_GT(XmlHelperStl::_xmlNodeDump(buf, doc.get(), XmlHelperStl::_xmlDocGetRootElement(doc.get()), 0, 0), 0);
  // The content belongs to the buffer and must be read before the buffer is freed.
  EXPECT_STREQ(reinterpret_cast<const char*>(xmlBufferContent(buf)), "<d>\xC3\xA9</d>");  // as libxml2 writes it
  XmlHelperStl::_xmlBufferFree(buf);
}

// The toolkit's two Latin-1 converters keep their own rules: the helpers'
// has no cap (twice the text's length) and escapes nothing; parserXML's
// escapes markup and stops at its 8192-byte limit with its own code.
TEST(XmlHelperDocs, TheTwoLatin1ConvertersKeepTheirOwnLimitsAndCodes) {
  // An empty expected output means the text is too long to spell out and is not compared. The
  // sizes sit around the limit: 4095 accents and a z make 4095 * 2 + 1 = 8191 bytes and pass,
  // while 4096 accents make 8192 and are refused.
  const struct {
    std::string in;
    XmlHelperStl::ConvResult helper_rc;
    std::string helper_out;
    int parser_rc;
    std::string parser_out;
  } cases[] = {
      {"a<\xE9", XmlHelperStl::CONV_OK, "a<\xC3\xA9", parserXML::OK, "a&lt;\xC3\xA9"},
      {std::string(4095, '\xE9') + "z", XmlHelperStl::CONV_OK, "", parserXML::OK, ""},
      {std::string(4096, '\xE9'), XmlHelperStl::CONV_OK, "", parserXML::OUT_OF_MEMORY, ""},
      {std::string(10000, '\xFF'), XmlHelperStl::CONV_OK, "", parserXML::OUT_OF_MEMORY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    char* helper = nullptr;
    ASSERT_EQ(XmlHelperStl::latin1ToUTF8(c.in.c_str(), &helper), c.helper_rc);
    std::string utf8 = helper != nullptr ? helper : "";
    delete[] helper;  // the helpers' buffers are arrays
    // Bytes from 0x80 up take two bytes in UTF-8 and the rest take one, so "a<é" gives 3 + 1 = 4
    // and the 10000 high bytes give 20000.
    EXPECT_EQ(utf8.size(), c.in.size() + static_cast<size_t>(std::count_if(c.in.begin(), c.in.end(), [](char ch) {
                             return static_cast<unsigned char>(ch) >= 0x80;
                           })));
    if (!c.helper_out.empty()) {
      EXPECT_EQ(utf8, c.helper_out);
    }

    char* stored = nullptr;
    EXPECT_EQ(parserXML::latin1ToUTF8(c.in.c_str(), &stored), c.parser_rc);
    if (!c.parser_out.empty()) {
      EXPECT_STREQ(stored, c.parser_out.c_str());
    }
    std::free(stored);  // parserXML's are malloc'ed
  }
}

}  // namespace
