#include "runtime/errors/vklanguage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/errors/vkexception.h"
#include "runtime/sys/vkroot.h"
#include "runtime/text/strhelperstl.h"
#include "runtime/xml/xmlhelperstl.h"

std::atomic<VkLanguage*> VkLanguage::mInstance{nullptr};

namespace {

// Language files are a few kilobytes; anything past this is not one.
constexpr size_t kMaxFileBytes = 16u << 20;

struct DocFree {
  void operator()(xmlDoc* d) const { XmlHelperStl::_xmlFreeDoc(d); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObject* o) const { XmlHelperStl::_xmlXPathFreeObject(o); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// UTF-8 to Latin-1 converter, closed on every way out of a read.
class Converter {
 public:
  Converter() : cd_(iconv_open("ISO-8859-1", "UTF-8")) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw VkException(__FILE__, __LINE__, errno);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The whole text converted, then cut to the catalogue's limit: Latin-1
  // has one byte per character, so the cut never splits one.
  std::string toLatin1(const std::string& utf8) {
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* to = out.data();
    size_t out_left = out.size();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &in, &in_left, &to, &out_left) == static_cast<size_t>(-1))
      throw VkIOException(__FILE__, __LINE__, errno);
    out.resize(std::min(out.size() - out_left, VK_LANGUAGE_TEXT_MAX));
    return out;
  }

 private:
  iconv_t cd_;
};

// The whole file, or false when it cannot be opened or read.  A file past
// the size limit is read as far as the limit plus one byte.
bool read_file(const std::string& path, std::string* bytes) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(vk_root_path(path).c_str(), "rb"));
  if (!f) return false;
  char chunk[8192];
  size_t n;
  while (bytes->size() <= kMaxFileBytes && (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
    bytes->append(chunk, n);
  return !std::ferror(f.get());
}

// Parsed as Latin-1 whatever the document declares, as every document of
// the system is; nothing fetched, no external entity loaded.
DocPtr parse_latin1(const std::string& bytes) {
  if (bytes.size() > kMaxFileBytes) return nullptr;
  return DocPtr(XmlHelperStl::createDocFromMemData(bytes.data(), static_cast<int>(bytes.size())));
}

// The first child element of that name: a processing instruction or entity
// reference of the same name is no part of the catalogue's layout.
xmlNodePtr first_element(xmlNodePtr parent, const char* name) {
  xmlNodePtr c = XmlHelperStl::getFirstChild(parent, name);
  while (c != nullptr && c->type != XML_ELEMENT_NODE) c = XmlHelperStl::getNextSibling(c, name);
  return c;
}

// The element's own text (its text children, references resolved) as
// Latin-1.  The document was read as Latin-1, so this gives back the file's
// bytes; a character written as a reference above U+00FF stays UTF-8.  The
// parser refuses documents whose entities would blow up, which bounds this.
std::string first_element_text(xmlDocPtr doc, xmlNodePtr parent, const char* name) {
  return XmlHelperStl::getText(doc, first_element(parent, name));
}

}  // namespace

VkLanguage* VkLanguage::getInstance() {
  VkLanguage* p = mInstance.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  static std::mutex creation;
  std::lock_guard<std::mutex> hold(creation);
  p = mInstance.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = new VkLanguage();
    mInstance.store(p, std::memory_order_release);
  }
  return p;
}

VkLanguage::~VkLanguage() {
  VkLanguage* self = this;
  mInstance.compare_exchange_strong(self, nullptr);
}

bool VkLanguage::addFile(const std::string& file) {
  size_t cut = file.rfind('_');
  if (cut == std::string::npos) throw VkDataException(__FILE__, __LINE__, "");
  std::vector<std::string>& paths = mFiles[file.substr(cut + 1, 5)];
  if (std::find(paths.begin(), paths.end(), file) != paths.end()) return false;
  paths.push_back(file);
  return true;
}

void VkLanguage::setLanguageFiles(const std::list<std::string>& files) {
  bool added = false;
  for (const std::string& f : files) added = addFile(f) || added;
  if (added && !mLanguage.empty()) loadMessages();
}

void VkLanguage::setLanguageFile(const std::string& file) {
  if (addFile(file)) loadMessages();
}

std::string VkLanguage::getCurrentLanguage() { return mLanguage; }

void VkLanguage::setCurrentLanguage(const std::string& text) {
  if (text == mLanguage) return;
  mLanguage = text;
  loadMessages();
}

std::list<std::string> VkLanguage::getLanguagesStrings() {
  std::list<std::string> codes;
  for (const auto& entry : mFiles) codes.push_back(entry.first);
  return codes;
}

std::string VkLanguage::getMessage(vku32 module, vku32 msgId) {
  auto it = mMessages.find(module);
  if (it == mMessages.end()) return "Invalid module";
  if (msgId >= it->second.size()) return "String not loaded";
  return it->second[msgId];
}

void VkLanguage::loadMessages() {
  auto files = mFiles.find(mLanguage);
  if (files == mFiles.end()) return;  // the texts loaded before stay in effect
  for (auto& module : mMessages) module.second.clear();
  for (const std::string& path : files->second) {
    std::string bytes;
    if (!read_file(path, &bytes)) throw VkFileNotFoundException(__FILE__, __LINE__, path);
    DocPtr doc = parse_latin1(bytes);
    if (!doc) throw VkXMLParserException(__FILE__, __LINE__, "");
    readMessages(doc.get());
  }
}

void VkLanguage::readMessages(xmlDoc* doc) {
  Converter conv;
  std::unique_ptr<xmlXPathObject, XPathObjectFree> modules(XmlHelperStl::getXPathNodeSet(doc, "/modules/module"));
  if (!modules) throw VkXMLParserException(__FILE__, __LINE__, "");
  for (int i = 0; i < modules->nodesetval->nodeNr; ++i) {
    xmlNodePtr module = modules->nodesetval->nodeTab[i];
    vku32 id = StrHelperStl::str2uint(first_element_text(doc, module, "id"));
    xmlNodePtr messages = first_element(module, "messages");
    if (messages == nullptr) throw VkXMLParserException(__FILE__, __LINE__, "");
    std::vector<std::string>& texts = mMessages[id];
    for (xmlNodePtr m = messages->children; m != nullptr; m = m->next) {
      if (m->type != XML_ELEMENT_NODE) continue;
      if (first_element_text(doc, m, "enum").empty()) throw VkXMLParserException(__FILE__, __LINE__, "");
      std::string log = first_element_text(doc, m, "log");
      if (log.empty()) throw VkDataException(__FILE__, __LINE__, "");
      texts.push_back(conv.toLatin1(log));
    }
  }
}
