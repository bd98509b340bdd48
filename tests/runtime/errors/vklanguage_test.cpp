/*
 * Feeds language files to the message catalogue and checks the text returned for a module id and a
 * message index. Small helpers build the XML, which is written under the sandbox root. Registering
 * a file and choosing the current language are separate steps that work in either order; the texts
 * are read once a registered file matches the current code. Two fallback texts tell misses apart:
 * "Invalid module" for an id that was not loaded, "String not loaded" for an index past the
 * module's texts. Failed loads throw yet leave state behind, which several tests pin down.
 */
#include "runtime/errors/vklanguage.h"

#include <cerrno>
#include <future>
#include <set>
#include <typeinfo>
#include <vector>

#include "catalogue.h"
#include "runtime/errors/vkexception.h"

namespace {

using LanguageTest = CatalogueTest;

// The id is passed as a complete element, so an empty string builds a module with no id at all.
std::string module(const std::string& id, const std::string& messages) {
  return "<module>" + id + "<messages>" + messages + "</messages></module>";
}
// The text goes in unescaped, which lets tests insert references, entities or broken bytes. The
// enum has a default because a message without one is refused; lookups go by position, not by this
// name.
std::string msg(const std::string& log, const std::string& name = "E") {
  return "<m><enum>" + name + "</enum><log>" + log + "</log></m>";
}

TEST_F(LanguageTest, FreshCatalogueAnswersInvalidModule) {
  EXPECT_EQ(cat()->getMessage(Exception, 0), "Invalid module");
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 3), "Invalid module");
  EXPECT_EQ(cat()->getCurrentLanguage(), "");
  EXPECT_TRUE(cat()->getLanguagesStrings().empty());
}

TEST_F(LanguageTest, LanguageCodeIsTheTextAfterTheLastUnderscore) {
  writeModules("/l/a_pt_br.xml", module("", msg("x")));
  // Of these paths just a_pt_br.xml exists on disk, yet nothing throws: with no current language,
  // registering does not open the files.
  cat()->setLanguageFiles({kPtFile, kEnFile, "/l/a_pt_br.xml", "/l/trailing_", "/l/a_b_c_de-fghij.xml"});
  cat()->setLanguageFile(kPtFile);  // already registered: nothing
  // Codes are cut to five characters and listed in sorted order: "br.xml" gives "br.xm",
  // "de-fghij.xml" gives "de-fg", and a trailing underscore gives the empty code.
  EXPECT_EQ(cat()->getLanguagesStrings(), (std::list<std::string>{"", "br.xm", "de-fg", "en-us", "pt-br"}));
  EXPECT_EQ(cat()->getCurrentLanguage(), "");
}

TEST_F(LanguageTest, RegistrationStopsAtAPathWithoutUnderscore) {
  installFixtures();
  cat()->setCurrentLanguage("pt-br");
  try {
    // The bad path is in the middle on purpose: the file before it stays registered and the one
    // after it is not reached.
    cat()->setLanguageFiles({kPtFile, "/l/nounderscore.xml", kEnFile});
    FAIL() << "no exception";
  } catch (VkException& e) {
    EXPECT_EQ(typeid(e), typeid(VkDataException));
    EXPECT_EQ(e.complement(), "");
  }
  EXPECT_EQ(cat()->getLanguagesStrings(), (std::list<std::string>{"pt-br"}));
  EXPECT_EQ(cat()->getMessage(Exception, 0), "Invalid module");  // no reload was made
  EXPECT_THROW(cat()->setLanguageFile("plain.xml"), VkDataException);
}

TEST_F(LanguageTest, ReloadsAndSwitchesLanguages) {
  installFixtures();
  cat()->setCurrentLanguage("pt-br");
  cat()->setLanguageFile(kPtFile);
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 0), latin1("Sessão iniciada"));
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 1), latin1("Usuário & senha inválidos"));
  // The session module has two texts, so index 2 misses inside a known module, whereas the HTTP
  // module below is not known at all.
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 2), "String not loaded");
  EXPECT_EQ(cat()->getMessage(FwHttpModuleId, 0), "Invalid module");

  // Another language's file reloads the current one, which stays as it was.
  cat()->setLanguageFile(kEnFile);
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 0), latin1("Sessão iniciada"));

  cat()->setCurrentLanguage("en-us");
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 1), "Bad user & password");

  // A language without files keeps the texts loaded before.
  cat()->setCurrentLanguage("es-es");
  EXPECT_EQ(cat()->getCurrentLanguage(), "es-es");
  EXPECT_EQ(cat()->getMessage(FwSessionModuleId, 0), "Session started");
}

TEST_F(LanguageTest, ModulesOfOneIdAppendAcrossFilesAndIdsReadAsLeadingIntegers) {
  // Leading spaces and a plus sign are accepted and reading stops at the first other character, so
  // " +2 " is 2 and "7abc" is 7.
  writeModules("/l/one_xx", module("<id> +2 </id>", msg("a") + msg("b")) + module("<id>7abc</id>", msg("c")));
  writeModules("/l/two_xx", module("<id>2</id>", msg("d")) + module("<id>none</id>", msg("z")) + module("", msg("y")) +
                                module("<id>-1</id>", msg("w")));
  cat()->setLanguageFiles({"/l/one_xx", "/l/two_xx"});
  cat()->setCurrentLanguage("xx");
  EXPECT_EQ(cat()->getMessage(2, 0), "a");
  EXPECT_EQ(cat()->getMessage(2, 1), "b");
  // The second file's text continues the numbering of the first: "a" and "b" hold 0 and 1, so "d"
  // becomes 2.
  EXPECT_EQ(cat()->getMessage(2, 2), "d");
  EXPECT_EQ(cat()->getMessage(7, 0), "c");
  EXPECT_EQ(cat()->getMessage(0, 0), "z");  // no digits and no id both read as 0
  EXPECT_EQ(cat()->getMessage(0, 1), "y");
  // The id is looked up as an unsigned 32-bit value, so -1 wraps to 0xFFFFFFFF.
  EXPECT_EQ(cat()->getMessage(0xFFFFFFFFu, 0), "w");
}

TEST_F(LanguageTest, OnlyTheFirstChildOfANameCountsAndAnyMessageNameDoes) {
  // Each rule has a decoy here: a second id, a second log, a second messages element, and comments
  // and processing instructions where an element is expected. The messages are named a, b and c,
  // and b has its log before its enum.
  writeModules("/l/f_xx",
               "<!-- c --><module><?id 9?><id>3</id><id>4</id><messages><a><enum>A</enum><?log pi?><log>first</log>"
               "<log>second</log></a><!-- skip --><b><log>b</log><enum>B</enum></b>"
               "<c><enum>C</enum><log><![CDATA[x<y]]> &#38; &lt;z&gt;</log></c></messages>"
               "<messages><d><enum>D</enum><log>ignored</log></d></messages></module>");
  cat()->setLanguageFile("/l/f_xx");
  cat()->setCurrentLanguage("xx");
  EXPECT_EQ(cat()->getMessage(3, 0), "first");
  EXPECT_EQ(cat()->getMessage(3, 1), "b");
  // The CDATA section and the text with references after it are joined into one string.
  EXPECT_EQ(cat()->getMessage(3, 2), "x<y & <z>");
  EXPECT_EQ(cat()->getMessage(3, 3), "String not loaded");
  EXPECT_EQ(cat()->getMessage(4, 0), "Invalid module");
}

TEST_F(LanguageTest, TextsAreCutAfterConversionNeverInsideACharacter) {
  std::string ascii(300, 'a');
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "ã";           // 400 bytes of UTF-8, 200 of Latin-1
  std::string mixed = std::string(253, 'b') + "é" + "ç";  // the 254th character is two bytes long
  // The limit is 254 bytes of Latin-1. The accents shrink from 400 bytes to 200 and stay whole,
  // though a cut made before conversion would have shortened them. The mixed text becomes 255
  // bytes and loses just "ç"; cutting its UTF-8 at 254 would have split "é".
  writeModules("/l/long_xx", module("", msg(ascii) + msg(accents) + msg(mixed)));
  cat()->setLanguageFile("/l/long_xx");
  cat()->setCurrentLanguage("xx");
  EXPECT_EQ(cat()->getMessage(0, 0), std::string(254, 'a'));
  EXPECT_EQ(cat()->getMessage(0, 1), latin1(accents));
  EXPECT_EQ(cat()->getMessage(0, 2), std::string(253, 'b') + "\xE9");
}

// Each broken file fails the reload with the member of the family the
// catalogue names, and the given complement ("*" for an error number).
struct Broken {
  const char* what;
  std::string content;  // written to /l/bad_xx; empty: no file at all
  // Compared with typeid, so the exact class must match; a base class of the expected one fails.
  const std::type_info& type;
  std::string complement;
};

TEST_F(LanguageTest, BrokenFilesThrowTheirKind) {
  const std::string ok = msg("fine");
  // The complement depends on the failure: the path for an absent file, nothing for a structural
  // fault, an errno value for a failed conversion. EILSEQ marks bytes that are invalid or have no
  // Latin-1 form, EINVAL a sequence that ends too early, as E2 82 does without its third byte.
  const Broken cases[] = {
      {"missing file", "", typeid(VkFileNotFoundException), "/l/bad_xx"},
      {"not well formed", "<modules><module>", typeid(VkXMLParserException), ""},
      {"no module", "<modules><other/></modules>", typeid(VkXMLParserException), ""},
      {"other root", "<mods><module><messages>" + ok + "</messages></module></mods>", typeid(VkXMLParserException), ""},
      {"module without messages", "<modules><module><id>1</id></module></modules>", typeid(VkXMLParserException), ""},
      {"message without enum", "<modules>" + module("", "<m><log>x</log></m>") + "</modules>",
       typeid(VkXMLParserException), ""},
      {"empty enum", "<modules>" + module("", "<m><enum/><log>x</log></m>") + "</modules>",
       typeid(VkXMLParserException), ""},
      {"message without log", "<modules>" + module("", "<m><enum>E</enum></m>") + "</modules>", typeid(VkDataException),
       ""},
      {"empty log", "<modules>" + module("", ok + msg("")) + "</modules>", typeid(VkDataException), ""},
      {"outside Latin-1", "<modules>" + module("", msg("price in €")) + "</modules>", typeid(VkIOException),
       std::to_string(EILSEQ)},
      {"reference outside Latin-1", "<modules>" + module("", msg("&#x20AC;")) + "</modules>", typeid(VkIOException),
       std::to_string(EILSEQ)},
      {"not UTF-8", "<modules>" + module("", msg("caf\xE9 com leite")) + "</modules>", typeid(VkIOException),
       std::to_string(EILSEQ)},
      {"overlong UTF-8", "<modules>" + module("", msg("a\xC0\xAF")) + "</modules>", typeid(VkIOException),
       std::to_string(EILSEQ)},
      {"UTF-8 cut short", "<modules>" + module("", msg("ab\xE2\x82")) + "</modules>", typeid(VkIOException),
       std::to_string(EINVAL)},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the registration left by the previous case, so the one-entry list checked below
    // belongs to this case alone.
    delete VkLanguage::getInstance();
    if (!c.content.empty())
      root.write("/l/bad_xx", c.content);
    else
      std::remove((root / "/l/bad_xx").c_str());
    // Set first, so that registering the file triggers the load and the exception arises inside
    // the try block.
    cat()->setCurrentLanguage("xx");
    try {
      cat()->setLanguageFile("/l/bad_xx");
      ADD_FAILURE() << "no exception";
    } catch (VkException& e) {
      EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
      EXPECT_EQ(e.complement(), c.complement);
    }
    // The registration and the current code stay.
    EXPECT_EQ(cat()->getLanguagesStrings(), (std::list<std::string>{"xx"}));
    EXPECT_EQ(cat()->getCurrentLanguage(), "xx");
  }
}

TEST_F(LanguageTest, FailedReloadKeepsWhatWasReadBeforeTheFailure) {
  writeModules("/l/good_xx", module("<id>1</id>", msg("one")));
  writeModules("/l/good_yy", module("<id>1</id>", msg("uno")) + module("<id>2</id>", msg("dos")));
  // The good module comes before the broken one, which shows that modules read before the failure
  // are kept.
  writeModules("/l/bad_yy", module("<id>3</id>", msg("tres")) + module("<id>1</id>", msg("\xFF")));
  cat()->setLanguageFiles({"/l/good_xx", "/l/good_yy", "/l/bad_yy"});
  cat()->setCurrentLanguage("xx");
  EXPECT_EQ(cat()->getMessage(1, 0), "one");
  EXPECT_THROW(cat()->setCurrentLanguage("yy"), VkIOException);
  EXPECT_EQ(cat()->getCurrentLanguage(), "yy");
  // The switch had already discarded "one" and read good_yy; the broken text added nothing, so
  // index 1 of module 1 is empty.
  EXPECT_EQ(cat()->getMessage(1, 0), "uno");
  EXPECT_EQ(cat()->getMessage(1, 1), "String not loaded");
  EXPECT_EQ(cat()->getMessage(2, 0), "dos");
  EXPECT_EQ(cat()->getMessage(3, 0), "tres");
}

TEST_F(LanguageTest, DocumentsAreReadAsLatin1WhateverTheyDeclare) {
  // The declaration names UTF-16; the bytes are still read as they are.
  root.write("/l/decl_xx",
             "<?xml version=\"1.0\" encoding=\"UTF-16\"?><modules>" + module("", msg("ação")) + "</modules>");
  cat()->setLanguageFile("/l/decl_xx");
  cat()->setCurrentLanguage("xx");
  // In the file "ç" and "ã" take two bytes each and come back as one each, so the bytes were taken
  // as UTF-8 text despite the declaration.
  EXPECT_EQ(cat()->getMessage(0, 0), latin1("ação"));
}

TEST_F(LanguageTest, EntityReferencesAreResolvedAndLoopsRefused) {
  root.write("/l/ent_xx", "<!DOCTYPE modules [<!ENTITY co \"Vekmar &amp; Cia\">]><modules>" +
                              module("", msg("(c) &co;")) + "</modules>");
  cat()->setLanguageFile("/l/ent_xx");
  cat()->setCurrentLanguage("xx");
  EXPECT_EQ(cat()->getMessage(0, 0), "(c) Vekmar & Cia");

  std::string laughs = "<!ENTITY l0 \"lollollollollol\">";
  // Each entity holds ten references to the one before, so l9 would expand to 15 × 10^9 characters
  // from a tiny file. The parser has to refuse it instead of expanding it.
  for (int i = 1; i < 10; ++i) {
    std::string ten;
    for (int k = 0; k < 10; ++k) ten += "&l" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + ten + "\">";
  }
  root.write("/l/ent_yy", "<!DOCTYPE modules [" + laughs + "]><modules>" + module("", msg("&l9;")) + "</modules>");
  // Does not throw, because the current language is still "xx"; the file is first read by the
  // switch below.
  cat()->setLanguageFile("/l/ent_yy");
  EXPECT_THROW(cat()->setCurrentLanguage("yy"), VkXMLParserException);
}

TEST_F(LanguageTest, FirstUsesRacingGetOneInstanceAndLookupsRunTogether) {
  // Removes the instance so that the threads below compete to create it.
  delete VkLanguage::getInstance();
  std::vector<std::future<VkLanguage*>> racers;
  for (int i = 0; i < 8; ++i) racers.push_back(std::async(std::launch::async, VkLanguage::getInstance));
  std::set<VkLanguage*> seen;
  for (auto& r : racers) seen.insert(r.get());
  EXPECT_EQ(seen.size(), 1u);

  installFixtures();
  // Loading finishes before the readers start, so the threads below do nothing but look texts up.
  cat()->setLanguageFile(kEnFile);
  cat()->setCurrentLanguage("en-us");
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 4; ++i)
    readers.push_back(std::async(std::launch::async, [] {
      bool same = true;
      // k serves as line and error number, and neither may affect the log text. The result goes
      // back through the future, leaving the assertion to the main thread.
      for (int k = 0; k < 2000; ++k) same = same && VkIOException("f", k, k).logString() == "Input/output error";
      return same;
    }));
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

}  // namespace
