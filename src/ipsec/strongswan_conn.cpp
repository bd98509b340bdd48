/*
 * Turns one IKE connection into its XML form and back, and into its swanctl block. asXML builds a
 * document rooted at `data`, asXMLChunk cuts the `connection` element out of it, and fromXML takes
 * that chunk, since its paths start at /connection. Rounds, pools and child SAs convert
 * themselves: each is embedded as its own chunk on writing and constructed from one on reading.
 * asConf leaves out the comment, the enabled flag and disabled child SAs. The members are listed
 * by hand, so a new one has to be added to asXML, fromXML and operator==, and to init or Clear.
 */
#include "ipsec/strongswan_conn.h"

#include <sstream>

#include "runtime/xml/xmlwriter.h"

namespace StrongSwan {

namespace {

// Used by asXML, asXMLChunk and asConf. fromXML spells the same word out in its paths, so the two
// have to change together.
constexpr const char* kElement = "connection";
// The IKE SA ends this long after it starts, whatever its rekey time.
constexpr int kIkeLifetime = 8 * 3600;

// For the swanctl text only; the XML form writes the same flags as 1 and 0.
const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Every `item` element among the children of the first `container`, each
// read by the class from its own dump.
template <typename T>
std::vector<T> objects(ConfReader& r, const std::string& container, const std::string& item) {
  std::vector<T> out;
  for (const std::string& chunk : r.chunks(container, item)) out.emplace_back(chunk);
  return out;
}

// The container is inserted first because the path of the items runs through it, and it is written
// even when there are no items.
template <typename T>
void embed(XMLWriter& w, const std::string& at, const std::string& container, const std::vector<T>& items) {
  w.insertChild(at, container);
  for (const T& item : items) w.insertXMLChild(at + "/" + container, item.asXMLChunk());
}

}  // namespace

Connection::Connection() { init(); }

// The scalars get values before fromXML assigns them, so that a chunk that
// fails half-way leaves no indeterminate member behind.
Connection::Connection(const std::string& xml) {
  init();
  fromXML(xml);
}

// Delegates to the string constructor, so the init defaults are in place before parsing here too.
Connection::Connection(const char* xml, int length) : Connection(chunkText(xml, length)) {}

Connection& Connection::init() {
  enabled = true;
  fragmentation = true;
  send_certreq = false;
  rekey_time = 25920;
  reauth_time = 0;
  // 28800 - 25920 = 2880 seconds. It is computed from rekey_time, so that assignment must come
  // first; changing rekey_time later does not adjust it.
  over_time = kIkeLifetime - rekey_time;
  dpd_delay = 0;
  dpd_timeout = 0;
  version = IKE::Version::IKEvAuto;
  aggressive = false;
  encap = false;
  keyingtries = 0;
  unique = IPSec::UniquenessPolicy::Keep;
  send_cert = IPSec::SendCertOption::IfAsked;
  return *this;
}

// Name, comment and scalars stay as they are. fromXML relies on this call for the pools: it
// appends them one by one, so old entries would otherwise remain in front of the new ones.
void Connection::Clear() {
  children.clear();
  local_addrs.clear();
  remote_addrs.clear();
  proposals.clear();
  local_auth.clear();
  remote_auth.clear();
  pools.clear();
}

std::string Connection::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", kElement);
  const std::string at = std::string("/data/") + kElement;
  w.insertChild(at, "name", name);
  w.insertChild(at, "comment", comment);
  w.insertChild(at, "version", IKE::Version::toStr(version));
  w.insertChild(at, "aggressive", aggressive ? 1 : 0);
  w.insertChild(at, "encap", encap ? 1 : 0);
  w.insertChild(at, "unique", IPSec::UniquenessPolicy::toStr(unique));
  w.insertChild(at, "send_cert", IPSec::SendCertOption::toStr(send_cert));
  w.insertChild(at, "enabled", enabled ? 1 : 0);
  w.insertChild(at, "fragmentation", fragmentation ? 1 : 0);
  w.insertChild(at, "send_certreq", send_certreq ? 1 : 0);
  w.insertChild(at, "rekey_time", rekey_time);
  w.insertChild(at, "reauth_time", reauth_time);
  w.insertChild(at, "over_time", over_time);
  w.insertChild(at, "dpd_delay", dpd_delay);
  w.insertChild(at, "dpd_timeout", dpd_timeout);
  w.insertChild(at, "keyingtries", keyingtries);
  w.insertChild(at, "local_addrs");
  w.insertChild(at + "/local_addrs", "addr", local_addrs);
  w.insertChild(at, "remote_addrs");
  w.insertChild(at + "/remote_addrs", "addr", remote_addrs);
  w.insertChild(at, "proposals");
  // Each proposal is written as one string, the form from which fromXML rebuilds IKEProposals.
  w.insertChild(at + "/proposals", "proposal", proposals.asStringVector());
  embed(w, at, "local_auth", local_auth);
  embed(w, at, "remote_auth", remote_auth);
  embed(w, at, "pools", static_cast<const std::vector<Pool>&>(pools));
  embed(w, at, "children", children);
  return w.getXML();
}

std::string Connection::asXMLChunk() const { return chunkOf(asXML(), kElement); }

// The parameter is ignored; the block takes its name from the member. The text ends at the closing
// brace without a newline, which Config::asConf adds after indenting the block.
std::string Connection::asConf(const std::string&) const {
  std::ostringstream out;
  out << confText(kElement, name, ConfText::BlockName) << " {\n";
  out << "\tversion = " << IKE::Version::toStr(version) << "\n";
  out << "\taggressive = " << yesNo(aggressive) << "\n";
  out << "\tencap = " << yesNo(encap) << "\n";
  out << "\tunique = " << IPSec::UniquenessPolicy::toStr(unique) << "\n";
  out << "\tsend_cert = " << IPSec::SendCertOption::toStr(send_cert) << "\n";
  out << "\tfragmentation = " << yesNo(fragmentation) << "\n";
  out << "\tsend_certreq = " << yesNo(send_certreq) << "\n";
  out << "\trekey_time = " << rekey_time << "\n";
  out << "\treauth_time = " << reauth_time << "\n";
  out << "\tover_time = " << over_time << "\n";
  out << "\tdpd_delay = " << dpd_delay << "\n";
  out << "\tdpd_timeout = " << dpd_timeout << "\n";
  out << "\tkeyingtries = " << keyingtries << "\n";
  // An empty address list leaves the key out instead of writing it without a value; the pools line
  // below follows the same rule.
  if (!local_addrs.empty())
    out << "\tlocal_addrs = " << confText("local_addrs", makeCSV(local_addrs), ConfText::Plain) << "\n";
  if (!remote_addrs.empty())
    out << "\tremote_addrs = " << confText("remote_addrs", makeCSV(remote_addrs), ConfText::Plain) << "\n";
  out << "\tproposals = " << proposals.asConf() << "\n";
  // Numbers start at 1 in vector order, so two local rounds become local-1 and local-2. The order
  // matters beyond the names: Config takes the pre-shared key from the last local round.
  for (size_t i = 0; i < local_auth.size(); ++i)
    out << indent(local_auth[i].asConf("local-" + std::to_string(i + 1)), 1) << "\n";
  for (size_t i = 0; i < remote_auth.size(); ++i)
    out << indent(remote_auth[i].asConf("remote-" + std::to_string(i + 1)), 1) << "\n";
  // Only the names go here; Config::asConf writes the pools themselves in a section of their own.
  if (!pools.empty())
    out << "\tpools = " << confText("pools", makeCSV(pools.asStringVector()), ConfText::Plain) << "\n";
  out << "\tchildren {\n";
  // Indented twice because the block sits inside "children", which sits inside the connection.
  for (const ChildSA& child : children)
    if (child.enabled) out << indent(child.asConf(""), 2) << "\n";
  out << "\t}\n";
  out << "}";
  return out.str();
}

// There is no rollback: an unknown version word, for example, throws after the collections were
// emptied and name and comment replaced, while the later scalars keep their old values. A caller
// that needs the old state should parse into a fresh Connection.
void Connection::fromXML(const std::string& xml) {
  Clear();
  ConfReader r(xml);
  name = r.text("/connection/name");
  comment = r.text("/connection/comment");
  version = IKE::Version::fromStr(r.text("/connection/version"));
  aggressive = r.flag("/connection/aggressive");
  encap = r.flag("/connection/encap", false);
  unique = IPSec::UniquenessPolicy::fromStr(r.text("/connection/unique"));
  send_cert = IPSec::SendCertOption::fromStr(r.text("/connection/send_cert", "ifasked"));
  enabled = r.flag("/connection/enabled");
  fragmentation = r.flag("/connection/fragmentation");
  send_certreq = r.flag("/connection/send_certreq");
  rekey_time = r.integer("/connection/rekey_time");
  reauth_time = r.integer("/connection/reauth_time", 0);
  // The fallback is 0, not the 2880 that init sets.
  over_time = r.integer("/connection/over_time", 0);
  dpd_delay = r.integer("/connection/dpd_delay");
  dpd_timeout = r.integer("/connection/dpd_timeout");
  keyingtries = r.integer("/connection/keyingtries", 0);
  local_addrs = r.list("/connection/local_addrs", "addr");
  remote_addrs = r.list("/connection/remote_addrs", "addr");
  proposals = IKEProposals(r.list("/connection/proposals", "proposal"));
  local_auth = objects<AuthRound>(r, "/connection/local_auth", "auth_round");
  remote_auth = objects<AuthRound>(r, "/connection/remote_auth", "auth_round");
  // objects returns a plain vector, so its pools are moved one at a time into the Pools member.
  for (Pool& p : objects<Pool>(r, "/connection/pools", "pool")) pools.push_back(std::move(p));
  children = objects<ChildSA>(r, "/connection/children", "child_sa");
}

// Comment and enabled flag count as well. Collections compare in order, so the same rounds in
// another sequence make two connections unequal.
bool Connection::operator==(const Connection& other) const {
  return name == other.name && comment == other.comment && enabled == other.enabled &&
         fragmentation == other.fragmentation && send_certreq == other.send_certreq && rekey_time == other.rekey_time &&
         reauth_time == other.reauth_time && over_time == other.over_time && dpd_delay == other.dpd_delay &&
         dpd_timeout == other.dpd_timeout && version == other.version && aggressive == other.aggressive &&
         encap == other.encap && keyingtries == other.keyingtries && unique == other.unique &&
         send_cert == other.send_cert && local_addrs == other.local_addrs && remote_addrs == other.remote_addrs &&
         proposals == other.proposals && children == other.children && local_auth == other.local_auth &&
         remote_auth == other.remote_auth && pools == other.pools;
}

}  // namespace StrongSwan
