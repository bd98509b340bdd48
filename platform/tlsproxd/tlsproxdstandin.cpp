/*
 * Serves one request per connection: serve reads and records it, builds the scripted answer under
 * the lock and sends it after letting go. The script stays in force until the next script call,
 * and a request that is too large or cut short is not recorded.
 */
#include "tlsproxd/tlsproxdstandin.h"

#include <cstring>

#include "modules/ssl/clfwssl.h"

// A request larger than this is not read (the stand-in closes instead).
constexpr vku32 kMaxRequest = 1u << 20;

int TlsproxdStandIn::start(const std::string& root) {
  return server_.start(root + FWTLSPROXD_SOCK_PATH, [this](StandInConnection& c) { serve(c); });
}

void TlsproxdStandIn::stop() { server_.stop(); }

void TlsproxdStandIn::script(Mode mode, vku32 result, std::vector<vku8> reply, size_t cut_at, long long announced) {
  std::lock_guard<std::mutex> g(lock_);
  mode_ = mode;
  result_ = result;
  reply_ = std::move(reply);
  cut_at_ = cut_at;
  announced_ = announced;
}

std::vector<TlsproxdStandIn::Request> TlsproxdStandIn::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void TlsproxdStandIn::serve(StandInConnection& c) {
  tlsproxd_hdr h{};
  if (!c.read(&h, sizeof h) || h.size > kMaxRequest) return;
  Request r{h.code, std::vector<vku8>(h.size)};
  if (h.size > 0 && !c.read(r.data.data(), h.size)) return;
  std::vector<vku8> out;
  Mode mode;
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(r);
    mode = mode_;
    // A non-negative announced_ may differ from the real reply size, so a test can promise 100
    // bytes and send 10.
    const tlsproxd_hdr back{result_,
                            announced_ >= 0 ? static_cast<vku32>(announced_) : static_cast<vku32>(reply_.size())};
    out.resize(sizeof back);
    std::memcpy(out.data(), &back, sizeof back);
    out.insert(out.end(), reply_.begin(), reply_.end());
    // With an 8-byte header and a 10-byte reply, cut_at_ 5 sends part of the header, 12 adds 4
    // reply bytes, and 18 or more cuts nothing.
    if (mode == Mode::cut && cut_at_ < out.size()) out.resize(cut_at_);
  }
  switch (mode) {
    case Mode::reply:
    case Mode::cut:
      c.write(out.data(), out.size());
      return;
    case Mode::close:
      return;
    case Mode::silence: {
      vku8 b;
      while (c.read(&b, 1)) {
      }
      return;
    }
  }
}
