// Arbitrary bytes as a zip archive: every member extracted into a scratch
// directory (with and without junk paths) under small limits, the member
// names listed, and the first member copied out with unzip_to_file.  A
// failed extraction must leave the directory as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkdir.h"
#include "runtime/zip/vkzip.h"

namespace {

// One scratch directory per fuzzing process: the archive beside a tree that
// is emptied after every input; removed at exit.
std::string g_dir;

void remove_scratch() { removePathRecursive(g_dir.c_str()); }

const std::string& scratch() {
  if (g_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/unzip_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_dir = tmpl;
    std::atexit(remove_scratch);
  }
  return g_dir;
}

bool is_empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  int entries = 0;
  while (const dirent* e = readdir(d)) entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
  closedir(d);
  return entries == 0;
}

void exercise(const std::string& archive, const std::string& out) {
  bool ok = false;
  UnZipFile uz(archive.c_str(), &ok);
  if (!ok) return;
  char name[VKZIP_MAX_NAME];
  std::string first;
  for (int i = 0; i < 64 && uz.nextFileName(name, sizeof name, i) == 1; ++i)
    if (i == 0) first = name;
  char comment[256];
  int size = sizeof comment;
  uz.getGlobalComment(comment, &size);
  // Small limits: an input that inflates to gigabytes is refused, not written.
  const VkZipLimits limits = {1 << 20, 4 << 20, 256};
  uz.setLimits(limits);
  for (int options : {0, VKZIP_JUNK_PATHS | VKZIP_KEEP_EXISTING}) {
    bool was_empty = is_empty(out);
    int rc = uz.extractZip(options, (out + "/").c_str());
    if (rc > 0 || rc < VKZIP_TOO_BIG) std::abort();
    // A failed extraction leaves nothing behind.
    if (rc != 0 && was_empty && !is_empty(out)) std::abort();
  }
  if (!first.empty()) {
    uz.getSingleFileUncompressedSize(first.c_str());
    unzip_to_file(archive.c_str(), first.c_str(), (out + "/single").c_str(), &limits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = scratch() + "/in.zip", out = scratch() + "/out";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  if (mkdir(out.c_str(), 0700) != 0) std::abort();
  exercise(archive, out);
  if (removePathRecursive(out.c_str()) != 0) std::abort();
  // Nothing may land beside the extraction directory.
  if (access((scratch() + "/evil").c_str(), F_OK) == 0) std::abort();
  return 0;
}
