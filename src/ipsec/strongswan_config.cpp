#include "ipsec/strongswan_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "ipsec/strongswan_secret.h"
#include "runtime/xml/xmlwriter.h"

namespace StrongSwan {

namespace {

constexpr const char* kWriteFailed = "falha ao escrever configuracao para disco";

// The pre-shared key of the connection's last local round, for its last
// local and last remote identity.  Only the last round of each side counts:
// it is the one the key authenticates.  No local round, or a last local
// round of another method, gives no secret; without a remote round the key
// belongs to the local identity alone.
bool secretOf(const Connection& c, Secret* out) {
  if (c.local_auth.empty() || c.local_auth.back().auth != IPSec::Auth::PreSharedKey) return false;
  *out = Secret(SecretType::IKE, c.name, c.local_auth.back().secret);
  out->ids.push_back(c.local_auth.back().id);
  if (!c.remote_auth.empty()) out->ids.push_back(c.remote_auth.back().id);
  return true;
}

// A section of blocks, each indented once, or nothing when there is none.
template <typename T>
void section(std::ostream& out, const BaseConf& base, const char* name, const std::map<std::string, T>& blocks) {
  if (blocks.empty()) return;
  out << name << " {\n";
  for (const auto& [key, block] : blocks) out << base.indent(block.asConf(""), 1) << "\n";
  out << "}\n";
}

}  // namespace

Config::Config(const std::string& xml) { fromXML(xml); }

Config::Config(const char* xml, int length) { fromXML(chunkText(xml, length)); }

Config::Config(const File& file) { fromFile(file.path); }

void Config::fromFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file + " nao existe");
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(file + " nao existe");
  fromXML(xml);
}

void Config::Clear() { connections.clear(); }

std::string Config::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", "connections");
  for (const Connection& c : connections) w.insertXMLChild("/data/connections", c.asXMLChunk());
  return w.getXML();
}

std::string Config::asXMLChunk() const { return XMLReader(asXML()).getTagInnerXML("/data"); }

std::string Config::asConf(const std::string&) const {
  std::map<std::string, Secret> secrets;
  std::map<std::string, Pool> pools;
  std::ostringstream out;
  out << "connections {\n";
  for (const Connection& c : connections) {
    if (!c.enabled) continue;
    out << indent(c.asConf(""), 1) << "\n";
    Secret s;
    if (secretOf(c, &s)) secrets[c.name] = s;
    for (const Pool& p : c.pools) pools.emplace(p.name, p);
  }
  out << "}\n";
  section(out, *this, "secrets", secrets);
  section(out, *this, "pools", pools);
  return out.str();
}

void Config::fromXML(const std::string& xml) {
  Clear();
  ConfReader r(xml);
  for (const std::string& chunk : r.chunks("/data/connections", "connection")) connections.emplace_back(chunk);
}

int Config::getFd(__gnu_cxx::stdio_filebuf<char>& buf) const { return buf.fd(); }

void Config::writeToFile(const char* file) const {
  if (file == nullptr) throw std::runtime_error(kWriteFailed);
  const std::string text = asConf("");
  const std::string target(file);
  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(kWriteFailed);
  bool ok = ::fchmod(fd, 0600) == 0;
  {
    // The buffer owns the descriptor and closes it when it goes.
    __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::out, BUFSIZ);
    std::ostream stream(&buf);
    stream << text;
    stream.flush();
    ok = ok && stream.good() && ::fsync(getFd(buf)) == 0;
    ok = buf.close() != nullptr && ok;
  }
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(kWriteFailed);
  }
}

bool Config::operator==(const Config& other) const { return connections == other.connections; }

}  // namespace StrongSwan
