/*
 * Answers authentication requests over a stream socket, one per connection. serve records the
 * request, takes the whole pending script and the silent flag under the lock, and then either
 * sends the scripted steps or one answer computed from the user table. List answers go through
 * write_list, which names a file in the answer. stop raises stopping_ before it stops the server,
 * so waits and delays inside serve end soon.
 */
#include "verifyd/verifydstandin.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/sys/vkclock.h"

namespace {

// A field may fill its whole size without a zero byte, so the length is bounded by cap.
std::string text_of(const char* field, size_t cap) { return std::string(field, strnlen(field, cap)); }

}  // namespace

int VerifydStandIn::start(const std::string& root) {
  root_ = root;
  stopping_ = false;
  std::error_code ec;
  std::filesystem::create_directories(root + FWVERIFYD_ANSWER_DIR, ec);
  int bad = 0;
  // A missing users file is fine, but a bad line fails the start before the server runs.
  if (std::filesystem::exists(root + VERIFYD_USERS_FILE) && load_users(root + VERIFYD_USERS_FILE, &bad) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (server_.start(root + FWVERIFYD_SOCK_PATH, [this](StandInConnection& c) { serve(c); }) != 0) {
    stop();
    return -1;
  }
  return 0;
}

void VerifydStandIn::stop() {
  stopping_ = true;
  server_.stop();
}

void VerifydStandIn::add_user(const VerifydUser& u) {
  std::lock_guard<std::mutex> g(lock_);
  users_.push_back(u);
}

int VerifydStandIn::load_users(const std::string& path, int* bad_line) {
  *bad_line = 0;
  std::ifstream in(path);
  if (!in) return -1;
  std::vector<VerifydUser> got;
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    std::istringstream words(line);
    std::string kind, groups;
    VerifydUser u;
    if (!(words >> kind) || kind[0] == '#') continue;
    if (kind == "password") {
      u.kind = VerifydKind::Password;
    } else if (kind == "securid" || kind == "securid-pin") {
      u.kind = VerifydKind::SecurID;
      u.needs_new_pin = kind == "securid-pin";
    } else if (kind == "skey") {
      u.kind = VerifydKind::SKey;
    } else {
      *bad_line = no;
      return -1;
    }
    if (!(words >> u.name >> u.secret)) {
      *bad_line = no;
      return -1;
    }
    if (u.kind == VerifydKind::SKey) {
      // The six words of an S/Key answer are written joined by '-'.
      for (char& ch : u.secret)
        if (ch == '-') ch = ' ';
    }
    // Extraction at the end of the line leaves a string as it was, so a missing authenticator
    // keeps the default "local" and a missing profile stays empty.
    words >> u.auth >> u.profile >> groups;
    // Empty pieces are dropped: "a,,b" gives the groups a and b.
    std::istringstream gs(groups);
    for (std::string g; std::getline(gs, g, ',');)
      if (!g.empty()) u.groups.push_back(g);
    got.push_back(u);
  }
  std::lock_guard<std::mutex> g(lock_);
  users_.insert(users_.end(), got.begin(), got.end());
  return 0;
}

void VerifydStandIn::set_list(const std::string& auth, const std::string& content) {
  std::lock_guard<std::mutex> g(lock_);
  lists_[auth] = content;
}

void VerifydStandIn::set_auth_status(const std::string& auth, vku8 status) {
  std::lock_guard<std::mutex> g(lock_);
  auth_status_[auth] = status;
}

void VerifydStandIn::script(std::vector<VerifydStep> steps) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = std::move(steps);
}

void VerifydStandIn::set_list_path(const std::string& sys_path) {
  std::lock_guard<std::mutex> g(lock_);
  list_path_ = sys_path;
}

void VerifydStandIn::set_silent(bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  silent_ = silent;
}

std::vector<proxy_auth_com> VerifydStandIn::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void VerifydStandIn::clear_requests() {
  std::lock_guard<std::mutex> g(lock_);
  requests_.clear();
}

std::vector<std::string> VerifydStandIn::answer_files() const {
  std::lock_guard<std::mutex> g(lock_);
  return files_;
}

// Says nothing until the client goes or the stand-in stops.
bool VerifydStandIn::wait_client_gone(StandInConnection& c) {
  // Keeps this connection from being counted in waiting_ more than once while the loop goes round.
  bool counted = false;
  for (;;) {
    if (stopping_) return false;
    int unread = -1;
    // SIOCOUTQ gives the bytes sent but not yet read by the peer; zero means the client has taken
    // every answer and is now waiting.
    if (!counted && ::ioctl(c.fd(), SIOCOUTQ, &unread) == 0 && unread == 0) {
      counted = true;
      ++waiting_;
    }
    pollfd p{c.fd(), POLLIN, 0};
    // The 10 ms limit lets the loop notice stopping_ soon even when the client does nothing.
    if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char b;
      // Peeking leaves data in the socket; a result of 0 means the client has closed its end.
      if (::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
    }
  }
}

void VerifydStandIn::serve(StandInConnection& c) {
  proxy_auth_com req;
  if (!c.read(&req, sizeof req)) return;
  std::vector<VerifydStep> steps;
  bool silent;
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(req);
    // The swap hands the entire script to this one request. It happens before the operation is
    // looked at, so an expire request uses the script up too.
    steps.swap(script_);
    silent = silent_;
  }
  if (req.op == FWVERIFY_OP_EXPIRE) return;
  if (silent) {
    wait_client_gone(c);
    return;
  }
  const bool scripted = !steps.empty();
  // A default step has no delay, no hold and full length, so the loop sends the computed answer
  // once.
  if (!scripted) steps.push_back({});
  for (const VerifydStep& st : steps) {
    // The delay passes on the system clock: with virtual pauses (tests) it
    // moves that clock at once, so a client's long wait runs at full speed.
    for (long left = st.delay_ms; left > 0; left -= 10) {
      if (stopping_) return;
      // A delay of 25 ms passes as 10, 10 and 5, with stopping_ checked before each part.
      vk_pause_ms(left < 10 ? left : 10);
    }
    if (st.hold) {
      wait_client_gone(c);
      return;
    }
    proxy_auth_com ans{};
    if (!scripted) {
      ans = answer(req);
    } else {
      ans.op = st.op < 0 ? req.op : static_cast<vku8>(st.op);
      ans.status = st.status;
      // A scripted OK for a list query still needs its file named in the answer; if write_list
      // fails, the status turns into a failure.
      if (st.status == FWVERIFY_ST_OK && (req.op == FWVERIFY_OP_LIST || req.op == FWVERIFY_OP_LIST_USER) &&
          !write_list(req, &ans))
        ans.status = FWVERIFY_ST_FAILURE;
    }
    // A cut answer ends the series, and the steps after it are dropped.
    if (!c.write(&ans, st.len < sizeof ans ? st.len : sizeof ans) || st.len < sizeof ans) return;
  }
}

// Writes the list answer for the request's authenticator as a root-owned
// file and names it in the answer.
bool VerifydStandIn::write_list(const proxy_auth_com& req, proxy_auth_com* ans) {
  std::string auth = text_of(req.u.req.auth, sizeof req.u.req.auth);
  std::string content, name;
  bool own = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto l = lists_.find(auth);
    if (l != lists_.end()) {
      content = l->second;
    } else {
      for (const VerifydUser& u : users_)
        if (u.auth == auth) content += u.name + "\n";
    }
    if (!list_path_.empty()) {
      name = list_path_;
    } else {
      name = std::string(FWVERIFYD_ANSWER_DIR) + "/list." + std::to_string(next_file_++);
      files_.push_back(root_ + name);
      own = true;
    }
  }
  fwverify_set_text(ans->u.resp_get.nome, sizeof ans->u.resp_get.nome, req.u.req.nome);
  fwverify_set_text(ans->u.resp_get.auth, sizeof ans->u.resp_get.auth, auth.c_str());
  fwverify_set_text(ans->u.resp_get.resp_file, sizeof ans->u.resp_get.resp_file, name.c_str());
  if (!own) return true;
  // O_NOFOLLOW refuses a symbolic link in place of the file, and mode 0600 leaves it to its owner.
  int fd = ::open((root_ + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return ok;
}

proxy_auth_com VerifydStandIn::answer(const proxy_auth_com& req) {
  proxy_auth_com ans{};
  ans.op = req.op;
  if (req.op == FWVERIFY_OP_LIST || req.op == FWVERIFY_OP_LIST_USER) {
    ans.status = write_list(req, &ans) ? FWVERIFY_ST_OK : FWVERIFY_ST_FAILURE;
    return ans;
  }
  // Taken after the list branch because write_list locks the same mutex, which is not recursive.
  std::lock_guard<std::mutex> g(lock_);
  std::string auth = text_of(req.u.req.auth, sizeof req.u.req.auth);
  if (req.op == FWVERIFY_OP_AUTH_STATUS) {
    auto s = auth_status_.find(auth);
    ans.status = s != auth_status_.end() ? s->second : vku8{FWVERIFY_ST_OK};
    return ans;
  }
  std::string nome = text_of(req.u.req.nome, sizeof req.u.req.nome);
  std::string senha = text_of(req.u.req.senha, sizeof req.u.req.senha);
  VerifydUser* u = nullptr;
  // The loop does not stop at a match, so the user added last wins; an empty authenticator matches
  // users of any. The pointer into users_ holds while the lock is held.
  for (VerifydUser& x : users_)
    if (x.name == nome && (auth.empty() || x.auth == auth)) u = &x;
  if (u == nullptr) {
    ans.status = FWVERIFY_ST_NOT_REGISTERED;
    return ans;
  }
  ans.status = FWVERIFY_ST_REFUSED;
  switch (req.op) {
    case FWVERIFY_OP_SKEY_CHALLENGE:
      if (u->kind != VerifydKind::SKey) break;
      ans.status = FWVERIFY_ST_OK;
      fwverify_set_text(ans.u.resp_skey.nome, sizeof ans.u.resp_skey.nome, u->name.c_str());
      fwverify_set_text(ans.u.resp_skey.auth, sizeof ans.u.resp_skey.auth, u->auth.c_str());
      fwverify_set_text(ans.u.resp_skey.challenge, sizeof ans.u.resp_skey.challenge, u->skey_challenge.c_str());
      return ans;
    case FWVERIFY_OP_NEW_PIN:
      // The id must be the latest one issued to anyone: after 1001 and then 1002 are handed out,
      // 1001 is refused.
      if (u->kind == VerifydKind::SecurID && u->needs_new_pin && req.u.req.id_pin == next_pin_id_) {
        u->needs_new_pin = false;
        ans.status = FWVERIFY_ST_OK;
      }
      return ans;
    case FWVERIFY_OP_NEXT_CODE:
    case FWVERIFY_OP_AUTH:
      if (senha != u->secret) break;
      if (u->kind == VerifydKind::SecurID && u->needs_new_pin) {
        ans.status = FWVERIFY_ST_NEW_PIN;
        ans.u.resp_new_pin.id_pin = ++next_pin_id_;
        ans.u.resp_new_pin.min = 4;
        ans.u.resp_new_pin.max = 8;
        return ans;
      }
      ans.status = FWVERIFY_ST_OK;
      fwverify_set_text(ans.u.resp_auth.auth, sizeof ans.u.resp_auth.auth, u->auth.c_str());
      fwverify_set_text(ans.u.resp_auth.perfil, sizeof ans.u.resp_auth.perfil, u->profile.c_str());
      {
        size_t at = 0;
        for (const std::string& grp : u->groups) {
          // Names are laid out one after another, each ended by a zero byte of the cleared answer:
          // "ab" and "c" go to offsets 0 and 3, and the next would go to 5. The limit keeps one
          // more zero byte after the last name, and the first group that does not fit ends the
          // list.
          if (at + grp.size() + 1 >= sizeof ans.u.resp_auth.groups) break;
          std::memcpy(ans.u.resp_auth.groups + at, grp.data(), grp.size());
          at += grp.size() + 1;
        }
      }
      return ans;
    default:
      break;
  }
  return ans;
}
