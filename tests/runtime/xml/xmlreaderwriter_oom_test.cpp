// XMLReader and XMLWriter when libxml2 cannot allocate: the failure texts
// that only an allocation failure can bring out are exact, and an operation
// either returns its whole result or throws one of its own texts.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "failing_libxml.h"
#include "runtime/xml/xmlreader.h"
#include "runtime/xml/xmlwriter.h"

namespace {

// What `f` gives: its result, or "throw: " and the runtime error's text.
std::string outcome(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const std::runtime_error& e) {
    return std::string("throw: ") + e.what();
  }
}

struct OomCase {
  const char* what;
  std::function<std::string()> run;
  std::string whole;  // the result with memory to spare
  std::string first;  // the text when the first allocation fails
  bool sweep;         // also fail every later allocation in turn
};

TEST(XmlReaderWriterOom, FailureTextsAreExactAndNothingIsCutShort) {
  const std::string doc = "<?xml version=\"1.0\"?>\n<data><e><n>a</n></e><e><n>b</n></e></data>\n";
  XMLReader reader(doc);  // made first: libxml2 is initialised before the countdown
  XMLWriter writer;
  writer.insertChild("data");
  writer.insertChild("/data", "e", std::string("caf\xE9"));
  const std::string written = "<?xml version=\"1.0\"?>\n<data><e>caf&#xE9;</e></data>\n";

  const OomCase cases[] = {
      {"writer constructor",
       [] {
         XMLWriter w;
         return std::string("made");
       },
       "made", "throw: Erro ao instanciar parserXML", true},
      {"getXML", [&] { return writer.getXML(); }, written, "throw: erro ao obter XML", true},
      // Only the context: Debian 12's libxml2 itself crashes inside the XPath
      // evaluator when one of its own later allocations fails.
      {"getTagInnerXML", [&] { return reader.getTagInnerXML("//e", 1); }, "<e><n>b</n></e>",
       "throw: falha ao alocar contexto XML", false},
  };
  failing_libxml::Hook hook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    failing_libxml::g_countdown = 0;
    EXPECT_EQ(outcome(c.run), c.first);
    // Every later allocation failing in turn, until the operation needs no more.
    bool completed = !c.sweep;
    for (long n = 1; n < 400 && !completed; ++n) {
      failing_libxml::g_countdown = n;
      std::string got = outcome(c.run);
      completed = failing_libxml::g_countdown >= 0;  // the countdown never reached zero
      failing_libxml::g_countdown = -1;
      if (got == c.whole) continue;
      EXPECT_EQ(got, c.first) << "allocation " << n;
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(outcome(c.run), c.whole);
  }
}

}  // namespace
