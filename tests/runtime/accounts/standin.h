// Recording stand-ins for the outside programs that the account and syslog
// units run, placed under the test's root where vk_root_path finds them.
#pragma once

#include <string>
#include <vector>

#include "support/testroot.h"

class StandIn {
 public:
  // Installs a shell script at `sys_path` under the root that appends its
  // arguments (one per line, then "--") to a log, saves its standard input
  // and its environment, runs `extra` and exits with `code`.
  StandIn(const TestRoot& root, const std::string& sys_path, int code = 0, const std::string& extra = "");

  bool ran() const;
  // The argument lists of every run, in order.
  std::vector<std::vector<std::string>> calls() const;
  std::string last_input() const;
  std::string last_env() const;

 private:
  const TestRoot& root_;
  std::string log_;
};

// Writes an executable script at `sys_path` under the root.
void write_script(const TestRoot& root, const std::string& sys_path, const std::string& body);

// "$6$SALT$HASH" reproduced by `openssl passwd -6 -salt SALT password`.
std::string openssl_sha512_crypt(const std::string& salt, const std::string& password);
// The salt of a "$6$SALT$HASH" text.
std::string crypt_salt(const std::string& hash);
