// fwtokend, the smart-card daemon, on a sandbox root: it answers the 3364-byte
// requests on socket.card by checking them as the appliance's daemon does in
// substance: the certificate must read as X.509 (DER or PEM), the signature
// must verify under its public key over the 32-byte challenge (SHA-256), and
// its subject's common name must be a known user.  A test can script the
// next answers (any result, a cut answer, or silence) to drive every path of
// the client's wait.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "personad/fwpersonad_card.h"
#include "standin/standin.h"
#include "standin/unixserver.h"

struct TokendUser {
  std::string name;     // the certificate subject's common name
  std::string profile;  // the access profile answered
};

// One scripted answer.
struct TokendStep {
  vki32 result = FWTOKEND_OK;
  std::string name;                     // the user name answered
  size_t len = sizeof(card_resp_auth);  // fewer: a cut answer, then the connection closes
  bool hold = false;                    // answer nothing; keep the connection until the client goes
};

// Results of the checks beyond 0 and FWTOKEND_BAD_CERT.
enum : vki32 { TOKEND_BAD_SIGNATURE = 2, TOKEND_UNKNOWN_USER = 3 };

// The users file start() loads when it exists under the root: "<name>
// <profile>" a line; '#' lines and blank lines are skipped.
constexpr const char* TOKEND_USERS_FILE = "/vekmar/standin/fwtokend.users";

class TokendStandIn : public StandIn {
 public:
  ~TokendStandIn() override { stop(); }
  const char* name() const override { return "fwtokend"; }
  int start(const std::string& root) override;
  void stop() override;

  void add_user(const TokendUser& u);
  // The next requests get these answers in turn, then the checks resume.
  void script(std::vector<TokendStep> steps);
  std::vector<card_req_auth> requests() const;

 private:
  void serve(StandInConnection& c);
  card_resp_auth check(const card_req_auth& req);

  UnixStreamServer server_;
  mutable std::mutex lock_;  // guards everything below
  std::vector<TokendUser> users_;
  std::vector<TokendStep> script_;
  std::vector<card_req_auth> requests_;
};
