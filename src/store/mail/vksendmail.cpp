/*
 * Builds mail messages and hands them to msmtp in a child process. The parent does everything that
 * can fail on the caller's data first: prepare picks the sender, checks the header values, builds
 * the body once and splits the recipients into groups. With SMTP authentication there is a single
 * group sent through the configured account; without it there is one per recipient domain, sent to
 * that domain's mail exchanger. vksendmail_with then forks, and the child runs msmtp once per
 * group, while the public entry points load the settings and choose whether to wait.
 */
#include "store/mail/vksendmail.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "runtime/text/vkbase64.h"
#include "store/params/clfwparam.h"

namespace {

constexpr const char* kMsmtp = "/usr/bin/msmtp";
constexpr const char* kMsmtpConfig = "/vekmar/config/firewall/msmtp.config";
constexpr const char* kMsmtpLog = "/var/log/msmtp.log";
constexpr const char* kAccount = "vekmarfw";
constexpr size_t kZipPiece = 54;  // 72 Base64 characters a line
constexpr size_t kStreamPiece = 512;

bool has_line_break(const char* s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One msmtp run, all of it decided before the fork.  `domain` is set when
// the child must look up the exchanger (no authenticated relay).
struct Group {
  std::string recipients;
  std::string domain;
  bool lookup = false;
  std::string text;
};

std::string domain_of(const std::string& address) {
  size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// The first recipient, as the sender when neither the caller nor the
// settings name one.
std::string first_recipient(const char* to) {
  while (is_blank(*to)) to++;
  size_t n = std::strcspn(to, ", \t");
  return std::string(to, std::min<size_t>(n, 99));
}

bool append_zip(const char* path, std::string* out) {
  const char* slash = std::strrchr(path, '/');
  const std::string name = slash != nullptr ? slash + 1 : path;
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) return false;
  *out += "Content-Type: application/x-zip-compressed; name=\"" + name +
          "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
          "\"\r\n\r\n";
  unsigned char piece[kZipPiece];
  char line[VkBase64EncodedSize(kZipPiece)];
  for (;;) {
    // A short read marks the end of the file. 54 is a multiple of 3, so Base64 padding can appear
    // only in the last piece: 100 bytes become lines of 72 and 64 characters.
    size_t n = std::fread(piece, 1, sizeof piece, f.get());
    if (n < sizeof piece && std::ferror(f.get())) return false;
    // A file whose length is a multiple of 54 ends with an empty line.
    out->append(line, VkBase64EncodeTo(piece, n, line));
    *out += "\r\n";
    if (n < sizeof piece) return true;
  }
}

bool append_stream(FILE* in, size_t bytes, std::string* out) {
  if (in == nullptr) return false;
  *out += "Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n";
  char piece[kStreamPiece];
  // Reads exactly the promised number of bytes from the stream's current position, 1300 as 512,
  // 512 and 276. A stream that ends early fails the whole message. The stream stays open for its
  // owner.
  while (bytes > 0) {
    size_t want = std::min(bytes, sizeof piece);
    size_t n = std::fread(piece, 1, want, in);
    if (n != want) return false;
    out->append(piece, n);
    bytes -= n;
  }
  *out += "\r\n";
  return true;
}

bool append_part(const VkAttachment& a, std::string* out) {
  switch (a.type) {
    case AttZipFile:
      return a.data != nullptr && append_zip(static_cast<const char*>(a.data), out);
    case AttRFC822MsgStream:
      return append_stream(static_cast<FILE*>(const_cast<void*>(a.data)), a.bytes, out);
    case AttRawContent:
      // No part headers are written for raw content, so the data has to start with its own
      // headers, or with an empty line if it has none.
      if (a.data == nullptr || a.bytes == 0) return false;
      out->append(static_cast<const char*>(a.data), a.bytes);
      *out += "\r\n";
      return true;
    default:
      return false;
  }
}

// Everything after the To and Subject lines; the same for every group.
bool message_rest(const char* msg, const VkAttachment* att, std::string* out) {
  // Continues the header block that headers() leaves open, which is why the plain form starts with
  // an empty line and the multipart form with more header lines.
  if (att == nullptr) {
    *out = std::string("\r\n") + msg;
    return true;
  }
  const std::string b = VK_MAIL_BOUNDARY;
  *out = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b +
         "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
  *out += "--" + b + "\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  *out += msg;
  *out += "\r\n";
  // The list has no count: it must end with an AttEndOfAttachments entry, or the loop runs past
  // the array.
  for (const VkAttachment* a = att; a->type != AttEndOfAttachments; a++) {
    *out += "--" + b + "\r\n";
    if (!append_part(*a, out)) return false;
  }
  *out += "--" + b + "--\r\n";
  return true;
}

std::string headers(const std::string& from, const std::string& to, const char* subject) {
  std::string h;
  if (!from.empty()) h = "From: " + from + "\r\n";
  return h + "To: " + to + "\r\nSubject: " + subject + "\r\n";
}

std::vector<std::string> msmtp_argv(const Group& g, const std::string& exchanger) {
  // Sender and recipients are read by msmtp from the From and To lines of its input, so no address
  // appears among the arguments. Those lines therefore decide who gets the mail.
  std::vector<std::string> argv = {vk_root_path(kMsmtp), "--read-recipients", "--read-envelope-from"};
  if (!g.lookup) {
    argv.insert(argv.end(), {"-a", kAccount, "-C", vk_root_path(kMsmtpConfig)});
  } else {
    argv.push_back("--logfile=" + vk_root_path(kMsmtpLog));
    argv.push_back("--host=" + exchanger);
  }
  return argv;
}

// In the child: one group's msmtp run, its exit status or 1.
int send_group(const Group& g, const sockaddr_in* ns) {
  std::string exchanger;
  // A recipient without a domain has no exchanger to look up, so its group fails while the others
  // are still tried.
  if (g.lookup && (g.domain.empty() || vk_mx_lookup_at(ns, g.domain.c_str(), &exchanger) != 0)) return 1;
  VkRunRequest req;
  req.argv = msmtp_argv(g, exchanger);
  req.has_input = true;
  req.input = g.text;
  req.capture = false;
  int rc = vk_run(req, nullptr);
  return rc < 0 ? 1 : rc;
}

[[noreturn]] void child_send(const std::vector<Group>& groups, const sockaddr_in* ns) {
  // The descriptor may itself be 1 or 2 if the caller had those closed; closing it then would undo
  // the redirection.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  int result = 0;
  // One failed group does not stop the rest. The statuses are combined bit by bit, so 0 means that
  // all succeeded, but a nonzero value need not be any single run's status: 65 and 68 give 69.
  for (const Group& g : groups) result |= send_group(g, ns);
  ::_exit(result & 0xFF);
}

// The groups and their texts, or false when the message cannot be sent.
bool prepare(const parametro_reg& p, const mail_params& m, std::vector<Group>* groups) {
  if (m.msg == nullptr || m.to == nullptr || m.to[0] == '\0' || m.subject == nullptr) return false;
  std::string from = m.from != nullptr ? m.from : "";
  if (from.empty()) {
    // The settings field is bounded by its size, in case it is filled without a terminator.
    from.assign(p.smtp_from, strnlen(p.smtp_from, sizeof p.smtp_from));
    if (from.empty()) from = first_recipient(m.to);
  }
  // msmtp takes the envelope and the recipients from these headers: a line
  // break would add headers, and recipients, of the caller's data.
  if (has_line_break(from.c_str()) || has_line_break(m.to) || has_line_break(m.subject)) return false;
  // Built once and reused for every group: a stream attachment is consumed by reading and could
  // not be read again for a second group.
  std::string rest;
  if (!message_rest(m.msg, m.attachments, &rest)) return false;
  groups->clear();
  if (p.smtp_auth != smtp_auth_off) {
    groups->push_back(Group{m.to, "", false, headers(from, m.to, m.subject) + rest});
    return true;
  }
  for (std::string& list : vksendmail_groups(m.to)) {
    std::string first = list.substr(0, list.find(','));
    // The To line names this group's recipients alone. With the full list there, msmtp would mail
    // everybody once per group.
    Group g{list, domain_of(first), true, headers(from, list, m.subject) + rest};
    groups->push_back(std::move(g));
  }
  // A list of nothing but commas and blanks yields no group and is reported as a failure.
  return !groups->empty();
}

}  // namespace

std::vector<std::string> vksendmail_groups(const char* to) {
  std::vector<std::string> addrs;
  // Splits at commas, skips leading blanks and ends an address at the next blank; empty pieces are
  // dropped and a null list gives no groups.
  for (const char* p = to; p != nullptr && *p != '\0';) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char* s = p;
    while (s < end && is_blank(*s)) s++;
    const char* e = s;
    while (e < end && !is_blank(*e)) e++;
    if (e > s) addrs.emplace_back(s, e);
    p = *end == ',' ? end + 1 : end;
  }
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](const std::string& a, const std::string& b) { return domain_of(a) < domain_of(b); });
  std::vector<std::string> groups;
  std::string last;
  for (const std::string& a : addrs) {
    std::string d = domain_of(a);
    // The check for an empty result is needed because `last` starts out equal to the domain of an
    // address without '@'.
    if (groups.empty() || d != last) {
      groups.push_back(a);
      last = d;
    } else {
      groups.back() += "," + a;
    }
  }
  return groups;
}

int vksendmail_message(const char* from, const char* to, const char* subject, const char* msg,
                       const VkAttachment* attachments, std::string* out) {
  out->clear();
  std::string rest;
  // The rest is built in a local, so `out` stays empty on failure. A null or empty sender simply
  // leaves out the From line; the settings are not consulted here.
  if (to == nullptr || subject == nullptr || msg == nullptr || !message_rest(msg, attachments, &rest)) return 1;
  *out = headers(from != nullptr ? from : "", to, subject) + rest;
  return 0;
}

int vksendmail_with(const parametro_reg* params, const mail_params* mail, bool wait) {
  if (params == nullptr || mail == nullptr) return 1;
  std::vector<Group> groups;
  if (!prepare(*params, *mail, &groups)) return 1;
  // Taken now: the child must not wait on a lock some other thread held.
  sockaddr_in ns_addr;
  const sockaddr_in* ns = vksendmail_name_server(&ns_addr) ? &ns_addr : nullptr;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (wait) child_send(groups, ns);
    // Without waiting, a grandchild sends and this child ends at once, so
    // the caller reaps it now and no zombie is left behind.
    pid_t sender = ::fork();
    if (sender == 0) child_send(groups, ns);
    ::_exit(sender < 0 ? 1 : 0);
  }
  int status = 0;
  pid_t r;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its status
  // lost.
  do r = ::waitpid(child, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r != child || !WIFEXITED(status)) return 1;
  // With `wait` this is the combined status of all groups. Without it, 0 only says that the
  // sending process was started.
  return WEXITSTATUS(status);
}

namespace {

int send_mail(const char* from, const char* to, const char* subject, const char* msg, const VkAttachment* att,
              bool wait) {
  mail_params m{from, to, subject, msg, att};
  parametro_reg* raw = nullptr;
  // Repeats prepare's argument checks so that a hopeless call returns before the settings are
  // loaded.
  if (m.msg == nullptr || m.to == nullptr || m.to[0] == '\0' || m.subject == nullptr) return 1;
  if (fw_recebe_par(&raw) != 0) return 1;
  std::unique_ptr<parametro_reg, decltype(&std::free)> p(raw, std::free);
  return vksendmail_with(p.get(), &m, wait);
}

}  // namespace

// Bad arguments, settings or attachments still return 1, since the message is built before the
// fork; a later delivery failure stays unseen.
int vksendmail_async(const char* from, const char* to, const char* subject, const char* msg,
                     const VkAttachment* attachments) {
  return send_mail(from, to, subject, msg, attachments, false);
}

// Blocks until the msmtp runs of all groups have ended, one after the other.
int vksendmail(const char* from, const char* to, const char* subject, const char* msg,
               const VkAttachment* attachments) {
  return send_mail(from, to, subject, msg, attachments, true);
}
