/*
 * Collects fixed-size quota requests from a Unix datagram socket and lets the caller answer each
 * one by hand. The handler given to the server appends to queries_ under lock_ and wakes
 * wait_queries, which returns a copy; the caller then passes an element of it to one of the answer
 * methods. Replies leave through fd_, which start sets, for the socket path the request itself
 * carries.
 */
#include "allowd/allowdstandin.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

int AllowdStandIn::start(const std::string& root) {
  root_ = root;
  fd_ = server_.add(root + kAllowdSocket, sizeof(fwallowd_query), [this](const Datagram& d) {
    if (d.real_len != sizeof(fwallowd_query)) return;
    fwallowd_query q;
    std::memcpy(&q, d.bytes.data(), sizeof q);
    if (q.magic != FWALLOWD_MAGIC) return;
    // The path comes from the sender, so its last byte is forced to zero before anything reads it
    // as a C string.
    q.socket[sizeof q.socket - 1] = '\0';
    std::lock_guard<std::mutex> hold(lock_);
    queries_.push_back(q);
    arrived_.notify_all();
  });
  if (fd_ < 0) return -1;
  if (server_.run() != 0) {
    server_.stop();
    return -1;
  }
  return 0;
}

void AllowdStandIn::stop() { server_.stop(); }

std::vector<fwallowd_query> AllowdStandIn::wait_queries(size_t n) {
  std::unique_lock<std::mutex> hold(lock_);
  // The result is ignored: after a timeout the caller gets fewer than n requests and has to check
  // the size.
  arrived_.wait_for(hold, std::chrono::seconds(30), [&] { return queries_.size() >= n; });
  return queries_;
}

bool AllowdStandIn::answer_raw(const fwallowd_query& q, const std::string& tail, int status) {
  fwallowd_answer a{};
  a.magic = FWALLOWD_MAGIC;
  a.id = q.id;
  a.type = q.type;
  a.status = status;
  std::string bytes(reinterpret_cast<const char*>(&a), offsetof(fwallowd_answer, file));
  bytes += tail;
  return UnixDgramServer::send_to_path(fd_, q.socket, bytes.data(), bytes.size());
}

bool AllowdStandIn::answer(const fwallowd_query& q, int status, vku32 kbytes_left) {
  fwallowd_answer a{};
  a.magic = FWALLOWD_MAGIC;
  a.id = q.id;
  a.type = q.type;
  a.status = status;
  a.kbytes_left = kbytes_left;
  return UnixDgramServer::send_to_path(fd_, q.socket, &a, sizeof a);
}

std::string AllowdStandIn::list_path(vku32 id) const {
  return root_ + kAllowRunDir + "/allowd-list." + std::to_string(id);
}

bool AllowdStandIn::answer_list(const fwallowd_query& q, const std::vector<clfwallow_list_item>& items) {
  const std::string path = list_path(q.id);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const size_t bytes = items.size() * sizeof(clfwallow_list_item);
  // An empty list leaves an empty file and still counts as written; a short write sends no answer.
  const bool whole = bytes == 0 || write(fd, items.data(), bytes) == static_cast<ssize_t>(bytes);
  close(fd);
  // The name and its zero, then the four bytes the length rule leaves.
  return whole && answer_raw(q, path + std::string(5, '\0'));
}
