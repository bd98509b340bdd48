// The direct SMTP sender against the aiosmtpd sink (what a real server takes
// from it) and against a scripted peer that refuses one step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "mailsupport.h"
#include "store/mail/vksendmail.h"
#include "support/testroot.h"

namespace {

// One connection on a loopback port: greets, answers each command by its
// verb (250 unless told otherwise), takes the data up to its end mark, and
// keeps every byte it received.
class ScriptedSmtp {
 public:
  // The socket is bound and listening before the thread starts, so a sender can connect as soon as
  // the constructor returns, even if serve has not reached accept yet.
  ScriptedSmtp(std::string greeting, std::map<std::string, std::string> replies)
      : greeting_(std::move(greeting)), replies_(std::move(replies)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtp() {
    // On Linux, shutting down the listening socket wakes an accept that is still waiting, so join
    // returns even if nobody connected. The descriptor is closed after the join because the thread
    // uses it.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Everything received, once the sender has closed.
  std::string received() {
    // Joining first means got_ is read after the thread has finished writing it. The call blocks
    // until some sender has connected and closed.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The sender may hang up right after a refusal. MSG_NOSIGNAL turns the late write into an
    // error instead of a SIGPIPE that would end the test program.
    auto say = [c](const std::string& s) { return send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
    bool in_data = false;
    std::string pending;
    if (!say(greeting_)) return;
    char buf[4096];
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
      got_.append(buf, static_cast<size_t>(n));
      pending.append(buf, static_cast<size_t>(n));
      // TCP may split or merge lines, so only text up to a CRLF is handled and the rest waits in
      // pending for the next recv.
      for (size_t nl; (nl = pending.find("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        std::string verb = in_data ? (line == "." ? "." : "") : line.substr(0, 4);
        if (verb.empty()) continue;
        if (verb == "DATA") in_data = true;
        if (verb == ".") in_data = false;
        auto it = replies_.find(verb);
        std::string r = it != replies_.end() ? it->second : verb == "DATA" ? "354 go\r\n" : "250 ok\r\n";
        say(r);
        // A reply of 4xx or 5xx cancels the data state. After "554 no" to DATA the next line is a
        // command again, while "354 go" leaves the state on.
        if (verb == "QUIT" || r[0] >= '4') in_data = false;
      }
    }
    close(c);
  }

  std::string greeting_;
  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::string got_;
  std::thread thread_;
};

int send_capturing(int port, const char* from, const char* to, const char* subject, const char* body, const char* type,
                   std::string* err) {
  // The sender reports the failed step on standard error, so the capture surrounds just this one
  // call.
  testing::internal::CaptureStderr();
  int rc = vksendmail_direct("127.0.0.1", port, from, to, subject, body, type);
  *err = testing::internal::GetCapturedStderr();
  return rc;
}

TEST(DirectMail, ARealServerGetsTheBodyLinesWhole) {
  TestRoot root;
  Background sink;
  const int port = free_port(SOCK_STREAM);
  ASSERT_TRUE(start_sink(&sink, "127.0.0.1", port, root / "/sink"));
  // The body mixes bare LF and CRLF, has lines that begin with a dot, and lacks a final line end.
  // A lone dot sent as it is would end the message early, so it must travel as two.
  const char* body = "linha 1\n.\n..dois\r\n.fim";
  ASSERT_EQ(vksendmail_direct("127.0.0.1", port, "fw@fw.test", "b@y.test", "Assunto", body, "text/plain"), 0);
  sink.stop();
  EXPECT_EQ(slurp(root / "/sink/1.rcpt"), "b@y.test\n");
  const std::string msg = slurp(root / "/sink/1.eml");
  // The comparison stops before the Date header, whose value changes from run to run.
  EXPECT_EQ(msg.substr(0, msg.find("Date: ")),
            "From: <fw@fw.test>\r\nTo: <b@y.test>\r\nSubject: Assunto\r\nContent-Type: text/plain\r\n"
            "Content-Transfer-Encoding: 8bit\r\n");
  // Adding 4 skips the empty line after the headers. The server got CRLF on each line, the dots as
  // they were written, and an end for the last line.
  EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), "linha 1\r\n.\r\n..dois\r\n.fim\r\n");
}

TEST(DirectMail, ARefusedStepEndsTheConversationWithItsMessage) {
  // The number in each message is the refusing reply's code. Replies of several lines, such as
  // "220-primeira" followed by "220 segunda", must be read up to the line with a space after the
  // code.
  struct Case {
    std::string greeting;
    std::map<std::string, std::string> replies;
    const char* message;
  } cases[] = {
      {"220-primeira\r\n220 segunda\r\n", {{"RCPT", "550 no such user\r\n"}}, "Erro mandando RCPT (550)\n"},
      {"554 go away\r\n", {}, "Erro lendo saudacao (554)\n"},
      {"220 ok\r\n", {{"HELO", "501 bad\r\n"}}, "Erro mandando HELO (501)\n"},
      {"220 ok\r\n", {{"MAIL", "451-busy\r\n451 try later\r\n"}}, "Erro mandando MAIL FROM (451)\n"},
      {"220 ok\r\n", {{"DATA", "554 no\r\n"}}, "Erro mandando DATA (554)\n"},
      {"220 ok\r\n", {{".", "552 too big\r\n"}}, "Erro mandando finalizacao (552)\n"},
      {"220 ok\r\n", {{"QUIT", "500 what\r\n"}}, "Erro mandando QUIT (500)\n"},
      // Not a reply at all.
      {"hello there\r\n", {}, "Erro lendo saudacao (71)\n"},
  };
  for (const Case& c : cases) {
    ScriptedSmtp peer(c.greeting, c.replies);
    std::string err;
    EXPECT_EQ(send_capturing(peer.port(), "f@x.test", "t@y.test", "S", "b", "text/plain", &err), 1) << c.message;
    EXPECT_EQ(err, c.message);
    if (c.replies.count("RCPT") != 0) {
      // received() waits for the sender to close, so the search covers the whole conversation:
      // after a refused RCPT no DATA may follow.
      EXPECT_EQ(peer.received().find("DATA"), std::string::npos);
    }
  }
}

TEST(DirectMail, UnsafeOrMissingArgumentsNeverReachThePeer) {
  // One peer stands for the whole table although it accepts a single connection, so a case that
  // waited for a second greeting would never get it.
  ScriptedSmtp peer("220 ok\r\n", {});
  struct Case {
    const char* from;
    const char* to;
    const char* subject;
    const char* type;
    const char* message;
  } cases[] = {
      {"f@x\r\nRCPT TO:<spy@z>", "t@y", "S", "text/plain", "Erro mandando MAIL FROM (22)\n"},
      {"f@x", "t@y>\r\nDATA", "S", "text/plain", "Erro mandando RCPT (22)\n"},
      {"f@x", "t@y", "S\nBcc: spy@z", "text/plain", "Erro mandando Subject (22)\n"},
      {"f@x", "t@y", "S", "text/plain\r\nX: y", "Erro mandando Content-Type (22)\n"},
      {"f@x", nullptr, "S", "text/plain", "Erro ao conectar (22)\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(send_capturing(peer.port(), c.from, c.to, c.subject, "b", c.type, &err), 1);
    EXPECT_EQ(err, c.message);
  }
  std::string err;
  testing::internal::CaptureStderr();
  // This calls the sender directly because send_capturing fixes the host to 127.0.0.1. A host name
  // in place of a numeric address is refused at the connecting step.
  EXPECT_EQ(vksendmail_direct("mail.example", 25, "f", "t", "S", "b", "text/plain"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Erro ao conectar (22)\n");
  // Nothing listens on a port fresh from free_port. The 111 expected below is Linux's
  // ECONNREFUSED.
  EXPECT_EQ(send_capturing(free_port(SOCK_STREAM), "f", "t", "S", "b", "text/plain", &err), 1);
  EXPECT_EQ(err, "Erro ao conectar (111)\n");
}

}  // namespace
