// The IKE daemon's control client: listings, unload, initiate, terminate,
// rekey over its control socket, and the settings and credential reloads
// through swanctl.  One API object serves one operation: it connects when
// made and disconnects when destroyed.  Every failure is a runtime_error;
// the daemon's own error texts pass through unchanged (callers compare them).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipsec/strongswan_config.h"
#include "ipsec/strongswan_vici.h"

namespace StrongSwan {

// A security association as the daemon reports it: every key/value it sent.
class IPSec_SA {
 public:
  IPSec_SA() = default;
  explicit IPSec_SA(std::string name);

  std::string name;
  std::map<std::string, std::string> values;
};

// An IKE SA or a loaded connection, with its child SAs in the order reported.
class IKE_SA {
 public:
  IKE_SA() = default;
  explicit IKE_SA(std::string name);

  bool mostRelevantThan(const IKE_SA& other) const;
  // The two remote-access client connections, never listed nor torn down.
  bool isClientSA() const;

  IPSec_SA ike_sa;
  std::vector<IPSec_SA> children;
};

// A command and its arguments in the order sent; empty values are left out
// when it is built.
struct ViciRequest {
  std::string cmd;
  std::vector<std::pair<std::string, std::string>> args;
};

// What the parse callbacks fill: the list, and the first failure (a callback
// must not throw through the library's C frames, so it is raised after the
// command returns).
struct ViciListing {
  const ViciCalls* calls = nullptr;
  std::vector<IKE_SA> list;
  bool failed = false;
  std::string error;
};

class LibVici {
 public:
  // Loads the library when needed and connects to the daemon's socket.
  LibVici();
  ~LibVici();
  LibVici(const LibVici&) = delete;
  LibVici& operator=(const LibVici&) = delete;

  void ReloadSettings();
  void ReloadSettings(const Config& conf);
  void ReloadSettings(const Config& cur_conf, const Config& new_conf);
  void ReloadCreds();
  std::vector<IKE_SA> ListConns();
  std::vector<IKE_SA> ListActiveConns();
  std::vector<IKE_SA> ListLoadedConns();
  void Unload(const std::string& connection);
  void Initiate(const std::string& child, const std::string& connection);
  void TerminateByName(const std::string& child, const std::string& connection);
  void TerminateById(const std::string& child, const std::string& connection);
  void Rekey(const std::string& child, const std::string& connection);

  static void mergeConnections(IKE_SA& toConn, const IKE_SA& fromConn);
  // The established list merged with the loaded one (the work of ListConns).
  static std::vector<IKE_SA> mergeListings(std::vector<IKE_SA> active, const std::vector<IKE_SA>& loaded);

  static ViciRequest makeReq(const std::string& cmd, const std::vector<std::pair<std::string, std::string>>& args);
  static ViciRequest makeReqById(const std::string& cmd, const std::string& child, const std::string& connection);
  static ViciRequest makeReqByName(const std::string& cmd, const std::string& child, const std::string& connection);

  // Raises the daemon's "errmsg" when the answer says "success" = "no".
  static void checkAnswer(const ViciCalls& calls, vici_res_t* res);

  void registerCallback(const std::string& cmd, vici_event_cb_t callback, void* user);
  void submitCommand(const ViciRequest& req);
  void submitCommand(const std::string& cmd);

  // The parse callbacks; `user` is a ViciListing (list_cb,
  // parse_ike_sas_cb) or the entry being filled.  They never throw.
  static void list_cb(void* user, char* name, vici_res_t* res);
  static int parse_ike_sas_cb(void* user, vici_res_t* res, char* name);
  static int parse_ike_sa_cb(void* user, vici_res_t* res, char* name);
  static int parse_child_sas_cb(void* user, vici_res_t* res, char* name);
  static int parse_sa_values_cb(void* user, vici_res_t* res, char* name, void* value, int len);
  static int parse_sa_list_cb(void* user, vici_res_t* res, char* name, void* value, int len);

  vici_conn_t* conn = nullptr;

 private:
  std::vector<IKE_SA> listing(const std::string& event, const std::string& cmd);
  void swanctl(const char* what);
  void tearDown(const std::string& connection);

  const ViciCalls* calls_ = nullptr;
};

class API {
 public:
  API();

  void ReloadSettings() { lib->ReloadSettings(); }
  void ReloadSettings(const Config& conf) { lib->ReloadSettings(conf); }
  void ReloadSettings(const Config& cur_conf, const Config& new_conf) { lib->ReloadSettings(cur_conf, new_conf); }
  void ReloadCreds() { lib->ReloadCreds(); }
  std::vector<IKE_SA> ListConns() { return lib->ListConns(); }
  void Initiate(const std::string& child, const std::string& connection) { lib->Initiate(child, connection); }
  void TerminateByName(const std::string& child, const std::string& connection) {
    lib->TerminateByName(child, connection);
  }
  void TerminateById(const std::string& child, const std::string& connection) { lib->TerminateById(child, connection); }
  void Rekey(const std::string& child, const std::string& connection) { lib->Rekey(child, connection); }

  std::unique_ptr<LibVici> lib;
};

}  // namespace StrongSwan
