// The encrypted file stream and container: round trips, passwords, append,
// damaged and truncated files, the salt setting, and the header and stream
// checked against the openssl program and an independent decryptor.
#include "runtime/crypto/fwbff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "crypto_test_util.h"
#include "support/damage.h"
#include "support/testroot.h"

using namespace cryptotest;

namespace {

// Has to match the salt the library uses when nothing lies at FWBFF_SALT_PATH, because the openssl
// test derives its key from this copy.
constexpr char kDefaultSalt[] = "Qm#4r!Tz8&Lp^2wX@kv";

// googletest builds a new fixture object, and with it a new TestRoot, for each test. SetUp makes
// /data first because path() only forms names and creates nothing.
class FwbffTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root / "/data"); }

  std::string path(const std::string& name) const { return root / ("/data/" + name); }

  // Writes raw payload bytes through the stream (a container or anything else).
  void write_stream(const std::string& p, const std::string& payload, const char* pwd = "secret") {
    fwbff_file f;
    // A failed ASSERT returns from this helper only, so the calling test still runs on with
    // whatever file is there.
    ASSERT_EQ(fwbff_open(p.c_str(), pwd, fwbff_mode::WRITE, &f), 0);
    ASSERT_EQ(fwbff_write(payload.data(), static_cast<int>(payload.size()), &f), static_cast<int>(payload.size()));
    // The result of the synchronous close counts too: buffered bytes may fail to reach the file
    // only at this point.
    ASSERT_EQ(fwbff_close_sync(&f), 0);
  }

  std::string read_stream(const std::string& p, const char* pwd = "secret") {
    fwbff_file f;
    EXPECT_EQ(fwbff_open(p.c_str(), pwd, fwbff_mode::READ, &f), 0);
    vki64 size = fwbff_get_size(&f);
    // A negative size is clamped to 0, since converting it to size_t would ask for an enormous
    // string.
    std::string out(static_cast<size_t>(size < 0 ? 0 : size), '\0');
    EXPECT_EQ(fwbff_read_avail(out.data(), static_cast<int>(out.size()), &f), size);
    fwbff_close(&f);
    return out;
  }

  // load_encrypted_file with outputs that must stay as they were on failure.
  int load(const std::string& p, std::string* data, const char* pwd = "secret") {
    // The fixture's own address and -77 are marker values that no successful load would give, so a
    // changed output after a failure shows up below.
    char* buf = reinterpret_cast<char*>(this);
    int len = -77;
    int rc = load_encrypted_file(p.c_str(), &buf, &len, pwd);
    if (rc == 0) {
      data->assign(buf, static_cast<size_t>(len));
      // The terminator sits one past the reported length, so the loader has to allocate len + 1
      // bytes; an empty container still yields a buffer.
      EXPECT_EQ(buf[len], '\0');
      // The buffer belongs to the caller after a successful load and is released with free, not
      // delete.
      std::free(buf);
    } else {
      EXPECT_EQ(buf, reinterpret_cast<char*>(this));
      EXPECT_EQ(len, -77);
    }
    return rc;
  }

  TestRoot root;
};

// compressBound gives the worst-case size for the buffer; compress2 then overwrites n with the
// real size, and resize cuts off the unused tail.
std::string zlib9(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(n);
  return out;
}

// Low byte first: 4 becomes 04 00 00 00. The cast to unsigned comes before the shift so that -1
// gives four ff bytes without shifting a negative number.
std::string le32(vki32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(static_cast<vku32>(v) >> (8 * i));
  return s;
}

std::string random_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  return as_string(random_bytes(rng, n));
}

TEST_F(FwbffTest, ContainerRoundTripsAndSetsMode) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string data = random_text(size, static_cast<unsigned>(size));
    std::string target = path("c.enc"), temp = path("c.tmp");
    ASSERT_EQ(save_encrypted_file(target.c_str(), temp.c_str(), 0640, data.data(), static_cast<int>(size), "pw"), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(temp));
    std::string back;
    ASSERT_EQ(load(target, &back, "pw"), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of random bytes.
    EXPECT_TRUE(back == data);
  }
}

TEST_F(FwbffTest, StreamSizeAndReadPastEnd) {
  std::string p = path("s.enc");
  write_stream(p, "hello world");
  // The 50 bytes are one version byte, eight register bytes and the 16-byte wrapped key, then
  // those 25 bytes again in encrypted form. The payload adds its own length, so 11 bytes make a
  // file of 61.
  EXPECT_EQ(std::filesystem::file_size(p), 50u + 11);
  fwbff_file f;
  ASSERT_EQ(fwbff_open(p.c_str(), "secret", fwbff_mode::READ, &f), 0);
  EXPECT_EQ(fwbff_get_size(&f), 11);
  char buf[10];
  ASSERT_EQ(fwbff_read(buf, 8, &f), 8);
  EXPECT_EQ(std::string(buf, 8), "hello wo");
  std::memset(buf, 'x', sizeof buf);
  // fwbff_read answers the requested count even at the end of the data, so its result cannot
  // reveal a short read. The 'x' filling shows that just three bytes were stored; fwbff_read_avail
  // below reports the real count.
  EXPECT_EQ(fwbff_read(buf, 10, &f), 10);  // three bytes were left
  EXPECT_EQ(std::string(buf, 10), "rldxxxxxxx");
  EXPECT_EQ(fwbff_read_avail(buf, 10, &f), 0);
  EXPECT_EQ(fwbff_write("x", 1, &f), -1);  // not a writer
  fwbff_close(&f);
  EXPECT_EQ(f.file_p, nullptr);
}

TEST_F(FwbffTest, WrongPasswordGivesMinusTwo) {
  std::string p = path("w.enc");
  ASSERT_EQ(save_encrypted_file(p.c_str(), path("w.tmp").c_str(), 0600, "data", 4, "secret"), 0);
  std::string back;
  EXPECT_EQ(load(p, &back, "Secret"), FWBFF_LOAD_PASSWORD);
  EXPECT_EQ(load(p, &back, ""), FWBFF_LOAD_PASSWORD);
  fwbff_file f;
  // Append has to check the password before anything is added, and a failed open leaves file_p
  // null, so there is nothing to close.
  EXPECT_EQ(fwbff_open(p.c_str(), "secreT", fwbff_mode::APPEND, &f), -2);
  EXPECT_EQ(f.file_p, nullptr);
  EXPECT_EQ(load(p, &back, "secret"), 0);
  EXPECT_EQ(back, "data");
}

TEST_F(FwbffTest, NotAnEncryptedFile) {
  std::string valid_path = path("v.enc");
  write_stream(valid_path, "payload");
  std::string valid = root.read("/data/v.enc");
  std::string wrong_version = valid;
  wrong_version[0] = '\x80';
  // An empty file, one byte less than the 25 bytes before the password check, and a version byte
  // other than 0x81 all count as failures to open, not as a wrong password.
  for (const std::string& content : {std::string(), valid.substr(0, 24), wrong_version}) {
    root.write("/data/bad.enc", content);
    std::string back;
    EXPECT_EQ(load(path("bad.enc"), &back), FWBFF_LOAD_OPEN) << content.size();
  }
  fwbff_file f;
  EXPECT_EQ(fwbff_open(path("missing").c_str(), "secret", fwbff_mode::READ, &f), -1);
  // ERROR_ is the state a stream enters after a failed write, not a mode a caller may ask for.
  EXPECT_EQ(fwbff_open(valid_path.c_str(), "secret", fwbff_mode::ERROR_, &f), -1);
  EXPECT_EQ(fwbff_open(valid_path.c_str(), nullptr, fwbff_mode::READ, &f), -1);
}

TEST_F(FwbffTest, AppendGivesConcatenation) {
  std::string p = path("a.enc");
  // An empty payload still produces the 50-byte header, so the first append begins at payload
  // offset 0.
  write_stream(p, "");
  for (const std::string& part : {std::string("first part|"), std::string("second"), std::string(3000, 'z')}) {
    fwbff_file f;
    // A key byte depends on the shifted register and on the ciphertext byte before it. Each append
    // therefore has to pick up both where the previous writer stopped, or the joined parts would
    // not decrypt as one stream.
    ASSERT_EQ(fwbff_open(p.c_str(), "secret", fwbff_mode::APPEND, &f), 0);
    ASSERT_EQ(fwbff_write(part.data(), static_cast<int>(part.size()), &f), static_cast<int>(part.size()));
    ASSERT_EQ(fwbff_close_sync(&f), 0);
  }
  EXPECT_EQ(read_stream(p), "first part|second" + std::string(3000, 'z'));
}

TEST_F(FwbffTest, EveryTruncationAndEveryFlippedByteFails) {
  std::string p = path("t.enc");
  std::string data = "user=alice\nprofile=staff\n" + std::string(200, 'q');
  ASSERT_EQ(
      save_encrypted_file(p.c_str(), path("t.tmp").c_str(), 0600, data.data(), static_cast<int>(data.size()), "secret"),
      0);
  const std::string valid = root.read("/data/t.enc");
  std::string back;
  // The bound excludes the full size, so these are all the proper prefixes, from the empty file to
  // one missing just its last byte.
  for (size_t n = 0; n < valid.size(); ++n) {
    root.write("/data/t.enc", valid.substr(0, n));
    EXPECT_NE(load(p, &back), 0) << "truncated to " << n;
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    std::string damaged = valid;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    root.write("/data/t.enc", damaged);
    EXPECT_NE(load(p, &back), 0) << "byte " << i << " flipped";
  }
  // Writing the valid bytes back and loading them shows that the damage caused the failures, not
  // the path or the password.
  root.write("/data/t.enc", valid);
  ASSERT_EQ(load(p, &back), 0);
  EXPECT_EQ(back, data);
}

// The same over a container of a few megabytes: every cut and every sampled
// flipped bit fails, wherever it lies (header, password check, length,
// compressed data, its checksum at the end).
TEST_F(FwbffTest, DamageToALargeContainerNeverLoads) {
  const std::string data = damage::table_rows(2 << 20, 9);
  const std::string p = path("big.enc");
  ASSERT_EQ(
      save_encrypted_file(p.c_str(), path("big.tmp").c_str(), 0600, data.data(), static_cast<int>(data.size()), "pw"),
      0);
  const std::string valid = root.read("/data/big.enc");
  // Guards the test itself: were the rows to compress to very little, the sampled positions would
  // no longer reach deep into a large file.
  ASSERT_GT(valid.size(), 100000u);
  std::string back;
  for (size_t n : damage::positions(valid.size(), 60, 16, 40)) {
    root.write("/data/big.enc", valid.substr(0, n));
    EXPECT_NE(load(p, &back, "pw"), 0) << "cut to " << n << " of " << valid.size();
  }
  for (size_t i : damage::positions(valid.size(), 60, 16, 60)) {
    root.write("/data/big.enc", damage::flip_bit(valid, i));
    EXPECT_NE(load(p, &back, "pw"), 0) << "bit flipped in byte " << i << " of " << valid.size();
  }
}

TEST_F(FwbffTest, DeclaredLengthMustMatchTheStream) {
  const std::string z = zlib9("four");
  // Each payload is a four-byte little-endian length followed by a zlib stream. Of the wrong
  // lengths, 1 << 24 passes the cap, but deflate expands by roughly 1032 to 1 at most, so the
  // dozen bytes of z cannot yield 16 MiB and the container counts as corrupt. The three-byte
  // payload needs its explicit size because the literal contains zero bytes.
  struct Case {
    const char* what;
    std::string payload;
    int rc;
  } cases[] = {
      {"exact", le32(4) + z, 0},
      {"declared longer", le32(5) + z, FWBFF_LOAD_CORRUPT},
      {"declared shorter", le32(3) + z, FWBFF_LOAD_CORRUPT},
      {"trailing byte", le32(4) + z + "!", FWBFF_LOAD_CORRUPT},
      {"negative", le32(-1) + z, FWBFF_LOAD_NO_MEMORY},
      {"above the cap", le32(FWBFF_MAX_CONTAINER_LEN + 1) + z, FWBFF_LOAD_NO_MEMORY},
      {"beyond any ratio", le32(1 << 24) + z, FWBFF_LOAD_CORRUPT},
      {"no stream", le32(0), FWBFF_LOAD_CORRUPT},
      {"not zlib", le32(4) + "garbage!", FWBFF_LOAD_CORRUPT},
      {"short length", std::string("\x04\x00\x00", 3), FWBFF_LOAD_LENGTH},
  };
  for (const Case& c : cases) {
    // Going through the stream gives each payload a valid header and password check, so the result
    // code judges the container alone.
    write_stream(path("d.enc"), c.payload);
    std::string back;
    EXPECT_EQ(load(path("d.enc"), &back), c.rc) << c.what;
    // On failure load() leaves back untouched, so there is text to compare only after a success.
    if (c.rc == 0) {
      EXPECT_EQ(back, "four");
    }
  }
}

TEST_F(FwbffTest, EachFileHasItsOwnKeyAndRegister) {
  // Password and payload are the same both times, so any difference has to come from the values
  // drawn for each file.
  write_stream(path("1.enc"), "same data");
  write_stream(path("2.enc"), "same data");
  std::string a = root.read("/data/1.enc"), b = root.read("/data/2.enc");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0], '\x81');
  // Bytes 1 to 8 hold the register, 9 to 24 the wrapped file key, and the payload's ciphertext
  // starts at 50.
  EXPECT_NE(a.substr(1, 8), b.substr(1, 8));
  EXPECT_NE(a.substr(9, 16), b.substr(9, 16));
  EXPECT_NE(a.substr(50), b.substr(50));
}

TEST_F(FwbffTest, WriteAfterAFailedWriteIsRefused) {
  std::string p = path("f.enc");
  fwbff_file f;
  ASSERT_EQ(fwbff_open(p.c_str(), "secret", fwbff_mode::WRITE, &f), 0);
  int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the file's descriptor now refuses writes
  ASSERT_GE(ro, 0);
  // dup2 swaps the descriptor underneath the open FILE, so the stream still looks healthy while
  // its writes fail with EBADF.
  ASSERT_GE(dup2(ro, fileno(f.file_p)), 0);
  close(ro);
  // 64 KiB is well above the usual stdio buffer, so the error appears during the write instead of
  // waiting for the flush at close.
  std::string big(1 << 16, 'b');
  EXPECT_EQ(fwbff_write(big.data(), static_cast<int>(big.size()), &f), -1);
  EXPECT_EQ(f.mode, fwbff_mode::ERROR_);
  EXPECT_EQ(fwbff_write("x", 1, &f), -1);
  // The close has to report the earlier failure as well; a caller that checks only this result
  // still learns that the file is incomplete.
  EXPECT_EQ(fwbff_close_sync(&f), -1);
}

TEST_F(FwbffTest, SaveFailuresLeaveTargetAndNoTemporary) {
  // The directory nodir does not exist, so the save stops before it has written anything.
  EXPECT_EQ(save_encrypted_file(path("x.enc").c_str(), path("nodir/x.tmp").c_str(), 0600, "d", 1, "pw"),
            FWBFF_SAVE_NO_TEMP);
  // A directory in the target's place cannot be replaced by the rename.
  std::filesystem::create_directories(path("dir.enc"));
  // Here the temporary file is written in full and only the rename fails, so the save has to
  // remove it again, as the check on dir.tmp shows.
  EXPECT_EQ(save_encrypted_file(path("dir.enc").c_str(), path("dir.tmp").c_str(), 0600, "d", 1, "pw"),
            FWBFF_SAVE_COMMIT);
  EXPECT_TRUE(std::filesystem::is_directory(path("dir.enc")));
  EXPECT_FALSE(std::filesystem::exists(path("dir.tmp")));
  // Null data with a length of 1 is refused with the same code as a temporary file that cannot be
  // made.
  EXPECT_EQ(save_encrypted_file(path("x.enc").c_str(), path("x.tmp").c_str(), 0600, nullptr, 1, "pw"),
            FWBFF_SAVE_NO_TEMP);
}

// The temporary file is never reached through a link planted at its path,
// and a temporary path naming the target never puts the target at risk.
TEST_F(FwbffTest, SaveMakesItsTemporaryFileAfresh) {
  const std::string target = path("filter.enc"), temp = path("filter.tmp"), victim = path("victim");
  root.write("/data/victim", "not to be overwritten", 0644);
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_EQ(save_encrypted_file(target.c_str(), temp.c_str(), 0600, "data", 4, "pw"), 0);
  EXPECT_EQ(root.read("/data/victim"), "not to be overwritten");
  // symlink_status examines the link itself. A plain exists(temp) would follow a leftover link to
  // the victim and could not tell the two apart.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  std::string back;
  ASSERT_EQ(load(target, &back, "pw"), 0);
  EXPECT_EQ(back, "data");

  // Through the target's own name: saved through a temporary file beside it.
  ASSERT_EQ(save_encrypted_file(target.c_str(), target.c_str(), 0640, "again", 5, "pw"), 0);
  ASSERT_EQ(load(target, &back, "pw"), 0);
  EXPECT_EQ(back, "again");

  // A save whose writes fail (the file-size limit of a child process) leaves
  // the target whole and nothing beside it.
  const std::string big = random_text(200000, 3);
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test's own later writes stay unaffected.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ would kill the child by default; once it is ignored, a write beyond the limit fails
    // with EFBIG and the save can clean up and return its code.
    signal(SIGXFSZ, SIG_IGN);
    // The 200000 random bytes hardly compress, so the container is certain to exceed 4096 bytes.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    int rc = save_encrypted_file(target.c_str(), target.c_str(), 0640, big.data(), static_cast<int>(big.size()), "pw");
    // Turns a negative save code into a valid exit status: -3 leaves as 103, while success leaves
    // as 0. _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(rc == 0 ? 0 : 100 - rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_GT(WEXITSTATUS(status), 100);  // failed, with a save code
  ASSERT_EQ(load(target, &back, "pw"), 0);
  EXPECT_EQ(back, "again");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root / "/data")) left.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  // Listing the whole directory catches a leftover temporary file under whatever name it was
  // given.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filter.enc", "victim"}));
}

TEST_F(FwbffTest, SaltSettingDecidesWhatReads) {
  std::string p = path("salt.enc");
  write_stream(p, "under the default salt");
  // The salt is 19 characters long, and the newline after it is not counted as part of it.
  root.write(FWBFF_SALT_PATH, "0123456789abcdefghi\n", 0600);
  fwbff_file f;
  // A different salt derives a different key, which looks the same as a wrong password: -2, not
  // -1.
  EXPECT_EQ(fwbff_open(p.c_str(), "secret", fwbff_mode::READ, &f), -2);
  write_stream(path("salt2.enc"), "under the new salt");
  EXPECT_EQ(read_stream(path("salt2.enc")), "under the new salt");
  // The first entry has the right length but is readable by others; the next two hold 18 and 20
  // characters.
  struct Bad {
    const char* content;
    int mode;
  } bad[] = {{"0123456789abcdefghi", 0644}, {"0123456789abcdefgh", 0600}, {"0123456789abcdefghij", 0600}};
  for (const Bad& b : bad) {
    root.write(FWBFF_SALT_PATH, b.content, b.mode);
    // The file was written under the default salt, so quietly falling back to that salt would open
    // it with 0. The -1 shows that a bad setting stops the open, for reading and for writing
    // alike.
    EXPECT_EQ(fwbff_open(p.c_str(), "secret", fwbff_mode::READ, &f), -1) << b.content << " " << b.mode;
    EXPECT_EQ(fwbff_open(path("new.enc").c_str(), "secret", fwbff_mode::WRITE, &f), -1);
  }
  // With the setting gone the default applies again within the same process, so the salt is looked
  // up at each open and not kept from the first one.
  std::filesystem::remove(root / FWBFF_SALT_PATH);
  EXPECT_EQ(read_stream(p), "under the default salt");
}

// Decrypts a whole file from its file key, written from the format's
// definition alone: key byte from the encrypted register, register shifted,
// ciphertext byte into the low byte of P[0].
std::string reference_decrypt(const std::string& file, const Bytes& file_key) {
  BLOWFISH_KEY k;
  blowfish_set_key(&k, file_key.data(), static_cast<int>(file_key.size()));
  vku8 reg[8];
  std::memcpy(reg, file.data() + 1, 8);
  std::string out;
  for (size_t i = FWBFF_HEADER_LEN; i < file.size(); ++i) {
    vku8 block[8];
    // The encryption works on a copy because the register itself has to stay unencrypted for the
    // next step.
    std::memcpy(block, reg, 8);
    blowfish_encrypt(&k, block);
    vku8 c = static_cast<vku8>(file[i]);
    out += static_cast<char>(c ^ block[0]);
    // Seven bytes move and the last stays in place: 1 2 3 4 5 6 7 8 becomes 2 3 4 5 6 7 8 8. The
    // ciphertext does not enter the register.
    std::memmove(reg, reg + 1, 7);
    // Feeds the ciphertext byte into the key for the next position: P[0] = 0x11223344 with c =
    // 0xa5 becomes 0x112233a5. It has to follow the encryption above, which still needs the
    // previous byte.
    k.P[0] = (k.P[0] & ~vku32{0xFF}) | c;
  }
  return out;
}

TEST_F(FwbffTest, HeaderUnwrapsWithOpensslAndStreamDecryptsIndependently) {
  struct Case {
    std::string password, salt;
    bool salt_file;
  } cases[] = {{"abcde", kDefaultSalt, false},
               {"correct horse battery", kDefaultSalt, false},
               {"x", "ZZZZZZZZZZZZZZZZZZZ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Nothing in the loop removes the salt file, so the case that writes it has to come after
    // those that rely on the default.
    if (c.salt_file) root.write(FWBFF_SALT_PATH, c.salt, 0600);
    std::string payload = "payload for " + c.password;
    write_stream(path("o.enc"), payload, c.password.c_str());
    std::string file = root.read("/data/o.enc");
    ASSERT_EQ(file.size(), 50 + payload.size());

    // The salt goes into the middle of the password, with the half rounded down: "abcde" is hashed
    // as "ab", salt, "cde", and "x" as the salt followed by "x".
    size_t half = c.password.size() / 2;
    std::string md5_in = c.password.substr(0, half) + c.salt + c.password.substr(half), k;
    ASSERT_EQ(run_tool({"openssl", "dgst", "-md5", "-binary"}, &k, &md5_in), 0);
    ASSERT_EQ(k.size(), 16u);
    std::string wrapped = file.substr(9, 16), file_key;
    // OpenSSL 3 keeps Blowfish in its legacy provider, and naming one provider stops the default
    // from loading by itself, so both are listed. The wrapped key is exactly two blocks without
    // padding; without -nopad openssl would try to strip some and fail.
    ASSERT_EQ(run_tool({"openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-nopad",
                        "-K", hex(as_bytes(k)), "-iv", "0000000000000000"},
                       &file_key, &wrapped),
              0);
    ASSERT_EQ(file_key.size(), 16u);

    std::string plain = reference_decrypt(file, as_bytes(file_key));
    // Bytes 25 to 49 decrypt to a copy of bytes 0 to 24, which is how a reader can recognise the
    // right password before it reaches the payload.
    EXPECT_EQ(plain.substr(0, 25), file.substr(0, 25));  // the password check
    EXPECT_EQ(plain.substr(25), payload);
  }
}

}  // namespace
