// Inserts under libxml2 allocation failure: an insert either succeeds or says
// OUT_OF_MEMORY; it never reports success for an element it could not name.
#include <gtest/gtest.h>

#include <string>

#include "failing_libxml.h"
#include "runtime/xml/parserxml.h"
#include "runtime/xml/xmlhelperstl.h"
#include "runtime/xml/xmlparse.h"

using failing_libxml::g_countdown;
using FailingLibxml = failing_libxml::Hook;

TEST(ParserXmlOom, InsertNeverReportsAnUnnamedElement) {
  FailingLibxml hook;
  for (long n = 0; n < 40; ++n) {
    int err = 0;
    g_countdown = -1;
    parserXML doc(&err, "1.0");
    ASSERT_EQ(err, 0);
    ASSERT_EQ(doc.insertChild(nullptr, "data", ""), 0);
    g_countdown = n;
    int rc = doc.insertChild("/data", "element_with_a_long_name", "value");
    g_countdown = -1;
    ASSERT_TRUE(rc == parserXML::OK || rc == parserXML::OUT_OF_MEMORY) << "allocation " << n << ": " << rc;
    char* text = nullptr;
    int size = 0;
    ASSERT_EQ(doc.getXmlTree(&text, &size), 0);
    std::string out(text, static_cast<size_t>(size));
    parserXML::_xmlFree(text);
    EXPECT_EQ(out.find("<>"), std::string::npos) << "allocation " << n << ": " << out;
    if (rc == parserXML::OK) {
      EXPECT_NE(out.find("<element_with_a_long_name>value<"), std::string::npos) << out;
    }
  }
}

// A document read while libxml2 runs out of memory is either refused or
// whole: libxml2 stops at the failed allocation yet still calls the document
// well formed, so a parse that only looked at that would hand on a document
// with elements or texts silently missing.
TEST(ParserXmlOom, ParseUnderAllocationFailureIsRefusedOrWhole) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<data><rules><rule><name>r0</name><id>7</id></rule>"
      "<rule><name>caf&#xE9;</name><id>8</id></rule></rules><tail>end</tail></data>\n";
  int err = 0;
  const char* msg = nullptr;
  std::string whole;  // the tree as written back with memory to spare
  {
    parserXML warm(text.data(), static_cast<int>(text.size()), nullptr, false, &err, &msg, "1.0");
    ASSERT_EQ(err, 0);
    char* out = nullptr;
    int size = 0;
    ASSERT_EQ(warm.getXmlTree(&out, &size), 0);
    whole.assign(out, static_cast<size_t>(size));
    parserXML::_xmlFree(out);
  }
  FailingLibxml hook;
  bool completed = false;
  int refused = 0;
  for (long n = 0; n < 2000 && !completed; ++n) {
    g_countdown = n;
    testing::internal::CaptureStdout();
    parserXML x(text.data(), static_cast<int>(text.size()), nullptr, false, &err, &msg, "1.0");
    testing::internal::GetCapturedStdout();
    completed = g_countdown >= 0;  // no allocation failed
    g_countdown = -1;
    if (err != parserXML::OK) {
      ++refused;
      continue;
    }
    char* out = nullptr;
    int size = 0;
    ASSERT_EQ(x.getXmlTree(&out, &size), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(size)), whole) << "allocation " << n;
    parserXML::_xmlFree(out);

    g_countdown = n;
    xmlDocPtr doc = XmlHelperStl::createDocFromMemData(text.data(), static_cast<int>(text.size()));
    g_countdown = -1;
    if (doc == nullptr) continue;
    EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc, "/data/tail"), "end") << "allocation " << n;
    EXPECT_EQ(XmlHelperStl::getXPathNodeText(doc, "/data/rules/rule[2]/id"), "8") << "allocation " << n;
    XmlHelperStl::_xmlFreeDoc(doc);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(refused, 0);
}

namespace {

std::string tree_of(parserXML& doc) {
  char* text = nullptr;
  int size = 0;
  EXPECT_EQ(doc.getXmlTree(&text, &size), 0);
  std::string out(text != nullptr ? text : "", static_cast<size_t>(size));
  parserXML::_xmlFree(text);
  return out;
}

// An inner document with what a copy can lose: names, texts, attributes,
// namespaces, nested children and a comment after the root.
const std::string kInner =
    "<?xml version=\"1.0\"?>\n<rules xmlns:v=\"urn:vk\" id=\"r\"><v:rule on=\"1\" v:kind=\"allow\">"
    "<name>first</name><port>22</port></v:rule><rule><name>second</name></rule></rules>\n<!-- kept -->\n";

}  // namespace

// Embedding a document while libxml2 runs out of memory either adds all of it
// or says OUT_OF_MEMORY and leaves the document as it was: never an unnamed
// element, a lost version text or a copy missing parts.  While the inner
// document is parsed libxml2 reports some failed allocations as parse errors
// of their own, so there a PARSE_ERROR is as good.
TEST(ParserXmlOom, EmbedIsWholeOrOutOfMemoryWithTheDocumentUnchanged) {
  long parse_allocs = 0;  // libxml2 allocations of the inner document's parse
  {
    FailingLibxml hook;
    g_countdown = 1000000;
    xmlFreeDoc(vkxml::parse_latin1(kInner.data(), static_cast<int>(kInner.size()), false));
    parse_allocs = 1000000 - g_countdown;
  }
  struct Case {
    const char* what;
    bool wrapped;
  };
  for (const Case& c : {Case{"insertXMLChild", true}, Case{"insertXMLChunk", false}}) {
    SCOPED_TRACE(c.what);
    auto embed = [&](parserXML& doc) {
      const int len = static_cast<int>(kInner.size());
      return c.wrapped ? doc.insertXMLChild("/data", "embedded_document", kInner.data(), len)
                       : doc.insertXMLChunk("/data", kInner.data(), len);
    };
    int err = 0;
    std::string before, after;
    {
      parserXML doc(&err, "1.0");
      ASSERT_EQ(doc.insertChild(nullptr, "data", ""), 0);
      ASSERT_EQ(doc.insertChild("/data", "first", "1"), 0);
      before = tree_of(doc);
      ASSERT_EQ(embed(doc), 0);
      after = tree_of(doc);
    }
    FailingLibxml hook;
    bool completed = false;
    int refused = 0;
    for (long n = 0; n < 2000 && !completed; ++n) {
      parserXML doc(&err, "1.0");
      ASSERT_EQ(doc.insertChild(nullptr, "data", ""), 0);
      ASSERT_EQ(doc.insertChild("/data", "first", "1"), 0);
      g_countdown = n;
      testing::internal::CaptureStdout();
      int rc = embed(doc);
      testing::internal::GetCapturedStdout();
      completed = g_countdown >= 0;
      g_countdown = -1;
      if (rc == parserXML::OK) {
        // libxml2 2.9.14's parser drops a namespace declaration or a comment
        // it cannot allocate without any error the parse could notice; what
        // the copy adds is checked from the first allocation after the parse.
        if (n >= parse_allocs) {
          EXPECT_EQ(tree_of(doc), after) << "allocation " << n;
        }
        EXPECT_EQ(tree_of(doc).find("<>"), std::string::npos) << "allocation " << n;
      } else {
        ++refused;
        if (n >= parse_allocs || rc != parserXML::PARSE_ERROR) {
          EXPECT_EQ(rc, parserXML::OUT_OF_MEMORY) << "allocation " << n;
        }
        EXPECT_EQ(tree_of(doc), before) << "allocation " << n;
      }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(refused, 0);
  }
}

// Reading an embedded document back under allocation failure gives the whole
// text or OUT_OF_MEMORY; a failure must not read as a malformed or absent one.
TEST(ParserXmlOom, EmbeddedDocumentReadsWholeOrOutOfMemory) {
  int err = 0;
  parserXML doc(&err, "1.0");
  ASSERT_EQ(doc.insertChild(nullptr, "data", ""), 0);
  ASSERT_EQ(doc.insertXMLChild("/data", "embedded_document", kInner.data(), static_cast<int>(kInner.size())), 0);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(doc.getTAGXML("/data/embedded_document", &text, &len), 0);
  const std::string whole(text, static_cast<size_t>(len));
  parserXML::_xmlFree(text);

  FailingLibxml hook;
  bool completed = false;
  int refused = 0;
  for (long n = 0; n < 2000 && !completed; ++n) {
    g_countdown = n;
    int rc = doc.getTAGXML("/data/embedded_document", &text, &len);
    completed = g_countdown >= 0;
    g_countdown = -1;
    if (rc == parserXML::OK) {
      EXPECT_EQ(std::string(text, static_cast<size_t>(len)), whole) << "allocation " << n;
      parserXML::_xmlFree(text);
    } else {
      ++refused;
      EXPECT_EQ(rc, parserXML::OUT_OF_MEMORY) << "allocation " << n;
      EXPECT_EQ(text, nullptr);
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(refused, 0);
}
