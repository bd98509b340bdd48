/*
 * Gives a test a temporary root by pointing VEKMAR_ROOT at it, and runs outside programs through
 * vk_run to check files. The variable belongs to the whole process, so overlapping roots must end
 * in reverse order: each puts back the value it found.
 */
#include "support/testroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/sys/vkprocess.h"

namespace fs = std::filesystem;

TestRoot::TestRoot() {
  if (const char* r = std::getenv("VEKMAR_ROOT")) {
    // Kept apart from the value, so that a variable set to an empty string is restored as empty
    // and not removed.
    had_root_ = true;
    saved_root_ = r;
  }
  std::string tmpl = (fs::temp_directory_path() / "vkroot.XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // Thrown before the environment is changed, as the destructor does not run for a failed
  // constructor.
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  setenv("VEKMAR_ROOT", path_.c_str(), 1);
}

TestRoot::~TestRoot() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (had_root_) setenv("VEKMAR_ROOT", saved_root_.c_str(), 1);
  else unsetenv("VEKMAR_ROOT");
}

void TestRoot::write(const std::string& sys_path, const std::string& content, int mode) const {
  fs::path p = *this / sys_path;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode is set.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  chmod(p.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string TestRoot::read(const std::string& sys_path) const {
  std::ifstream in(*this / sys_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_tool(const std::vector<std::string>& argv, std::string* out, const std::string* input) {
  VkRunRequest rq;
  rq.argv = argv;
  // A bare name is replaced by the first executable match in PATH, and stays as given when there
  // is none.
  if (!argv.empty() && argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
      if (access((d + "/" + argv[0]).c_str(), X_OK) == 0) {
        rq.argv[0] = d + "/" + argv[0];
        break;
      }
  }
  if (input != nullptr) {
    rq.has_input = true;
    rq.input = *input;
  }
  rq.timeout_ms = 60000;
  VkRunResult res;
  int rc = vk_run(rq, &res);
  if (out != nullptr) *out = res.out;
  // Only a negative result fails the test here; a non-zero exit code is left to the caller.
  if (rc < 0) ADD_FAILURE() << "could not run " << argv[0] << ": " << rc << " " << res.err;
  return rc;
}

std::string shell_sourced_value(const std::string& file, const std::string& key) {
  std::string out;
  // The "=" marks a key that is set: abc prints "=abc" and returns "abc", and an empty value
  // returns "". `key` becomes part of the script, so it must be a plain variable name.
  const std::string script = ". \"$1\" >/dev/null 2>&1; if [ -n \"${" + key + "+x}\" ]; then printf '=%s' \"$" + key +
                             "\"; else printf unset; fi";
  EXPECT_EQ(run_tool({"dash", "-c", script, "sh", file}, &out), 0);
  return out == "unset" ? out : out.substr(1);
}

std::string source_path(const std::string& rel) {
  const char* src = std::getenv("VK_SOURCE_DIR");
  return std::string(src != nullptr ? src : VK_SOURCE_DIR_FALLBACK) + "/" + rel;
}
