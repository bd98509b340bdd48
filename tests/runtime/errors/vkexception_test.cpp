/*
 * Checks what the exception classes carry and how they turn into text through the message
 * catalogue. A table of factories, one per constructor, feeds two tests: one reads the stored
 * kind, place and complement, the other compares the texts in two languages. The kind links the
 * parts, being both the value an exception reports and the index of its text in the expected
 * arrays and in the catalogue's module 0. The fixture drops the catalogue instance around each
 * test, so a test that needs texts must load them itself.
 */
#include "runtime/errors/vkexception.h"

#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

#include "catalogue.h"

namespace {

using ExceptionTest = CatalogueTest;

// Every class of the family built through each of its constructors.
struct Built {
  std::string what;
  // Expected exceptionId(), and also the index into kPortuguese and kEnglish, so those arrays must
  // follow the order of the kind values.
  vku32 kind;
  // A factory rather than an object, so each pass over the table gets a new exception, handled
  // through the base class.
  std::function<std::unique_ptr<VkException>()> make;
};

// T is named by the caller and A is deduced: an int reaches the numeric constructor and a
// std::string the text one. The lambda copies arg, so the factory can outlive this call. File and
// line are fixed because the tests compare them with "src/x.cpp" and 77.
template <typename T, typename A>
std::function<std::unique_ptr<VkException>()> maker(A arg) {
  return [arg] { return std::unique_ptr<VkException>(new T("src/x.cpp", 77, arg)); };
}

std::vector<Built> every_constructor() {
  return {
      {"VkException(text)", DefaultException, maker<VkException>(std::string("name"))},
      {"VkException(int)", DefaultException, maker<VkException>(-3)},
      {"VkIOException(int)", IOException, maker<VkIOException>(5)},
      {"VkIOException(text)", IOException, maker<VkIOException>(std::string("/etc/x"))},
      {"VkPermissionException(int)", PermissionException, maker<VkPermissionException>(13)},
      {"VkPermissionException(text)", PermissionException, maker<VkPermissionException>(std::string("/etc/x"))},
      {"VkFileNotFoundException(int)", FileNotFoundException, maker<VkFileNotFoundException>(2)},
      {"VkFileNotFoundException(text)", FileNotFoundException, maker<VkFileNotFoundException>(std::string("/etc/x"))},
      {"VkInvalidFDException", InvalidFDException, maker<VkInvalidFDException>(9)},
      {"VkReadException", ReadException, maker<VkReadException>(-5)},
      {"VkWriteException", WriteException, maker<VkWriteException>(28)},
      {"VkBindException", BindException, maker<VkBindException>(98)},
      {"VkListenException", ListenException, maker<VkListenException>(95)},
      {"VkConnectException", ConnectException, maker<VkConnectException>(111)},
      {"VkDataException", DataException, maker<VkDataException>(std::string())},
      {"VkXMLException", XMLException, maker<VkXMLException>(std::string("doc"))},
      {"VkXMLParserException", XMLParserException, maker<VkXMLParserException>(std::string("doc"))},
      {"VkXMLBuildException", XMLBuildException, maker<VkXMLBuildException>(std::string("doc"))},
      {"VkMemoryException", MemoryException, maker<VkMemoryException>(std::string("4016"))},
      {"VkThreadException", ThreadException, maker<VkThreadException>(std::string("worker"))},
      {"VkIPCException", IPCException, maker<VkIPCException>(std::string("queue"))},
  };
}

// The texts the fixture files give each kind, as the test reads them.
const char* const kPortuguese[] = {"Erro genérico",
                                   "Erro de entrada/saída",
                                   "Permissão negada",
                                   "Arquivo não encontrado",
                                   "Descritor de arquivo inválido",
                                   "Erro de leitura",
                                   "Erro de gravação",
                                   "Não foi possível associar o endereço",
                                   "Não foi possível escutar na porta",
                                   "Não foi possível conectar",
                                   "Dados inválidos",
                                   "Erro de XML",
                                   "Erro de análise do XML",
                                   "Erro de construção do XML",
                                   "Memória insuficiente",
                                   "Erro de thread",
                                   "Erro de comunicação entre processos"};
// Same order and length as kPortuguese, since one kind indexes either array.
const char* const kEnglish[] = {"Generic error",
                                "Input/output error",
                                "Permission denied",
                                "File not found",
                                "Invalid file descriptor",
                                "Read error",
                                "Write error",
                                "Could not bind the address",
                                "Could not listen on the port",
                                "Could not connect",
                                "Invalid data",
                                "XML error",
                                "XML parse error",
                                "XML build error",
                                "Out of memory",
                                "Thread error",
                                "Inter-process communication error"};

TEST_F(ExceptionTest, EveryClassCarriesItsKindModuleAndComplement) {
  // Taken from the library at run time, because the wording of the default what() differs between
  // implementations.
  const char* generic = std::exception().what();
  for (const Built& b : every_constructor()) {
    SCOPED_TRACE(b.what);
    std::unique_ptr<VkException> e = b.make();
    EXPECT_EQ(e->exceptionId(), b.kind);
    EXPECT_EQ(e->moduleId(), 0u);
    EXPECT_EQ(e->getLine(), 77);
    EXPECT_EQ(e->getFile(), "src/x.cpp");
    EXPECT_STREQ(e->what(), generic);  // never the catalogue text
  }
  // A numeric argument becomes decimal text with its sign, while a text argument is kept as given.
  EXPECT_EQ(VkReadException("f", 1, -5).complement(), "-5");
  EXPECT_EQ(VkException("f", 1, "some name").complement(), "some name");
  EXPECT_EQ(VkConnectException("f", 1, 111).complement(), "111");
}

TEST_F(ExceptionTest, SetComplementPrefersTheText) {
  VkDataException e("f", 1, "old");
  // The number counts only when the text is empty, and 0 is a real value there: it gives "0", not
  // an empty complement. With "user.xml" and 7, the 7 is dropped.
  e.setComplement("", 0);
  EXPECT_EQ(e.complement(), "0");
  e.setComplement("", -42);
  EXPECT_EQ(e.complement(), "-42");
  e.setComplement("user.xml", 7);
  EXPECT_EQ(e.complement(), "user.xml");
}

TEST_F(ExceptionTest, CaughtThroughItsBasesKeepingItsKind) {
  try {
    try {
      throw VkXMLParserException(__FILE__, __LINE__, "doc");
    } catch (VkXMLException& e) {
      EXPECT_EQ(e.exceptionId(), XMLParserException);
      // A bare throw passes on the same object. Throwing e instead would copy it as a
      // VkXMLException and lose the derived type checked below.
      throw;
    }
  } catch (VkException& e) {
    EXPECT_EQ(e.exceptionId(), XMLParserException);
    EXPECT_EQ(typeid(e), typeid(VkXMLParserException));
    EXPECT_EQ(e.complement(), "doc");
  }
}

TEST_F(ExceptionTest, WithoutLanguageFilesTheTextIsInvalidModule) {
  VkConnectException e("vklogqueue.cpp", 108, 111);
  EXPECT_EQ(e.logString(), "Invalid module");
  // The debug form is the log text, " - ", the complement, then file and line in brackets and a
  // newline; a failed lookup replaces just the first part.
  EXPECT_EQ(e.debugString(), "Invalid module - 111 (vklogqueue.cpp:108)\n");
}

TEST_F(ExceptionTest, DescriptionsComeFromTheCurrentLanguage) {
  installFixtures();
  // No language is current yet, so the texts are loaded by the setCurrentLanguage() calls in the
  // loop.
  cat()->setLanguageFiles({kPtFile, kEnFile});
  for (auto [code, texts] : {std::pair{"pt-br", kPortuguese}, std::pair{"en-us", kEnglish}}) {
    cat()->setCurrentLanguage(code);
    for (const Built& b : every_constructor()) {
      SCOPED_TRACE(std::string(code) + " " + b.what);
      std::unique_ptr<VkException> e = b.make();
      // The literals are UTF-8 but the catalogue answers in Latin-1, so they are converted before
      // comparing.
      std::string text = latin1(texts[b.kind]);
      EXPECT_EQ(e->logString(), text);
      // An empty complement keeps its separators: VkDataException gives "Invalid data -
      // (src/x.cpp:77)\n" in English, with two spaces after the dash.
      EXPECT_EQ(e->debugString(), text + " - " + e->complement() + " (src/x.cpp:77)\n");
    }
  }
}

TEST_F(ExceptionTest, KindPastTheLoadedTextsIsStringNotLoaded) {
  writeModules("/l/short_xx",
               "<module><id>0</id><messages><m><enum>A</enum><log>Generic</log></m></messages></module>");
  // The language is chosen before its file is registered, so it is setLanguageFile() that loads
  // the text. Module 0 then holds one text, at index 0: the default kind finds it, while the I/O
  // kind finds the module but no entry at its index.
  cat()->setCurrentLanguage("xx");
  cat()->setLanguageFile("/l/short_xx");
  EXPECT_EQ(VkException("f", 1, 0).logString(), "Generic");
  EXPECT_EQ(VkIOException("f", 2, 5).debugString(), "String not loaded - 5 (f:2)\n");
}

}  // namespace
