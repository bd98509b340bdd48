// user_codes.tab: fwpersonad's user codes in the gzip container.  Only the
// session daemon's saver writes it, always through a temporary file and a
// rename, so a reader sees the old table or the new one whole.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"

int clfwverify_load_codes(clfwverify_user_code** codes, int* count) {
  if (codes == nullptr || count == nullptr) return 1;
  *codes = nullptr;
  *count = 0;
  char* text = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(CLFWVERIFY_CODES_FILE).c_str(), &text, &len);
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return rc;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  clfwverify_user_code* recs = nullptr;
  int n = 0;
  if (desempacota_user_codes(text, len, &recs, &n) != 0) {
    std::free(recs);
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    recs[i].username[USER_CODE_NAME_SIZE - 1] = '\0';
    recs[i].authenticator[USER_CODE_AUTH_SIZE - 1] = '\0';
    recs[i].group[USER_CODE_NAME_SIZE - 1] = '\0';
  }
  *codes = recs;
  *count = n;
  return 0;
}

int clfwverify_save_codes(const clfwverify_user_code* codes, int count) {
  char* text = nullptr;
  int len = 0;
  if (empacota_user_codes(&text, &len, codes, count) != 0 || text == nullptr) {
    std::free(text);
    return 1;
  }
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  const std::string path = vk_root_path(CLFWVERIFY_CODES_FILE);
  const int rc = save_gz_file(path.c_str(), vk_root_path(CLFWVERIFY_CODES_TEMP).c_str(), 0640, text, len);
  if (rc != 0) return rc;
  fw_chown(path.c_str(), "root", "daemon");
  send_signal(vk_pid_file_path("fweventd").c_str(), SIGWINCH);
  return 0;
}
