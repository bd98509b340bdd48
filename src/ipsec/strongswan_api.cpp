/*
 * Talks to the IPsec daemon over one vici connection, opened in the constructor and closed in the
 * destructor, and runs swanctl to reload its files. A command is a name with key and value pairs;
 * it is submitted, its answer checked, and a failure thrown as std::runtime_error. Listings arrive
 * as events: nested C callbacks fill a ViciListing level by level, from the IKE SA to its
 * children. Active and loaded listings are merged by name, and the reload methods use the loaded
 * one to tear down what the new configuration lacks before swanctl runs.
 */
#include "ipsec/strongswan_api.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"

namespace StrongSwan {

namespace {

// isClientSA matches these names; such connections are left out of merged listings and skipped
// when ReloadSettings looks for connections to tear down.
const char* const kClientConnections[] = {"vfw-ipsec-client", "vfw-l2tp-client"};
// swanctl waits for the daemon's answers itself; a daemon that stalls must
// not hold the writer for ever.
constexpr int kSwanctlTimeoutMs = 120 * 1000;

// The entry a nested parse callback fills.
struct ViciEntry {
  ViciListing* listing;
  IKE_SA* ike;
  // Where the value callbacks write: the IKE SA's own values at the outer level, the child's at
  // the inner one.
  IPSec_SA* sa;
};

std::runtime_error errnoError(const std::string& prefix, int err) {
  return std::runtime_error(prefix + std::strerror(err));
}

void recordFailure(ViciListing* listing, const std::string& what) {
  if (listing->failed) return;
  listing->failed = true;
  listing->error = what;
}

std::string text(void* value, int len) {
  if (value == nullptr || len <= 0) return "";
  // The value comes with a length and need not end in a zero byte.
  return std::string(static_cast<const char*>(value), static_cast<size_t>(len));
}

bool hasValue(const IPSec_SA& sa, const char* key) { return sa.values.count(key) != 0; }

// Throws when the key is absent, so callers test hasValue first.
long long established(const IPSec_SA& sa) { return std::strtoll(sa.values.at("established").c_str(), nullptr, 10); }

bool connectionHasChild(const Connection& c, const std::string& child) {
  for (const auto& ch : c.children)
    if (ch.name == child) return true;
  return false;
}

const Connection* findConnection(const Config& conf, const std::string& name) {
  for (const auto& c : conf.connections)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

IPSec_SA::IPSec_SA(std::string n) : name(std::move(n)) { values["state"] = "CREATED"; }

IKE_SA::IKE_SA(std::string n) : ike_sa(std::move(n)) { ike_sa.values["initiator"] = "no"; }

// Compares child count, then state, then the established number, where 300 beats 20. When neither
// entry has that number and nothing earlier decided, the result is false, so mergeListings keeps
// the one it met first.
bool IKE_SA::mostRelevantThan(const IKE_SA& other) const {
  if (children.size() > other.children.size()) return true;
  auto state = [](const IKE_SA& e) {
    auto it = e.ike_sa.values.find("state");
    return it == e.ike_sa.values.end() ? std::string() : it->second;
  };
  if (state(*this) == "ESTABLISHED" && state(other) != "ESTABLISHED") return true;
  const bool mine = hasValue(ike_sa, "established");
  if (mine && hasValue(other.ike_sa, "established")) return established(ike_sa) > established(other.ike_sa);
  return mine;
}

bool IKE_SA::isClientSA() const {
  for (const char* c : kClientConnections)
    if (ike_sa.name == c) return true;
  return false;
}

LibVici::LibVici() {
  std::string why;
  calls_ = vici_calls(&why);
  if (calls_ == nullptr) throw std::runtime_error("falha ao conectar-se a a libvici: " + why);
  calls_->init();
  std::string uri = vici_uri();
  conn = calls_->connect(uri.data());
  if (conn == nullptr) {
    // Saved before deinit, which may change errno. deinit must be called here because a
    // constructor that throws never gets its destructor run.
    const int err = errno;
    calls_->deinit();
    throw errnoError("falha ao conectar-se a a libvici: ", err);
  }
}

LibVici::~LibVici() {
  calls_->disconnect(conn);
  calls_->deinit();
}

ViciRequest LibVici::makeReq(const std::string& cmd, const std::vector<std::pair<std::string, std::string>>& args) {
  ViciRequest req{cmd, {{"noblock", "yes"}, {"timeout", std::to_string(-1)}}};
  // Empty values are left out, so TerminateByName("", "site") sends ike=site with no child key and
  // means the whole connection.
  for (const auto& a : args)
    if (!a.second.empty()) req.args.push_back(a);
  return req;
}

ViciRequest LibVici::makeReqById(const std::string& cmd, const std::string& child, const std::string& connection) {
  return makeReq(cmd, {{"child-id", child}, {"ike-id", connection}});
}

ViciRequest LibVici::makeReqByName(const std::string& cmd, const std::string& child, const std::string& connection) {
  return makeReq(cmd, {{"child", child}, {"ike", connection}});
}

void LibVici::checkAnswer(const ViciCalls& calls, vici_res_t* res) {
  char empty[] = "";
  char success_key[] = "success";
  char errmsg_key[] = "errmsg";
  // Just an explicit "no" counts as failure; an answer without the success key gives the empty
  // default and passes.
  const char* success = calls.find_str(res, empty, success_key);
  if (success != nullptr && std::strcmp(success, "no") == 0) {
    const char* msg = calls.find_str(res, empty, errmsg_key);
    throw std::runtime_error(msg != nullptr ? msg : "");
  }
}

void LibVici::submitCommand(const ViciRequest& r) {
  vici_req_t* req = calls_->begin(const_cast<char*>(r.cmd.c_str()));
  // The fixed format keeps percent signs in a value from being read as conversions.
  char fmt[] = "%s";
  for (const auto& a : r.args) calls_->add_key_valuef(req, const_cast<char*>(a.first.c_str()), fmt, a.second.c_str());
  vici_res_t* res = calls_->submit(req, conn);
  if (res == nullptr) throw errnoError("nao foi possivel enviar comando: ", errno);
  // Owns the answer so that it is freed even when checkAnswer throws.
  std::unique_ptr<vici_res_t, void (*)(vici_res_t*)> owned(res, calls_->free_res);
  checkAnswer(*calls_, res);
}

void LibVici::submitCommand(const std::string& cmd) { submitCommand(ViciRequest{cmd, {}}); }

void LibVici::registerCallback(const std::string& cmd, vici_event_cb_t callback, void* user) {
  if (calls_->register_event(conn, const_cast<char*>(cmd.c_str()), callback, user) != 0)
    throw errnoError("falha ao registrar funcao de callback: ", errno);
}

// Events arrive while submitCommand waits, so the callback is registered first and the list is
// complete when the command returns. Exceptions must not pass through the C library, so the
// callbacks leave their error in the listing and it is thrown here.
std::vector<IKE_SA> LibVici::listing(const std::string& event, const std::string& cmd) {
  ViciListing listing;
  listing.calls = calls_;
  registerCallback(event, &LibVici::list_cb, &listing);
  // The registration ends with the listing: no late event may write into a
  // list that is gone.
  struct Unregister {
    LibVici* self;
    const std::string& event;
    ~Unregister() { self->calls_->register_event(self->conn, const_cast<char*>(event.c_str()), nullptr, nullptr); }
  } unregister{this, event};
  submitCommand(cmd);
  if (listing.failed) throw std::runtime_error(listing.error);
  return std::move(listing.list);
}

std::vector<IKE_SA> LibVici::ListActiveConns() { return listing("list-sa", "list-sas"); }

std::vector<IKE_SA> LibVici::ListLoadedConns() { return listing("list-conn", "list-conns"); }

void LibVici::list_cb(void* user, char* /*name*/, vici_res_t* res) {
  auto* listing = static_cast<ViciListing*>(user);
  if (listing->failed) return;
  // Cleared so that the message does not show an error left from an earlier call.
  errno = 0;
  if (listing->calls->parse_cb(res, &LibVici::parse_ike_sas_cb, nullptr, nullptr, listing) != 0)
    recordFailure(listing, std::string("parsing SA event failed: ") + std::strerror(errno));
}

int LibVici::parse_ike_sas_cb(void* user, vici_res_t* res, char* name) {
  auto* listing = static_cast<ViciListing*>(user);
  try {
    listing->list.emplace_back(name != nullptr ? name : "");
    // These pointers into the list hold because no entry is added to it until the nested parse
    // returns.
    ViciEntry entry{listing, &listing->list.back(), &listing->list.back().ike_sa};
    return listing->calls->parse_cb(res, &LibVici::parse_ike_sa_cb, &LibVici::parse_sa_values_cb,
                                    &LibVici::parse_sa_list_cb, &entry);
  } catch (const std::exception& e) {
    recordFailure(listing, std::string("parsing SA event failed: ") + e.what());
    return 0;
  }
}

int LibVici::parse_ike_sa_cb(void* user, vici_res_t* res, char* name) {
  auto* entry = static_cast<ViciEntry*>(user);
  // The children sit under child-sas for active SAs and under children for loaded connections;
  // other sections are passed over.
  if (name == nullptr || (std::strcmp(name, "child-sas") != 0 && std::strcmp(name, "children") != 0)) return 0;
  return entry->listing->calls->parse_cb(res, &LibVici::parse_child_sas_cb, nullptr, nullptr, entry);
}

int LibVici::parse_child_sas_cb(void* user, vici_res_t* res, char* name) {
  auto* entry = static_cast<ViciEntry*>(user);
  try {
    entry->ike->children.emplace_back(name != nullptr ? name : "");
    // The new entry points sa at the child, so the shared value callbacks fill the child and not
    // its IKE SA.
    ViciEntry child{entry->listing, entry->ike, &entry->ike->children.back()};
    return entry->listing->calls->parse_cb(res, nullptr, &LibVici::parse_sa_values_cb, &LibVici::parse_sa_list_cb,
                                           &child);
  } catch (const std::exception& e) {
    recordFailure(entry->listing, std::string("parsing SA event failed: ") + e.what());
    return 0;
  }
}

int LibVici::parse_sa_values_cb(void* user, vici_res_t* /*res*/, char* name, void* value, int len) {
  auto* entry = static_cast<ViciEntry*>(user);
  try {
    const std::string key = name != nullptr ? name : "";
    std::string v = text(value, len);
    // Two host keys are renamed so that active SAs match the names used for loaded connections,
    // and a version starting with a digit gains a prefix: "2" becomes "IKEv2", while "IKEv2" stays
    // as it is.
    if (key == "name")
      entry->sa->name = std::move(v);
    else if (key == "version")
      entry->sa->values["version"] = (!v.empty() && v[0] >= '0' && v[0] <= '9') ? "IKEv" + v : v;
    else if (key == "local-host")
      entry->sa->values["local_addrs"] = std::move(v);
    else if (key == "remote-host")
      entry->sa->values["remote_addrs"] = std::move(v);
    else
      entry->sa->values[key] = std::move(v);
  } catch (const std::exception& e) {
    recordFailure(entry->listing, std::string("parsing SA event failed: ") + e.what());
  }
  return 0;
}

int LibVici::parse_sa_list_cb(void* user, vici_res_t* /*res*/, char* name, void* value, int len) {
  auto* entry = static_cast<ViciEntry*>(user);
  try {
    // The items of a list come one per call and are joined with commas: "a" then "b" gives "a,b".
    std::string& joined = entry->sa->values[name != nullptr ? name : ""];
    if (!joined.empty()) joined += ",";
    joined += text(value, len);
  } catch (const std::exception& e) {
    recordFailure(entry->listing, std::string("parsing SA event failed: ") + e.what());
  }
  return 0;
}

void LibVici::mergeConnections(IKE_SA& toConn, const IKE_SA& fromConn) {
  // Children are compared by name with those present before the merge; known ones keep the data
  // toConn already has.
  const size_t before = toConn.children.size();
  for (const auto& child : fromConn.children) {
    bool known = false;
    for (size_t i = 0; i < before && !known; ++i) known = toConn.children[i].name == child.name;
    if (!known) toConn.children.push_back(child);
  }
}

std::vector<IKE_SA> LibVici::mergeListings(std::vector<IKE_SA> active, const std::vector<IKE_SA>& loaded) {
  // Indexes into `active`, which only grows at the front below: positions are
  // shifted by the number of entries inserted so far.
  std::unordered_map<std::string, size_t> index;
  // Maps each name to its most relevant active entry. Other entries of that name stay in the
  // result, but loaded children are merged into this one alone.
  for (size_t i = 0; i < active.size(); ++i) {
    auto it = index.find(active[i].ike_sa.name);
    if (it == index.end())
      index.emplace(active[i].ike_sa.name, i);
    else if (active[i].mostRelevantThan(active[it->second]))
      it->second = i;
  }
  std::vector<IKE_SA> front;
  for (const auto& conn : loaded) {
    auto it = index.find(conn.ike_sa.name);
    if (it == index.end())
      front.push_back(conn);
    else
      mergeConnections(active[it->second], conn);
  }
  std::vector<IKE_SA> result;
  result.reserve(front.size() + active.size());
  // active keeps its positions until here, so the indexes above stay valid. Going backwards over
  // front puts loaded connections A and B before an active X as B, A, X.
  for (auto it = front.rbegin(); it != front.rend(); ++it) result.push_back(std::move(*it));
  for (auto& a : active) result.push_back(std::move(a));
  std::erase_if(result, [](const IKE_SA& e) { return e.isClientSA(); });
  return result;
}

std::vector<IKE_SA> LibVici::ListConns() {
  std::vector<IKE_SA> active = ListActiveConns();
  return mergeListings(std::move(active), ListLoadedConns());
}

void LibVici::Unload(const std::string& connection) { submitCommand(makeReq("unload-conn", {{"name", connection}})); }

void LibVici::Initiate(const std::string& child, const std::string& connection) {
  submitCommand(makeReqByName("initiate", child, connection));
}

void LibVici::TerminateByName(const std::string& child, const std::string& connection) {
  submitCommand(makeReqByName("terminate", child, connection));
}

void LibVici::TerminateById(const std::string& child, const std::string& connection) {
  submitCommand(makeReqById("terminate", child, connection));
}

void LibVici::Rekey(const std::string& child, const std::string& connection) {
  // Takes the ids of the SAs, not names as Initiate does.
  submitCommand(makeReqById("rekey", child, connection));
}

void LibVici::tearDown(const std::string& connection) {
  // Catches what submitCommand throws; an unload that fails also skips the termination.
  try {
    Unload(connection);
    TerminateByName("", connection);
  } catch (const std::runtime_error&) {
    // The connection may already be gone; the reload that follows settles it.
  }
}

// conf decides what is torn down, while the settings themselves are read by swanctl from its own
// file, so that file must be written before this call.
void LibVici::ReloadSettings(const Config& conf) {
  for (const auto& loaded : ListLoadedConns()) {
    if (loaded.isClientSA()) continue;
    const Connection* wanted = findConnection(conf, loaded.ike_sa.name);
    if (wanted == nullptr) {
      std::cout << "Conexao '" << loaded.ike_sa.name << "' nao encontrada na config, terminando." << std::endl;
      tearDown(loaded.ike_sa.name);
      continue;
    }
    for (const auto& child : loaded.children) {
      if (connectionHasChild(*wanted, child.name)) continue;
      auto id = child.values.find("uniqueid");
      std::cout << "Child '" << child.name << "#" << (id != child.values.end() ? id->second : "")
                << "' nao encontrada na config, terminando." << std::endl;
      tearDown(loaded.ike_sa.name);
      // One teardown covers the whole connection, so its further children need no look; the reload
      // brings back what the file still holds.
      break;
    }
  }
  ReloadSettings();
}

void LibVici::ReloadSettings(const Config& cur_conf, const Config& new_conf) {
  for (const auto& c : new_conf.connections) {
    if (!c.enabled) continue;
    const Connection* cur = findConnection(cur_conf, c.name);
    // A changed local_auth forces a teardown; a connection new to the configuration has nothing to
    // tear down.
    if (cur != nullptr && !(cur->local_auth == c.local_auth)) tearDown(c.name);
  }
  ReloadSettings(new_conf);
}

void LibVici::swanctl(const char* what) {
  VkRunRequest req;
  req.argv = {vk_root_path("/usr/sbin/swanctl"),         what,    "--file",
              vk_root_path("/etc/swanctl/swanctl.conf"), "--uri", vici_uri()};
  req.timeout_ms = kSwanctlTimeoutMs;
  VkRunResult r;
  const int code = vk_run(req, &r);
  // swanctl exits 0 on a file it cannot parse, saying so on its error output.
  if (code != 0 || r.err.find("invalid config file") != std::string::npos) {
    // The message comes from the error output, then from the normal output; with both empty it is
    // the exit code, or the system error when swanctl never started.
    std::string msg = r.err.empty() ? r.out : r.err;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (msg.empty()) msg = r.started ? "codigo " + std::to_string(code) : std::strerror(r.error);
    throw std::runtime_error(std::string("swanctl ") + what + " falhou: " + msg);
  }
}

void LibVici::ReloadSettings() { swanctl("--load-all"); }

void LibVici::ReloadCreds() { swanctl("--load-creds"); }

// Building the API connects at once, so it throws when the daemon cannot be reached.
API::API() : lib(std::make_unique<LibVici>()) {}

}  // namespace StrongSwan
