/*
 * Puts language files under the sandbox root, copied from the source tree or built from a body,
 * and converts expected texts to Latin-1.
 */
#include "catalogue.h"

#include <fstream>
#include <sstream>

void CatalogueTest::installFixtures() {
  for (std::string path : {kPtFile, kEnFile}) {
    std::ifstream in(source_path("tests/runtime/errors/fixtures/" + path.substr(path.rfind('/') + 1)),
                     std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream bytes;
    bytes << in.rdbuf();
    root.write(path, bytes.str());
  }
}

void CatalogueTest::writeModules(const std::string& path, const std::string& body) {
  root.write(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<modules>" + body + "</modules>\n");
}

std::string latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // For "ã", C3 A3, the lead byte gives 0xC0 and the second 0x23, so the result is E3. Other
    // bytes pass through unchanged.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
