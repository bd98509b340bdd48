// Inserts under libxml2 allocation failure: an insert either succeeds or says
// OUT_OF_MEMORY; it never reports success for an element it could not name.
#include <gtest/gtest.h>

#include <string>

#include "failing_libxml.h"
#include "runtime/xml/parserxml.h"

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
