// fwverifyd, the user authentication daemon, on a sandbox root: it answers
// the 2048-byte requests on socket.auth from a table of users (password,
// SecurID and S/Key users), writes list answers as root-owned files in its
// answer directory, and can be scripted to answer the next request with a
// series of statuses, each after a delay on the system's clock, or to keep
// silent, so a test can drive every path of a client's wait.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "standin/unixserver.h"
#include "store/auth/fwverify.h"

enum class VerifydKind { Password, SecurID, SKey };

struct VerifydUser {
  std::string name;
  VerifydKind kind = VerifydKind::Password;
  std::string secret;  // the password, the next SecurID code, or the S/Key six words
  std::string auth = "local";
  std::string profile;
  std::vector<std::string> groups;
  bool needs_new_pin = false;  // SecurID: the first good code asks for a new PIN
  std::string skey_challenge = "otp-md5 99 seed";
};

// One answer of a scripted series.
struct VerifydStep {
  vku8 status = FWVERIFY_ST_OK;
  long delay_ms = 0;                    // a pause on the system clock (vk_pause_ms) before this answer
  size_t len = sizeof(proxy_auth_com);  // fewer: a cut answer, then the connection closes
  bool hold = false;                    // send nothing; keep the connection open until the client goes
  int op = -1;                          // the answer's operation; -1: the request's
};

// The users file that start() loads when it exists under the root: one user
// a line, "<password|securid|skey> <name> <secret> [authenticator [profile
// [group,group...]]]"; a SecurID user whose kind is written "securid-pin"
// asks for a new PIN first.  Lines starting with '#' and blank lines are
// skipped.
constexpr const char* VERIFYD_USERS_FILE = "/vekmar/standin/fwverifyd.users";

class VerifydStandIn : public StandIn {
 public:
  const char* name() const override { return "fwverifyd"; }
  int start(const std::string& root) override;
  void stop() override;

  void add_user(const VerifydUser& u);
  // Adds the users of a users file: 0, or -1 with the number of the first
  // bad line in `*bad_line` (0 when the file cannot be read); nothing is
  // added then.
  int load_users(const std::string& path, int* bad_line);
  // The content of list answers for an authenticator (default: the names
  // of its users, one a line).
  void set_list(const std::string& auth, const std::string& content);
  // Status of an authenticator for operation 10 (default 0).
  void set_auth_status(const std::string& auth, vku8 status);
  // The next request gets these answers in turn; a list query's answer
  // with status 0 carries its file.  Further requests are answered as usual.
  void script(std::vector<VerifydStep> steps);
  // List answers name this system path (which the test prepares) instead
  // of a file the stand-in writes; empty restores the default.
  void set_list_path(const std::string& sys_path);
  // Every request from now on is read and never answered.
  void set_silent(bool silent);

  std::vector<proxy_auth_com> requests() const;
  // Forgets the requests received so far (a long run would keep them all).
  void clear_requests();
  // Connections held silent whose client has read every answer sent so far
  // (so it is waiting now).
  int waiting_clients() const { return waiting_; }
  // Paths (under the root) of the answer files written so far.
  std::vector<std::string> answer_files() const;

 private:
  void serve(StandInConnection& c);
  proxy_auth_com answer(const proxy_auth_com& req);
  bool write_list(const proxy_auth_com& req, proxy_auth_com* ans);
  bool wait_client_gone(StandInConnection& c);

  UnixStreamServer server_;
  std::string root_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> waiting_{0};

  mutable std::mutex lock_;  // guards everything below
  std::vector<VerifydUser> users_;
  std::map<std::string, std::string> lists_;
  std::map<std::string, vku8> auth_status_;
  std::vector<VerifydStep> script_;
  bool silent_ = false;
  std::string list_path_;
  std::vector<proxy_auth_com> requests_;
  std::vector<std::string> files_;
  unsigned next_file_ = 0;
  vku32 next_pin_id_ = 1000;
};
