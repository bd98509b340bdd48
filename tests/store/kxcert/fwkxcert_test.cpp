// The local key-exchange certificate: cert_bn.fw as fwkxd reads it, checked
// with openssl and python's own arithmetic; the reader's limits; the change
// report and the signal; the loopback datagram caught on a packet socket.
#include "store/kxcert/fwkxcert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "runtime/crypto/md5.h"
#include "store/confl/clfwadminlog.h"
#include "store/kxcert/kxsupport.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"

namespace {

using kxfix::make_cert;

// Exercises the writer and reader of cert_bn.fw and the datagram built from its record, inside a
// sandbox root. The tests have fw_grava_cert sign and store the certificate that make_cert
// produced, then look at the result through fw_recebe_cert_local, openssl and a Python script, the
// ledger, or packets taken off the loopback. cert and d belong together, since d is the private
// exponent for the key inside cert. capture_send does the packet part in a forked child with its
// own network and hands its counts back through a pipe.
class KxCert : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
    ASSERT_TRUE(make_cert(&cert, d));
  }
  std::string bn_file() const { return root.read("/vekmar/config/firewall/cert_bn.fw"); }

  TestRoot root;
  cert_certificacao cert;
  // Little-endian, like the numbers inside the record, while the numbers that follow the record in
  // the file are big-endian.
  vku8 d[FW_KX_BN_LEN];
};

// BN_bn2hex allocates the text, so it is copied and then released with OPENSSL_free. Its capitals
// match the script's %X, which lets the two be compared as strings.
std::string hex(const BIGNUM* n) {
  char* h = BN_bn2hex(n);
  std::string s = h;
  OPENSSL_free(h);
  return s;
}

// python3 reads the file on its own and checks the group, the public value
// and the signature with its big integers.
constexpr const char* kPythonCheck = R"(
import hashlib, struct, sys
b = open(sys.argv[1], 'rb').read()
rec = b[4:872]
nums, off = [], 872
for _ in range(6):
    (l,) = struct.unpack_from('<I', b, off)
    nums.append(int.from_bytes(b[off + 4:off + 4 + l], 'big'))
    off += 4 + l
assert off == len(b), 'bytes after the numbers'
e, d, n, y, x, p = nums
le = lambda s: int.from_bytes(s, 'little')
assert le(rec[216:344]) == e and le(rec[344:472]) == n
assert pow(2, x, p) == y == le(rec[610:738]), 'public value'
digest = hashlib.md5(rec[:738] + bytes(128) + rec[866:]).digest()
assert pow(le(rec[738:866]), e, n) == le(digest), 'signature'
assert rec[600:610] == bytes.fromhex('00000007' '0000000f' '0003')
print('%X' % p)
)";

TEST_F(KxCert, FileHoldsSignedRecordAndKeysThatOpensslAndPythonAccept) {
  ASSERT_EQ(fw_grava_cert(&cert, d, 0), 0);
  struct stat st;
  ASSERT_EQ(stat((root / "/vekmar/config/firewall/cert_bn.fw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string script = root / "/check.py";
  root.write("/check.py", kPythonCheck);
  std::string p_hex;
  ASSERT_EQ(run_tool({"python3", script, root / "/vekmar/config/firewall/cert_bn.fw"}, &p_hex), 0);
  // Strips the newline that print adds, since openssl is given bare digits. If the output held
  // nothing but newlines, npos + 1 would wrap to 0 and leave an empty string.
  p_hex.erase(p_hex.find_last_not_of('\n') + 1);
  EXPECT_TRUE(p_hex.starts_with("F488FD584E49DBCD") && p_hex.ends_with("A25EC355E92F78C7")) << p_hex;
  std::string verdict;
  ASSERT_EQ(run_tool({"openssl", "prime", "-hex", p_hex}, &verdict), 0);
  EXPECT_NE(verdict.find("is prime"), std::string::npos) << verdict;

  cert_negociacao neg;
  vki32 when = 0;
  key_pairs keys;
  ASSERT_EQ(fw_recebe_cert_local(&neg, &when, &keys), 0);
  EXPECT_EQ(std::memcmp(&neg.cert, &cert, sizeof cert), 0);
  EXPECT_LE(std::abs(when - static_cast<vki32>(time(nullptr))), 5);
  BnPtr want_d(BN_lebin2bn(d, FW_KX_BN_LEN, nullptr));
  EXPECT_EQ(BN_cmp(keys.rsa_privada, want_d.get()), 0);
  EXPECT_EQ(hex(keys.p), p_hex);
  fw_key_pairs_free(&keys);
  EXPECT_EQ(keys.p, nullptr);
}

TEST_F(KxCert, EachInstallationDrawsANewPairAndSignature) {
  cert_negociacao a, b;
  vki32 t;
  ASSERT_EQ(fw_grava_cert(&cert, d, 0), 0);
  ASSERT_EQ(fw_recebe_cert_local(&a, &t, nullptr), 0);
  ASSERT_EQ(fw_grava_cert(&cert, d, 0), 0);
  ASSERT_EQ(fw_recebe_cert_local(&b, &t, nullptr), 0);
  // The certificate and key were the same both times; the public value differs because each write
  // draws a new pair, and the signature covers that value.
  EXPECT_NE(std::memcmp(a.dh_publica, b.dh_publica, sizeof a.dh_publica), 0);
  EXPECT_NE(std::memcmp(a.md5, b.md5, sizeof a.md5), 0);
}

TEST_F(KxCert, ReaderTellsAbsentFromDamaged) {
  ASSERT_EQ(fw_grava_cert(&cert, d, 0), 0);
  const std::string good = bn_file();
  // The length reads 129 in little-endian, one more than the 128 bytes a number takes in the
  // record. The explicit count of 4 keeps the zero bytes that a C string would lose.
  std::string long129 = good.substr(0, FW_CERT_BN_HEAD) + std::string("\x81\0\0\0", 4) + std::string(129, '\x01');
  std::string cut_number = good.substr(0, good.size() - 1);
  struct Case {
    const char* what;
    std::string bytes;
    // Results are 0 for read, 1 for damaged and 2 for absent or empty. Without keys the reader
    // does not judge what follows the first 872 bytes, so a bad number there still gives 0.
    int plain;      // read without keys
    int with_keys;  // and with them
  } cases[] = {
      {"empty", "", 2, 2},
      {"one byte", "x", 1, 1},
      {"871 bytes", good.substr(0, FW_CERT_BN_HEAD - 1), 1, 1},
      {"record only", good.substr(0, FW_CERT_BN_HEAD), 0, 1},
      {"number of 129 bytes", long129, 0, 1},
      {"last number cut", cut_number, 0, 1},
      {"whole", good, 0, 0},
  };
  for (const Case& c : cases) {
    root.write("/vekmar/config/firewall/cert_bn.fw", c.bytes, 0600);
    cert_negociacao neg;
    vki32 t;
    key_pairs keys;
    EXPECT_EQ(fw_recebe_cert_local(&neg, &t, nullptr), c.plain) << c.what;
    EXPECT_EQ(fw_recebe_cert_local(&neg, &t, &keys), c.with_keys) << c.what;
    // Freed after failed reads too, so the reader has to leave keys in a state that can be freed
    // whatever it returns.
    fw_key_pairs_free(&keys);
  }
  ASSERT_EQ(unlink((root / "/vekmar/config/firewall/cert_bn.fw").c_str()), 0);
  cert_negociacao neg;
  vki32 t;
  EXPECT_EQ(fw_recebe_cert_local(&neg, &t, nullptr), 2);
}

TEST_F(KxCert, BadKeyLeavesThePreviousFileAlone) {
  ASSERT_EQ(fw_grava_cert(&cert, d, 0), 0);
  const std::string before = bn_file();
  cert_certificacao bad = cert;
  std::memset(bad.modulo_rsa, 0, sizeof bad.modulo_rsa);
  // The refusal has to come before the existing file is touched, or a bad key would cost the
  // installation its working certificate.
  EXPECT_EQ(fw_grava_cert(&bad, d, 0), 1);
  EXPECT_EQ(bn_file(), before);
}

TEST_F(KxCert, ReportsTheChangeThenSignalsFwkxd) {
  DaemonRecorder kxd("fwkxd");
  // No fwledgerd: an administrator's change cannot be recorded, so fwkxd is
  // not told of a file it would read before the change is on record.
  EXPECT_EQ(fw_grava_cert(&cert, d, 5), 2);
  EXPECT_TRUE(kxd.take().empty());

  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  EXPECT_EQ(fw_grava_cert(&cert, d, lock), 0);
  EXPECT_EQ(kxd.take(), std::set<int>{SIGHUP});
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLReg r;
  bool seen = false;
  while (confl_get_next(&ctx, &r) == 0) seen = seen || confl_set_has(r.confs, CONFL_CERT_LOCAL);
  confl_close(&ctx);
  EXPECT_TRUE(seen);
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

// What a packet socket on the loopback of a fresh network namespace saw of
// one send: counts by packet type and the incoming bytes.
struct Seen {
  // On the loopback one send shows up twice, once outgoing and once received, so a single datagram
  // gives 1 in host and 1 in outgoing.
  int host = 0;
  int outgoing = 0;
  int other = 0;
  vku8 bytes[FW_KX_DATAGRAM_LEN] = {};
};

// True when a full Seen came back and the child exited with 0. The fork confines unshare to the
// child, so the test process keeps its own network. Failed steps have exit codes from 2 to 7, and
// _exit skips the exit handlers inherited from the parent.
bool capture_send(const cert_negociacao& neg, Seen* seen) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    Seen s;
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // A new namespace starts with lo down. The flags are read first so that adding IFF_UP keeps
    // the others.
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) _exit(3);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) _exit(4);
    // Every protocol: only such a socket is shown outgoing packets too.
    int ps = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (ps < 0 || bind(ps, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) _exit(5);
    if (fw_envia_cert(&neg) != 0) _exit(6);
    pollfd pf{ps, POLLIN, 0};
    while (poll(&pf, 1, 500) == 1) {
      vku8 buf[2048];
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      // A SOCK_DGRAM packet socket drops the link header, so buf[0] starts the IP header and
      // buf[9] is its protocol.
      ssize_t n = recvfrom(ps, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // The kernel answers the send with a port-unreachable message.
      if (n < 20 || buf[9] == IPPROTO_ICMP) continue;
      if (n != static_cast<ssize_t>(FW_KX_DATAGRAM_LEN)) {
        s.other++;
      } else if (from.sll_pkttype == PACKET_HOST) {
        s.host++;
        std::memcpy(s.bytes, buf, sizeof s.bytes);
      } else if (from.sll_pkttype == PACKET_OUTGOING) {
        s.outgoing++;
      } else {
        s.other++;
      }
    }
    _exit(write(pipefd[1], &s, sizeof s) == sizeof s ? 0 : 7);
  }
  // With the parent's write end closed, read returns 0 if the child ends early; otherwise it would
  // wait on the parent's own copy.
  close(pipefd[1]);
  bool ok = read(pipefd[0], seen, sizeof *seen) == sizeof *seen;
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(KxCert, LoopbackDatagramCarriesTheRecordAndItsDigest) {
  ASSERT_EQ(fw_grava_cert(&cert, d, 0), 0);
  cert_negociacao neg;
  vki32 t;
  ASSERT_EQ(fw_recebe_cert_local(&neg, &t, nullptr), 0);
  Seen seen;
  ASSERT_TRUE(capture_send(neg, &seen));
  EXPECT_EQ(seen.host, 1);
  EXPECT_EQ(seen.outgoing, 1);
  EXPECT_EQ(seen.other, 0);
  const vku8* p = seen.bytes;
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[9], IPPROTO_UDP);
  // 20 bytes of IP header, 8 of UDP and 884 of body.
  EXPECT_EQ((p[2] << 8) | p[3], 912);
  EXPECT_EQ(std::memcmp(p + 12, "\x7f\0\0\x01\x7f\0\0\x01", 8), 0);
  EXPECT_EQ((p[24] << 8) | p[25], 892);  // UDP length
  EXPECT_EQ(std::memcmp(p + 20, "\0\0\0\0", 4), 0);
  EXPECT_EQ(p[28], 1);
  EXPECT_EQ(p[29], 1);
  // The record follows 16 bytes of body header, 28 + 16 = 44, and its 868 bytes end at 912.
  EXPECT_EQ(std::memcmp(p + 44, &neg, sizeof neg), 0);

  vku8 body[884];
  std::memcpy(body, p + 28, sizeof body);
  // The digest is computed with its own place zeroed: body bytes 2 to 11 for the digest, 12 to 15
  // for the address.
  std::memset(body + 2, 0, 14);  // the digest and ip_dst
  vku8 digest[16];
  MD5_CTX md;
  MD5Init(&md);
  MD5Update(&md, body, sizeof body);
  MD5Final(digest, &md);
  // Ten of the sixteen MD5 bytes are sent, the last ones, from index 6.
  EXPECT_EQ(std::memcmp(p + 30, digest + 6, 10), 0);
  EXPECT_EQ(std::memcmp(p + 40, "\0\0\0\0", 4), 0);

  // The digest follows the record.
  vku8 a[FW_KX_DATAGRAM_LEN], b[FW_KX_DATAGRAM_LEN];
  fw_monta_cert_datagram(&neg, a);
  neg.a_auth ^= 1;
  fw_monta_cert_datagram(&neg, b);
  EXPECT_NE(std::memcmp(a + 30, b + 30, 10), 0);
}

}  // namespace
