// A whole IPsec configuration: its IKE connections.  It is stored and
// exchanged as its XML document and written out as a swanctl configuration
// file, where the secrets and pools sections are derived from the enabled
// connections.  The swanctl file is only written, never read back.
#pragma once

#include <ext/stdio_filebuf.h>

#include <string>
#include <vector>

#include "ipsec/strongswan_base.h"
#include "ipsec/strongswan_conn.h"

namespace StrongSwan {

// The name of a file holding a configuration document.
class File {
 public:
  std::string path;
  explicit File(const char* _path) : path(_path != nullptr ? _path : "") {}
};

class Config : public BaseConf {
 public:
  std::vector<Connection> connections;

  Config() = default;
  // A whole document (root element `data`).
  explicit Config(const std::string& xml);
  Config(const char* xml, int length);
  explicit Config(const File& file);

  // Reads the document stored in `file`; a file that cannot be opened
  // throws "<file> nao existe".
  void fromFile(const std::string& file);

  // Empties the connections.
  void Clear() override;
  std::string asXML() const override;
  // The `data` element of asXML.
  std::string asXMLChunk() const override;
  // The whole swanctl file: the enabled connections, then the pre-shared
  // keys of their last rounds and the pools they use, both by name in byte
  // order (the first pool of a name wins).  Every line ends with a newline.
  std::string asConf(const std::string& name) const override;
  // The connections of a whole document; a document without `connections`
  // gives none.
  void fromXML(const std::string& xml) override;

  // Writes asConf into `file` through "<file>.tmp" (mode 0600, synced, then
  // renamed over it), so a reader sees the old file or the new one, never
  // a part.  On any failure the target is untouched, the temporary file is
  // removed and "falha ao escrever configuracao para disco" is thrown
  // (errors of asConf itself pass through before anything is opened).
  void writeToFile(const char* file) const;
  // The descriptor behind the stream's buffer, which writeToFile syncs.
  int getFd(__gnu_cxx::stdio_filebuf<char>& buf) const;

  bool operator==(const Config& other) const;
};

}  // namespace StrongSwan
