/*
 * Keeps one key pair as a flat byte vector, certificate first and private part after it. The first
 * call in a process loads it from the build tree, or generates and stores it there; later calls
 * reuse the copy in memory. The other functions parse those bytes or write them into a test's
 * root.
 */
#include "testkey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::vector<vku8> load_or_make() {
  const fs::path dir = fs::path(VK_BINARY_DIR) / "testdata";
  fs::create_directories(dir);
  const fs::path file = dir / "prof_cert.tab";
  // Test programs run in parallel: one makes the pair, the others wait for it.
  int lock = open((dir / "prof_cert.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
  // Reading must wait for this lock: a program that waited then finds the finished file and skips
  // generation.
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("test key lock");
  std::vector<vku8> bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fwpersonad_cert cert;
  vku8 priv[FWPERSONAD_RSA_BYTES];
  // A missing file reads as zero bytes, so it is handled like a damaged one.
  if (fw_parse_prof_cert(bytes.data(), bytes.size(), &cert, priv) != 0) {
    if (fw_gera_prof_cert(&cert, priv) != 0) throw std::runtime_error("test key generation");
    bytes.assign(reinterpret_cast<const vku8*>(&cert), reinterpret_cast<const vku8*>(&cert) + sizeof cert);
    bytes.insert(bytes.end(), priv, priv + sizeof priv);
    const fs::path tmp = dir / "prof_cert.tab.new";
    // The temporary stream closes at the end of this statement, so the rename publishes a complete
    // file.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    chmod(tmp.c_str(), 0600);
    fs::rename(tmp, file);
  }
  close(lock);
  return bytes;
}

}  // namespace

const std::vector<vku8>& test_key_bytes() {
  static const std::vector<vku8> bytes = load_or_make();
  return bytes;
}

void test_key(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]) {
  // A failed ASSERT leaves only this function; the caller runs on.
  ASSERT_EQ(fw_parse_prof_cert(test_key_bytes().data(), test_key_bytes().size(), cert, priv), 0);
}

void install_test_key(const TestRoot& root) {
  const std::vector<vku8>& b = test_key_bytes();
  root.write(PROF_CERT_FILE, std::string(b.begin(), b.end()), 0600);
  fs::create_directories(root / "/vekmar/bin/firewall/run");
}
