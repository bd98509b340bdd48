// Small helpers shared by the file, pid-file and ownership tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/testroot.h"

namespace filetest {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

inline unsigned mode_of(const std::string& path) { return stat_of(path).st_mode & 07777; }

// Names in a directory, without "." and "..".
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// The container's content: the 32-bit little-endian length, then the payload.
inline std::string le32_then(const std::string& payload, long long length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((static_cast<unsigned long long>(length) >> (8 * i)) & 0xff);
  return out + payload;
}
inline std::string le32_then(const std::string& payload) {
  return le32_then(payload, static_cast<long long>(payload.size()));
}

// gzip -9 of `data`, made by the real program.
inline std::string gzip_of(const std::string& data) {
  std::string out;
  run_tool({"gzip", "-9", "-c", "-n"}, &out, &data);
  return out;
}

}  // namespace filetest
