// The session listing as the configuration daemon reads it: the count and
// the 212-byte records from a real stream socket, in the table's order, and
// a reader that stops reading dropped after the stall bound.
#include "personad/fwpersonad_lista.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_signals.h"

namespace {

vku32 ipv4(const char* s) {
  vku32 a = 0;
  inet_pton(AF_INET, s, &a);
  return a;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    d = std::make_unique<FwpDaemon>();
    ASSERT_EQ(fwpersonad_init_locks(&d->locks), 0);
    ASSERT_EQ(fwpersonad_init_table(d.get()), 0);
  }
  void TearDown() override {
    while (d->sessoes.n_sess > 0)
      fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], &d->sessoes.entries[0].sessao[0]);
    fwpersonad_destroy_locks(&d->locks);
  }

  fwpersonad_sessao* add(const char* ip, const char* nome, bool many = false) {
    fwpersonad_request_sessao rq{};
    rq.ip_src = ipv4(ip);
    rq.flags = many ? FWPERSONAD_MULTI_USER : 0;
    rq.nome = nome;
    if (fwpersonad_request_session(&d->sessoes, &rq) != 0) return nullptr;
    std::strcpy(rq.sessao->nome, nome);
    return rq.sessao;
  }

  // Serves one connection as the listing thread does; the reader's end.
  int serve(int stall_ms = FWPERSONAD_LISTA_STALL_MS, int sndbuf = 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    if (sndbuf > 0) setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    server = std::thread([this, fd = sv[0], stall_ms] { fwpersonad_lista_serve(d.get(), fd, stall_ms); });
    return sv[1];
  }

  // Everything the daemon sent until it closed.
  static std::vector<vku8> read_all(int fd) {
    std::vector<vku8> out;
    vku8 buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
  }

  static std::vector<fwpersonad_users> records(const std::vector<vku8>& bytes, vku32* count) {
    std::memcpy(count, bytes.data(), sizeof *count);
    std::vector<fwpersonad_users> r((bytes.size() - sizeof *count) / sizeof(fwpersonad_users));
    if (!r.empty()) std::memcpy(r.data(), bytes.data() + sizeof *count, r.size() * sizeof(fwpersonad_users));
    return r;
  }

  std::unique_ptr<FwpDaemon> d;
  std::thread server;
};

TEST_F(Listing, RecordsFollowTheTableOrderWithTheirFlagsAndFields) {
  fwpersonad_sessao* a = add("10.0.0.2", "ana", true);
  fwpersonad_sessao* b = add("10.0.0.2", "bia", true);
  fwpersonad_sessao* c = add("11.0.0.1", "caio");
  ASSERT_TRUE(a && b);
  ASSERT_NE(c, nullptr);
  a = &d->sessoes.entries[1].sessao[0];  // the later entry moved the first one
  a->prof = 1;
  a->user_num = 5;
  a->req_type = APROF_REQ_XSG;
  std::string dom = std::string(FWP_IP_PREFIX) + "192.0.2.7";
  std::strcpy(a->domain, dom.c_str());
  std::strcpy(a->perfil, "P1");
  a->log_time = 0x100000005LL;  // only the low 32 bits travel
  d->sessoes.entries[1].sessao[1].n_crypt = 2;
  fwpersonad_sessao* first = &d->sessoes.entries[0].sessao[0];
  first->prof = 1;
  first->n_crypt = 1;
  std::strcpy(first->domain, "corp");
  // A name that fills its field: still terminated in the record.
  std::memset(first->perfil, 'p', sizeof first->perfil);

  const std::vector<vku8> bytes = read_all(serve());
  server.join();
  vku32 n = 0;
  ASSERT_EQ(bytes.size(), 4 + 3 * sizeof(fwpersonad_users));
  const auto r = records(bytes, &n);
  ASSERT_EQ(n, 3u);

  // 11.0.0.1 sorts before 10.0.0.2 in the table (compared as stored).
  EXPECT_EQ(r[0].ip, ipv4("11.0.0.1"));
  EXPECT_STREQ(r[0].nome, "caio");
  EXPECT_EQ(r[0].crypt, 1);
  EXPECT_EQ(r[0].prof, 1);
  EXPECT_STREQ(r[0].domain, "corp");
  EXPECT_EQ(std::string(r[0].profile, strnlen(r[0].profile, sizeof r[0].profile)), std::string(63, 'p'));

  EXPECT_EQ(r[1].ip, ipv4("10.0.0.2"));
  EXPECT_STREQ(r[1].nome, "ana");
  EXPECT_EQ(r[1].crypt, 0);
  EXPECT_EQ(r[1].prof, 1);
  EXPECT_STREQ(r[1].domain, "192.0.2.7");
  EXPECT_STREQ(r[1].profile, "P1");
  EXPECT_EQ(r[1].log_time, 5);
  EXPECT_EQ(r[1].user_num, 5u);
  EXPECT_EQ(r[1].req_type, APROF_REQ_XSG);

  EXPECT_EQ(r[2].ip, ipv4("10.0.0.2"));
  EXPECT_STREQ(r[2].nome, "bia");
  EXPECT_EQ(r[2].crypt, 1);
  EXPECT_EQ(r[2].prof, 0);
}

TEST_F(Listing, AnEmptyTableSendsTheCountZeroAndCloses) {
  const std::vector<vku8> bytes = read_all(serve());
  server.join();
  EXPECT_EQ(bytes, std::vector<vku8>(4, 0));
}

TEST_F(Listing, AReaderThatStopsReadingIsDroppedShortOfTheCount) {
  for (int i = 0; i < 5000; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    ASSERT_NE(add(ip.c_str(), "u"), nullptr);
  }
  const int fd = serve(100, 4096);
  server.join();  // returns although nobody reads
  const std::vector<vku8> bytes = read_all(fd);
  vku32 n = 0;
  ASSERT_GE(bytes.size(), 4u);
  std::memcpy(&n, bytes.data(), 4);
  EXPECT_EQ(n, 5000u);
  EXPECT_LT(bytes.size(), 4 + 5000 * sizeof(fwpersonad_users));
}

// The thread's body on a listening socket: one connection after another,
// until the stop flag is set.
TEST_F(Listing, TheThreadServesEachConnectionUntilTheStopFlag) {
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;  // an abstract name: nothing to clean up
  std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "fwpersonad-lista-%d", getpid());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(a.sun_path + 1));
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(l, 8), 0);
  d->ts = l;
  ASSERT_NE(add("10.0.0.9", "zed"), nullptr);
  std::atomic<bool> ended{false};
  server = std::thread([this, &ended] {
    fwpersonad_thread_lista(d.get());
    ended = true;
  });
  auto connection = [&] {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{0, 200000};  // once the thread has ended nobody answers
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
    return c;
  };
  for (int round = 0; round < 2; ++round) {
    const std::vector<vku8> bytes = read_all(connection());
    vku32 n = 0;
    ASSERT_EQ(bytes.size(), 4 + sizeof(fwpersonad_users));
    const auto r = records(bytes, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(r[0].nome, "zed");
  }
  // The flag is read between connections: the one in hand (if any) is
  // served, then the thread ends.
  fwpersonad_flags().deve_encerrar = 1;
  for (int i = 0; i < 100 && !ended; ++i) read_all(connection());
  EXPECT_TRUE(ended);
  if (ended) server.join();
  fwpersonad_flags().deve_encerrar = 0;
  if (ended)
    close(l);
  else
    server.detach();  // left blocked in accept on a socket that stays open
}

}  // namespace
