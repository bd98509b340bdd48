// Inserts under libxml2 allocation failure: an insert either succeeds or says
// OUT_OF_MEMORY; it never reports success for an element it could not name.
#include <gtest/gtest.h>

#include <string>

#include "failing_libxml.h"
#include "runtime/xml/parserxml.h"
#include "runtime/xml/xmlhelperstl.h"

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
