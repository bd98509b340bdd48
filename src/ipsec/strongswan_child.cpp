/*
 * Holds one child SA and converts it between its XML element and its swanctl block. Construction
 * runs init for the scalars, then fromXML when a chunk is given; asXML and fromXML must agree on
 * element names, since one reads what the other wrote. The enabled flag travels in the XML only,
 * so the block reads the same whether it is set or not.
 */
#include "ipsec/strongswan_child.h"

#include <sstream>
#include <stdexcept>

#include "runtime/xml/xmlwriter.h"

namespace StrongSwan {

namespace {
constexpr const char* kElement = "child_sa";
}  // namespace

ChildSA::ChildSA() { init(); }

// The scalars get values before fromXML assigns them, so that a chunk that
// fails half-way leaves no indeterminate member behind.
ChildSA::ChildSA(const std::string& xml) {
  init();
  fromXML(xml);
}

ChildSA::ChildSA(const char* xml, int length) : ChildSA(chunkText(xml, length)) {}

// The name stays empty, so an object made by the default constructor needs one before asConf,
// which throws without it.
ChildSA& ChildSA::init() {
  enabled = true;
  rekey_time = 3600;
  mode = IPSec::Mode::Tunnel;
  start_action = IPSec::Action::Start;
  close_action = IPSec::Action::None;
  dpd_action = IPSec::Action::Clear;
  return *this;
}

// Only the lists are emptied. When fromXML fails on a reused object, for instance on a missing
// name, the lists are gone but the name and scalars keep their old values.
void ChildSA::Clear() {
  local_ts.clear();
  remote_ts.clear();
  ah_proposals.clear();
  esp_proposals.clear();
}

std::string ChildSA::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", kElement);
  const std::string at = std::string("/data/") + kElement;
  w.insertChild(at, "name", name);
  // Each list's container is inserted before its items, whose path goes through it. An empty list
  // still leaves its container, which reads back as no items.
  w.insertChild(at, "local_ts");
  w.insertChild(at + "/local_ts", "ts", local_ts);
  w.insertChild(at, "remote_ts");
  w.insertChild(at + "/remote_ts", "ts", remote_ts);
  w.insertChild(at, "ah_proposals");
  w.insertChild(at + "/ah_proposals", "proposal", ah_proposals.asStringVector());
  w.insertChild(at, "esp_proposals");
  w.insertChild(at + "/esp_proposals", "proposal", esp_proposals.asStringVector());
  w.insertChild(at, "mode", IPSec::Mode::toStr(mode));
  w.insertChild(at, "start_action", IPSec::Action::toStr(start_action));
  w.insertChild(at, "close_action", IPSec::Action::toStr(close_action));
  w.insertChild(at, "dpd_action", IPSec::Action::toStr(dpd_action));
  w.insertChild(at, "enabled", enabled ? 1 : 0);
  w.insertChild(at, "rekey_time", rekey_time);
  return w.getXML();
}

std::string ChildSA::asXMLChunk() const { return chunkOf(asXML(), kElement); }

std::string ChildSA::asConf(const std::string&) const {
  // confText would refuse an empty block name too; testing it first gives this case its own
  // message.
  if (name.empty()) throw std::runtime_error("SA filha sem nome");
  std::ostringstream out;
  out << confText("child_sa", name, ConfText::BlockName) << " {\n";
  if (!local_ts.empty()) out << "\tlocal_ts = " << confText("local_ts", makeCSV(local_ts), ConfText::Plain) << "\n";
  if (!remote_ts.empty()) out << "\tremote_ts = " << confText("remote_ts", makeCSV(remote_ts), ConfText::Plain) << "\n";
  out << "\tmode = " << IPSec::Mode::toStr(mode) << "\n";
  out << "\tstart_action = " << IPSec::Action::toStr(start_action) << "\n";
  out << "\tclose_action = " << IPSec::Action::toStr(close_action) << "\n";
  out << "\tdpd_action = " << IPSec::Action::toStr(dpd_action) << "\n";
  out << "\trekey_time = " << rekey_time << "\n";
  if (!ah_proposals.empty()) out << "\tah_proposals = " << ah_proposals.asConf() << "\n";
  if (!esp_proposals.empty()) out << "\tesp_proposals = " << esp_proposals.asConf() << "\n";
  out << "}";
  return out.str();
}

void ChildSA::fromXML(const std::string& xml) {
  Clear();
  ConfReader r(xml);
  name = r.text("/child_sa/name");
  local_ts = r.list("/child_sa/local_ts", "ts");
  remote_ts = r.list("/child_sa/remote_ts", "ts");
  ah_proposals = AHProposals(r.list("/child_sa/ah_proposals", "proposal"));
  esp_proposals = ESPProposals(r.list("/child_sa/esp_proposals", "proposal"));
  mode = IPSec::Mode::fromStr(r.text("/child_sa/mode"));
  start_action = IPSec::Action::fromStr(r.text("/child_sa/start_action"));
  // The one optional scalar: a chunk without close_action reads as "none", while a missing name,
  // mode, start_action, dpd_action, enabled or rekey_time throws. Missing list containers just
  // give empty lists.
  close_action = IPSec::Action::fromStr(r.text("/child_sa/close_action", "none"));
  dpd_action = IPSec::Action::fromStr(r.text("/child_sa/dpd_action"));
  // Text that starts with no number counts as 0, so "true" would read as disabled; asXML writes 1
  // or 0.
  enabled = r.flag("/child_sa/enabled");
  rekey_time = r.integer("/child_sa/rekey_time");
}

bool ChildSA::operator==(const ChildSA& other) const {
  return name == other.name && mode == other.mode && enabled == other.enabled && rekey_time == other.rekey_time &&
         local_ts == other.local_ts && remote_ts == other.remote_ts && ah_proposals == other.ah_proposals &&
         esp_proposals == other.esp_proposals;
}

}  // namespace StrongSwan
