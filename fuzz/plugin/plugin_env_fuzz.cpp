// The OpenVPN server's environment strings and the plug-in's arguments as
// the plug-in reads them.  The input is a list of strings separated by zero
// bytes; its first byte picks the event type.  A message that is built has
// terminated texts in the part its id selects; a refused one is all zero.
// An instance name holds at most 255 characters and neither '/' nor '.'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/fwvpnlink_plugin.h"
#include "support/text_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int type = static_cast<int8_t>(data[0]) % 12;
  std::vector<std::string> strings;
  std::string cur;
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0) {
      strings.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  strings.push_back(cur);
  std::vector<const char*> envp;
  for (const std::string& s : strings) envp.push_back(s.c_str());
  envp.push_back(nullptr);

  fwvpnlink_msg msg;
  std::memset(&msg, 0xEE, sizeof msg);
  if (fwvpnlink_plugin::build_message(type, envp.data(), &msg) == 0) {
    if (msg.id == FWVPNLINK_EVENT_MSG) {
      check_text(msg.u.event.msg1);
      check_text(msg.u.event.msg2);
    } else {
      const fwvpnlink_sess& s = msg.u.sess;
      check_text(s.username);
      check_text(s.password);
      check_text(s.local_ip);
      check_text(s.vpn_ip);
      check_text(s.remote_ip);
      if (msg.id >= FWVPNLINK_R_CONN_MSG || msg.tag != 0) std::abort();
    }
  } else if (!all_zero(&msg, sizeof msg)) {
    std::abort();
  }

  if (const char* name = fwvpnlink_plugin::get_instance_name(envp.data())) {
    const size_t n = strnlen(name, 256);
    if (n > 255 || std::memchr(name, '/', n) != nullptr || std::memchr(name, '.', n) != nullptr) std::abort();
  }

  // The same strings as the plug-in's arguments (the first is its path).
  int wait = -1;
  if (fwvpnlink_plugin::parse_args(envp.data(), &wait) == 0 && (wait < 1 || wait > FWVPNLINK_VERDICT_WAIT_SECONDS))
    std::abort();
  return 0;
}
