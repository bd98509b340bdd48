// A fresh sandbox root for one test: a temporary directory that VEKMAR_ROOT
// points at while the object lives, removed afterwards.
#pragma once

#include <string>
#include <vector>

class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return path_; }
  // `rel` (an absolute system path such as "/etc/x") under the root.
  std::string operator/(const std::string& rel) const { return path_ + (rel.starts_with("/") ? "" : "/") + rel; }

  // Creates the parent directories of `sys_path` under the root and writes it.
  void write(const std::string& sys_path, const std::string& content, int mode = 0644) const;
  std::string read(const std::string& sys_path) const;

 private:
  std::string path_;
  std::string saved_root_;
  bool had_root_ = false;
};

// Runs a program with arguments and standard input; returns its exit code and
// fills `out` with its standard output.  For checking files with real tools.
int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string* input = nullptr);

// What the shell (dash) assigns to `key` after sourcing `file`, or "unset":
// how the network scripts read an interface file.
std::string shell_sourced_value(const std::string& file, const std::string& key);

// A path in the source tree (fixtures).
std::string source_path(const std::string& rel);
