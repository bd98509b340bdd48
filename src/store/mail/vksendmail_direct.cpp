// The stand-alone sender: one message to one recipient, SMTP spoken directly
// to a given server.  Every reply is read whole and its code examined, so a
// refusal stops the conversation at the step it refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/sys/vkclock.h"
#include "store/mail/vksendmail.h"

namespace {

constexpr size_t kMaxLine = 1000;  // the longest reply line SMTP allows, CRLF included
constexpr size_t kMaxReply = 64 * 1024;
constexpr int kIoSeconds = 300;  // a peer that stops answering ends the call

class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const char* server, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, server, &sa.sin_addr) != 1) {
      errno = EINVAL;
      return false;
    }
    timeval tv{kIoSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool socket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
  }
  // Repeats partial sends until every byte is gone.
  bool send_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // One whole reply: its code, or -1 (errno set) when none came.
  int reply() {
    for (;;) {
      int code = 0;
      size_t used = 0;
      int r = vk_smtp_reply(buf_.data(), buf_.size(), &code, &used);
      if (r == 1) {
        buf_.erase(0, used);
        return code;
      }
      if (r < 0 || buf_.size() > kMaxReply) {
        errno = EPROTO;
        return -1;
      }
      char chunk[1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ECONNRESET;
        return -1;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Prints the step's message and gives 1.  A refusal by the peer reports the
// reply's code in place of the system's error number.
int fail(const char* step, int number) {
  std::fprintf(stderr, "%s (%d)\n", step, number);
  return 1;
}

// Sends `line` (when not empty) and reads a reply that must not refuse it.
int exchange(Conn& c, const std::string& line, const char* step) {
  if (!line.empty() && !c.send_all(line)) return fail(step, errno);
  int code = c.reply();
  if (code < 0) return fail(step, errno);
  if (code >= 400) return fail(step, code);
  return 0;
}

// The body with CRLF line ends and every line that starts with a dot given
// a second one, so that no line of it can end the data early.
std::string stuffed(const char* body) {
  std::string out;
  bool line_start = true;
  for (const char* p = body; *p != '\0'; p++) {
    if (line_start && *p == '.') out += '.';
    if (*p == '\n' && (p == body || p[-1] != '\r')) out += '\r';
    out += *p;
    line_start = *p == '\n';
  }
  return out;
}

std::string now_text() {
  time_t t = vk_time();
  struct tm tm;
  char buf[64] = "";
  if (localtime_r(&t, &tm) != nullptr && asctime_r(&tm, buf) != nullptr) buf[strcspn(buf, "\n")] = '\0';
  return buf;
}

bool breaks_line(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

int vk_smtp_reply(const char* buf, size_t len, int* code, size_t* used) {
  *code = 0;
  *used = 0;
  int first = -1;
  size_t off = 0;
  for (;;) {
    const char* start = buf + off;
    size_t left = len - off;
    if (left == 0) return 0;
    const void* nl = std::memchr(start, '\n', std::min(left, kMaxLine));
    if (nl == nullptr) return left >= kMaxLine ? -1 : 0;
    size_t line = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
    if (line < 4) return -1;
    for (int i = 0; i < 3; i++)
      if (start[i] < '0' || start[i] > '9') return -1;
    int c = (start[0] - '0') * 100 + (start[1] - '0') * 10 + (start[2] - '0');
    if (first >= 0 && c != first) return -1;
    first = c;
    const char sep = start[3];
    off += line;
    if (sep == '-') continue;
    if (sep != ' ' && sep != '\r' && sep != '\n') return -1;
    *code = c;
    *used = off;
    return 1;
  }
}

int vksendmail_direct(const char* server, int port, const char* from, const char* to, const char* subject,
                      const char* body, const char* mimetype) {
  if (server == nullptr || from == nullptr || to == nullptr || subject == nullptr || body == nullptr ||
      mimetype == nullptr)
    return fail("Erro ao conectar", EINVAL);
  // A line break in any of them would add commands or headers of its own.
  if (breaks_line(from)) return fail("Erro mandando MAIL FROM", EINVAL);
  if (breaks_line(to)) return fail("Erro mandando RCPT", EINVAL);
  if (breaks_line(subject)) return fail("Erro mandando Subject", EINVAL);
  if (breaks_line(mimetype)) return fail("Erro mandando Content-Type", EINVAL);

  Conn c;
  if (!c.socket()) return fail("Erro ao criar socket", errno);
  if (!c.open(server, port)) return fail("Erro ao conectar", errno);
  char host[256] = "localhost";
  if (::gethostname(host, sizeof host - 1) != 0 || breaks_line(host)) std::strcpy(host, "localhost");
  host[sizeof host - 1] = '\0';

  struct Step {
    std::string send;
    const char* error;
    bool reply;
  };
  const Step steps[] = {
      {"", "Erro lendo saudacao", true},
      {std::string("HELO ") + host + "\r\n", "Erro mandando HELO", true},
      {std::string("MAIL FROM: <") + from + ">\r\n", "Erro mandando MAIL FROM", true},
      {std::string("RCPT TO: <") + to + ">\r\n", "Erro mandando RCPT", true},
      {"DATA\r\n", "Erro mandando DATA", true},
      {std::string("From: <") + from + ">\r\n", "Erro mandando From", false},
      {std::string("To: <") + to + ">\r\n", "Erro mandando To", false},
      {std::string("Subject: ") + subject + "\r\n", "Erro mandando Subject", false},
      {std::string("Content-Type: ") + mimetype + "\r\n", "Erro mandando Content-Type", false},
      {"Content-Transfer-Encoding: 8bit\r\n", "Erro mandando Content-Transfer-Encoding", false},
      {"Date: " + now_text() + "\r\n", "Erro mandando Date", false},
      {"\r\n", "Erro mandando separador", false},
      {stuffed(body), "Erro enviando corpo", false},
      {"\r\n.\r\n", "Erro mandando finalizacao", true},
      {"QUIT\r\n", "Erro mandando QUIT", true},
  };
  for (const Step& s : steps) {
    if (s.reply) {
      if (exchange(c, s.send, s.error) != 0) return 1;
    } else if (!s.send.empty() && !c.send_all(s.send)) {
      return fail(s.error, errno);
    }
  }
  return 0;
}
