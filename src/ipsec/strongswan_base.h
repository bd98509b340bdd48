// The frame of the IPsec configuration model: the base every class of the
// model derives from, the reading rules of its XML form and the checks of
// the swanctl text it writes.
//
// Every class turns into two forms: its XML element (inside a `data`
// document, or alone as a chunk that a containing object embeds), which can
// be read back, and its block of swanctl configuration, which is only
// written.  Errors are std::runtime_error with Portuguese texts; nothing is
// logged and no code is returned.  Members are public and objects copy
// member by member; an object is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "runtime/xml/xmlreader.h"

namespace StrongSwan {

// Addresses, subnets and traffic selectors, one string each.
typedef std::vector<std::string> TrafficSelectors;

class BaseConf {
 public:
  virtual ~BaseConf();
  // Empties what fromXML fills again (each class says which members).
  virtual void Clear() = 0;
  // A whole document: <data><element>...</element></data>.
  virtual std::string asXML() const = 0;
  // The object's element alone, as a containing object embeds it.
  virtual std::string asXMLChunk() const = 0;
  // The object's swanctl block without a final newline.  Only the
  // authentication round takes its block name from `name`.
  virtual std::string asConf(const std::string& name) const = 0;
  // Reads the object from a chunk whose root is the class's element; Clear
  // runs first, so a failure leaves what was read up to it.
  virtual void fromXML(const std::string& xml) = 0;

  // The items joined by "," ("" for none).
  std::string makeCSV(const std::vector<std::string>& vector) const;
  // Every line of `s` (an empty one too) after `depth` tabs, the lines
  // joined by newlines; a newline ending `s` makes no further line.
  std::string indent(const std::string& s, int depth) const;

 protected:
  // How a text stands in the swanctl file.
  enum class ConfText {
    Quoted,     // a value inside double quotes
    Plain,      // a value as it is
    BlockName,  // the name before " {"
  };
  // `value` when it cannot end or break out of its place in the swanctl
  // file; otherwise throws a runtime_error naming `key`.  A value that
  // broke the syntax would make swanctl refuse the whole file, dropping
  // every connection rather than the one that holds it.
  static const std::string& confText(const std::string& key, const std::string& value, ConfText kind);

  // The element `element` of a document that asXML wrote, without the
  // declaration and without `data`.
  static std::string chunkOf(const std::string& xml, const std::string& element);
  // The chunk a constructor was handed as a pointer and a length.
  static std::string chunkText(const char* xml, int length);
};

// The reading rules of the model's XML form, over one parsed chunk.  Paths
// are absolute and start with the class's element ("/auth_round/auth").
class ConfReader : private XMLReader {
 public:
  // Throws the toolkit's parse error for a text that is not well formed.
  explicit ConfReader(const std::string& xml);

  // Required: a missing element throws "xpath ou profundidade inexistente
  // para a tag <path>"; an empty element is "".
  std::string text(const std::string& path);
  // Optional: a missing element, or any failure to read it, gives `def`.
  std::string text(const std::string& path, const std::string& def);
  // The decimal number that starts the text (0 when none).
  int integer(const std::string& path);
  int integer(const std::string& path, int def);
  // An integer; any value but 0 is true.
  bool flag(const std::string& path);
  bool flag(const std::string& path, bool def);
  // The texts of every `item` element among the children of the first
  // `container` element, in order; none when the container is missing.
  std::vector<std::string> list(const std::string& container, const std::string& item);
  // The dump of every `item` element among the children of the first
  // `container` element, in order: the chunks of embedded objects.
  std::vector<std::string> chunks(const std::string& container, const std::string& item);
};

}  // namespace StrongSwan
