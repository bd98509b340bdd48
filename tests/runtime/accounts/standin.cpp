/*
 * Puts shell scripts in place of outside programs and reads back what they were given. Each run
 * adds its arguments to a .calls log but overwrites the .stdin and .env files beside it, so
 * calls() covers all runs and last_input() and last_env() only the latest. The TestRoot is held by
 * reference and must outlive the StandIn.
 */
#include "standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

StandIn::StandIn(const TestRoot& root, const std::string& sys_path, int code, const std::string& extra)
    : root_(root), log_(sys_path + ".calls") {
  std::string log = root / log_;
  std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log + "'\n" +  //
                     "echo -- >> '" + log + "'\n" +                                          //
                     "cat > '" + log + ".stdin'\n" +                                         //
                     "env > '" + log + ".env'\n" + extra + "\nexit " + std::to_string(code) + "\n";
  write_script(root, sys_path, body);
}

bool StandIn::ran() const { return access((root_ / log_).c_str(), F_OK) == 0; }

std::vector<std::vector<std::string>> StandIn::calls() const {
  std::vector<std::vector<std::string>> out(1);
  std::istringstream in(root_.read(log_));
  for (std::string line; std::getline(in, line);) {
    if (line == "--")
      out.emplace_back();
    else
      out.back().push_back(line);
  }
  // Every "--" opens a new list, so the last one is a leftover: two runs leave three lists.
  out.pop_back();
  return out;
}

std::string StandIn::last_input() const { return root_.read(log_ + ".stdin"); }

std::string StandIn::last_env() const { return root_.read(log_ + ".env"); }

void write_script(const TestRoot& root, const std::string& sys_path, const std::string& body) {
  root.write(sys_path, "#!/bin/sh\n" + body, 0755);
}

std::string openssl_sha512_crypt(const std::string& salt, const std::string& password) {
  std::string out;
  run_tool({"openssl", "passwd", "-6", "-salt", salt, password}, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string crypt_salt(const std::string& hash) {
  if (!hash.starts_with("$6$")) return {};
  // Searching from 3 skips "$6$"; in "$6$ab$xyz" the end is 5 and the salt is 5 - 3 = 2 characters
  // long.
  size_t end = hash.find('$', 3);
  return end == std::string::npos ? std::string() : hash.substr(3, end - 3);
}
