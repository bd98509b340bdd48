// The change-log file: open, walk, version search, delta and the records'
// authentication (checked against openssl's MD5).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

class ChangeLogTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root / "/vekmar/config/firewall"); }
  std::string log_path() const { return root / CONFL_LOG_PATH; }

  // Versions 1..n, version v changing area v (CONFL_ENTITY .. ).
  void write_versions(vku32 n) {
    ConfLogCtx w;
    ASSERT_EQ(confl_open(&w, CONFL_OPEN_WRITE), 0);
    // Version v marks area v alone, so the areas in a delta tell which versions went into it. The
    // authentication is not filled in here; the stored records verify later because confl_add_reg
    // sets it.
    for (vku32 v = 1; v <= n; ++v) {
      ConfLReg r{};
      r.timestamp = 1700000000 + v;
      r.version = v;
      confl_set_add(&r.confs, static_cast<ConfLTag>(v));
      std::snprintf(r.userName, sizeof r.userName, "admin%u", v);
      ASSERT_EQ(confl_add_reg(&w, &r), 0);
    }
    confl_close(&w);
  }

  TestRoot root;
};

TEST_F(ChangeLogTest, ReadingAMissingLogCreatesItEmpty) {
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  // Only reading was asked for, but the open had to create the file, so the context carries the
  // write flag as well.
  EXPECT_EQ(ctx.flags, CONFL_OPEN_READ | CONFL_OPEN_WRITE);
  EXPECT_EQ(ctx.nRegs, 0u);
  ConfLReg r;
  EXPECT_EQ(confl_get_next(&ctx, &r), -2);
  confl_close(&ctx);
  EXPECT_EQ(ctx.fd, -1);
  struct stat st;
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ChangeLogTest, OpenRefusesBadFlagsAndDamagedSizes) {
  ConfLogCtx ctx;
  EXPECT_EQ(confl_open(&ctx, 0), -1);
  write_versions(2);
  // A record takes 88 bytes, so 177 bytes are no whole number of records.
  std::filesystem::resize_file(log_path(), 88 * 2 + 1);
  EXPECT_EQ(confl_open(&ctx, CONFL_OPEN_READ), -3);
  EXPECT_EQ(ctx.fd, -1);
  EXPECT_EQ(std::filesystem::file_size(log_path()), 88u * 2 + 1);  // nothing repaired
  ConfLReg r;
  // The failed open leaves the context closed, so the walk gives -1, not the -2 of a log read to
  // its end.
  EXPECT_EQ(confl_get_next(&ctx, &r), -1);
  EXPECT_EQ(confl_add_reg(&ctx, &r), -2);
}

TEST_F(ChangeLogTest, WalkIsNewestFirst) {
  write_versions(3);
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  EXPECT_EQ(ctx.nRegs, 3u);
  // The walk starts at the record count and goes down from there, so an offset of 3 leads to
  // version 3 first.
  EXPECT_EQ(ctx.offset, 3u);
  for (vku32 want : {3u, 2u, 1u}) {
    ConfLReg r;
    ASSERT_EQ(confl_get_next(&ctx, &r), 0);
    EXPECT_EQ(r.version, want);
    EXPECT_EQ(confl_verify_reg(&r), 0);
  }
  ConfLReg r;
  EXPECT_EQ(confl_get_next(&ctx, &r), -2);
  EXPECT_EQ(confl_add_reg(&ctx, &r), -2);  // a reader cannot append
  confl_close(&ctx);
}

TEST_F(ChangeLogTest, DeltaUnitesTheVersionsAfterFromUpToTo) {
  write_versions(5);
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLSet delta;
  // The range leaves out its start and includes its end: 2 to 4 gives versions 3 and 4.
  ASSERT_EQ(confl_get_delta(&ctx, 2, 4, &delta), 0);
  ConfLSet want{};
  confl_set_add(&want, static_cast<ConfLTag>(3));
  confl_set_add(&want, static_cast<ConfLTag>(4));
  EXPECT_EQ(std::memcmp(&delta, &want, sizeof want), 0);

  // From before the first version: every record up to `to`.
  ASSERT_EQ(confl_get_delta(&ctx, 0, 2, &delta), 0);
  EXPECT_TRUE(confl_set_has(delta, static_cast<ConfLTag>(1)));
  EXPECT_TRUE(confl_set_has(delta, static_cast<ConfLTag>(2)));
  // Area 3 was set by the call before, so its absence shows that each call clears the result
  // first.
  EXPECT_FALSE(confl_set_has(delta, static_cast<ConfLTag>(3)));

  EXPECT_EQ(confl_get_delta(&ctx, 4, 4, &delta), -1);
  EXPECT_EQ(confl_get_delta(&ctx, 5, 4, &delta), -1);  // backwards is no "everything"
  // Too far apart: everything counts as changed, without reading the log.
  confl_close(&ctx);
  // A distance of 29 is enough for the short cut, so a closed context works. The step from 5 to 9
  // below is small enough to need the log, and fails on the version it lacks.
  ASSERT_EQ(confl_get_delta(&ctx, 1, 30, &delta), 0);
  for (vku32 w : delta.d) EXPECT_EQ(w, 0xFFFFFFFFu);
  // A version the log does not hold yet.
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  EXPECT_EQ(confl_get_delta(&ctx, 5, 9, &delta), -1001);
  confl_close(&ctx);
}

TEST_F(ChangeLogTest, VersionSearchReopensToSeeNewerRecords) {
  write_versions(2);
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLReg r;
  ASSERT_EQ(confl_get_ver(&ctx, 1, &r), 0);
  EXPECT_EQ(r.version, 1u);
  confl_close(&ctx);
  // Another writer appends version 3 after the reader's open.
  {
    ConfLogCtx w;
    ASSERT_EQ(confl_open(&w, CONFL_OPEN_WRITE), 0);
    ConfLReg n{};
    n.version = 3;
    ASSERT_EQ(confl_add_reg(&w, &n), 0);
    confl_close(&w);
  }
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ASSERT_EQ(confl_get_ver(&ctx, 1, &r), 0);  // the walk now sits before version 1
  ASSERT_EQ(confl_get_ver(&ctx, 3, &r), 0);  // found only through a new open
  EXPECT_EQ(r.version, 3u);
  // A version that no writer stored gives -1 instead of reopening the log without end.
  EXPECT_EQ(confl_get_ver(&ctx, 7, &r), -1);
  confl_close(&ctx);
}

TEST_F(ChangeLogTest, AnyChangedByteFailsVerification) {
  write_versions(1);
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLReg stored;
  ASSERT_EQ(confl_get_next(&ctx, &stored), 0);
  confl_close(&ctx);
  ASSERT_EQ(confl_verify_reg(&stored), 0);
  for (size_t i = 0; i < sizeof stored; ++i) {
    ConfLReg bad = stored;
    // The loop covers the whole record, including the authentication bytes. XOR with 1 flips the
    // lowest bit, so the byte is sure to differ from the stored one.
    reinterpret_cast<vku8*>(&bad)[i] ^= 0x01;
    EXPECT_NE(confl_verify_reg(&bad), 0) << "byte " << i;
  }
  // A record made under another key is not taken for one of ours.
  vku8 other[CONFL_KEY_LEN];
  std::memset(other, 0x42, sizeof other);
  vku8 saved[CONFL_KEY_LEN];
  // The key is shared by the whole process, so it is saved first and put back at the end; left
  // changed, it would affect tests run later. The final check shows that the key alone made the
  // difference.
  confl_get_auth_key(saved);
  confl_set_auth_key(other);
  EXPECT_NE(confl_verify_reg(&stored), 0);
  confl_set_auth_key(saved);
  EXPECT_EQ(confl_verify_reg(&stored), 0);
}

std::string hex_of(const vku8* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// The MD5 of `bytes`, as the openssl program computes it.
std::string openssl_md5(const std::string& bytes) {
  std::string out;
  EXPECT_EQ(run_tool({"openssl", "dgst", "-md5", "-r"}, &out, &bytes), 0);
  // With -r the digest comes first on the line, so the first 32 characters are its hex digits and
  // the input name is cut off.
  return out.substr(0, 32);
}

std::string unhex(const std::string& h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

TEST_F(ChangeLogTest, AuthIsTheKeyedMd5ConstructionAsOpensslComputesIt) {
  write_versions(2);
  std::string file = root.read(CONFL_LOG_PATH);
  ASSERT_EQ(file.size(), 176u);
  vku8 key[CONFL_KEY_LEN];
  confl_get_auth_key(key);
  std::string k(reinterpret_cast<char*>(key), sizeof key);
  for (size_t at = 0; at < file.size(); at += 88) {
    std::string rec = file.substr(at, 88);
    // The authentication is the last 12 of the 88 bytes and counts as zero while it is computed.
    // The first digest covers that zeroed record followed by the key.
    std::string zeroed = rec.substr(0, 76) + std::string(12, '\0');
    std::string h1 = unhex(openssl_md5(zeroed + k));
    // The second digest covers 16 key bytes from offset 8, bytes 2 to 13 of the first digest, and
    // the same key bytes again: 16 + 12 + 16 = 44 bytes. The record stores its first 12 bytes,
    // which are 24 hex digits.
    std::string h2 = openssl_md5(k.substr(8, 16) + h1.substr(2, 12) + k.substr(8, 16));
    EXPECT_EQ(hex_of(reinterpret_cast<const vku8*>(rec.data()) + 76, 12), h2.substr(0, 24));
  }
}

}  // namespace
