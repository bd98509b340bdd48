// user_codes.tab's reader on the files it may meet, and a file of the
// writer before it streamed; its writer's output is checked with gzip and
// xmllint by the saver's tests (tests/personad).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "support/testroot.h"

namespace {

// Runs the loaders of the user codes table over sound, missing and damaged gzip files, and checks
// that an old table survives a load and a save. One test writes a file per case, sometimes alters
// its raw bytes, and compares return code, count and records. The other parses the same document
// with the tree reader and with the streaming reader, and takes the first as the reference for the
// second. Both work below a temporary root, where the configuration directory must be created
// before a file is written.
std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UserCodesFile, ReaderResultsForWhatMayLieOnDisk) {
  TestRoot root;
  std::filesystem::create_directories(root / "/vekmar/config/firewall");
  const std::string path = root / CLFWVERIFY_CODES_FILE;
  const std::string doc =
      "<data><user_codes><n_user_codes>1</n_user_codes><user_code><username>u</username>"
      "<code>12</code></user_code></user_codes></data>";
  // rc is the loader's return code and count the number of records it must report.
  struct Case {
    const char* what;
    std::function<void()> make;
    int rc;
    int count;
  };
  // Damaged gzip gives -2 and a payload that is not a document gives 1. A payload starting with
  // NUL counts as an empty table, 0 with no records, while a payload of no bytes at all gives 1.
  // The lambdas capture by reference, so they may only run while path, doc and root exist.
  const Case cases[] = {
      {"no file", [&] { std::filesystem::remove(path); }, 0, 0},
      {"a document",
       [&] { ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, doc.data(), int(doc.size())), 0); }, 0,
       1},
      {"not a document", [&] { ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, "<data", 5), 0); }, 1,
       0},
      {"cut gzip", [&] { root.write(CLFWVERIFY_CODES_FILE, "\x1f\x8b\x08"); }, -2, 0},
      {"empty payload", [&] { ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, nullptr, 0), 0); }, 1,
       0},
      {"payload starting with NUL",
       [&] { ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, "\0<data>", 7), 0); }, 0, 0},
      {"a document whose gzip CRC is damaged",
       [&] {
         ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, doc.data(), int(doc.size())), 0);
         std::string raw = slurp_file(path);
         // A gzip member ends with four CRC bytes and four length bytes, so size - 6 is the third
         // CRC byte. The XOR with a nonzero value is certain to change it.
         raw[raw.size() - 6] ^= 0x55;  // inside the CRC of the member's trailer
         root.write(CLFWVERIFY_CODES_FILE, raw);
       },
       -2, 0},
      {"a damaged gzip member after a broken document",
       [&] {
         // The mismatched tag stops the parser early, long before the end of the data. The
         // expected -2 shows that gzip damage further on still outranks the parse error, which
         // alone would give 1.
         const std::string broken = "<data></oops>" + std::string(100000, 'x');  // fails at once
         ASSERT_EQ(save_gz_file(path.c_str(), (path + ".t").c_str(), 0640, broken.data(), int(broken.size())), 0);
         std::string raw = slurp_file(path);
         // Twelve bytes take off the eight of the trailer and the last four of the compressed
         // data.
         raw.resize(raw.size() - 12);
         root.write(CLFWVERIFY_CODES_FILE, raw);
       },
       -2, 0},
  };
  for (const Case& c : cases) {
    c.make();
    // Neither starting value is a valid result, so the checks prove that the loader sets both
    // outputs on failure too.
    clfwverify_user_code* recs = reinterpret_cast<clfwverify_user_code*>(1);
    int n = -1;
    EXPECT_EQ(clfwverify_load_codes(&recs, &n), c.rc) << c.what;
    EXPECT_EQ(n, c.count) << c.what;
    if (c.count > 0) {
      ASSERT_NE(recs, nullptr);
      EXPECT_STREQ(recs[0].username, "u");
      EXPECT_EQ(recs[0].code, 12u);
    } else {
      EXPECT_EQ(recs, nullptr) << c.what;
    }
    std::free(recs);
  }
}

// A table written before the file was streamed (tests/store/auth/fixtures:
// markup, Latin-1 and control bytes in texts, a user name without
// terminator, extreme numbers) loads as the tree reader reads it, and saved
// again gives the very same document, which the tree reader reads back.
TEST(UserCodesFile, FileOfTheTreeWriterLoadsAndSavesUnchanged) {
  TestRoot root;
  std::filesystem::create_directories(root / "/vekmar/config/firewall");
  const std::string path = root / CLFWVERIFY_CODES_FILE;
  // Works on a copy, since the save below overwrites the table.
  std::filesystem::copy_file(source_path("tests/store/auth/fixtures/user_codes.tab"), path);
  char* old_text = nullptr;
  int old_len = 0;
  ASSERT_EQ(load_gz_file(path.c_str(), &old_text, &old_len), 0);
  const std::string old_doc(old_text, static_cast<size_t>(old_len));
  std::free(old_text);
  clfwverify_user_code* tree = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_user_codes(old_doc.data(), old_len, &tree, &n), 0);
  // Frees the tree reader's array even when a later ASSERT leaves the test early.
  std::unique_ptr<clfwverify_user_code, decltype(&std::free)> hold(tree, std::free);
  ASSERT_EQ(n, 6);

  std::vector<clfwverify_user_code> codes;
  ASSERT_EQ(clfwverify_read_codes(&codes), 0);
  ASSERT_EQ(codes.size(), 6u);
  // Compares whole records, including the bytes behind each text's terminator, so both readers
  // must leave the same values in the unused parts.
  EXPECT_EQ(std::memcmp(codes.data(), tree, sizeof(clfwverify_user_code) * 6), 0);
  EXPECT_STREQ(codes[2].username, "bob & <carol> \"q\" 'a'");
  // Latin-1 characters must come back as single bytes, not as UTF-8 pairs.
  EXPECT_STREQ(codes[3].group, "gr\xfcn\xff");
  EXPECT_STREQ(codes[3].username, "jos\xe9 \xe7\xe3o\n tab here");
  EXPECT_EQ(codes[2].first_logon, -5);
  // This is 2^32 - 3, beyond the signed 32-bit range, so the code must be read as unsigned.
  EXPECT_EQ(codes[2].code, 4294967293u);
  // The name without terminator ends up as 63 letters and a NUL.
  EXPECT_EQ(std::string(codes[4].username), std::string(63, 'u'));

  ASSERT_EQ(clfwverify_save_codes(codes.data(), static_cast<int>(codes.size())), 0);
  EXPECT_EQ(run_tool({"gzip", "-t", path}), 0);
  char* new_text = nullptr;
  int new_len = 0;
  ASSERT_EQ(load_gz_file(path.c_str(), &new_text, &new_len), 0);
  const std::string new_doc(new_text, static_cast<size_t>(new_len));
  std::free(new_text);
  // Compares the unpacked documents, as the compressed bytes may differ for the same text.
  EXPECT_EQ(new_doc, old_doc);
}

}  // namespace
