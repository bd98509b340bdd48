// fwtlsproxd, the SSL proxy daemon, on a sandbox root: it reads requests on
// its stream socket (the 8-byte header and its data), records them, and
// answers as the test scripted it: a result code with a reply, a reply
// header cut after some bytes, a closed connection, or silence.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/types/vktypes.h"
#include "standin/standin.h"
#include "standin/unixserver.h"

class TlsproxdStandIn : public StandIn {
 public:
  enum class Mode {
    reply,    // the header (result code, size of the reply) and the reply
    cut,      // only the first `cut_at` bytes of that, then close
    close,    // close without a byte
    silence,  // never answer (until the peer leaves or the stand-in stops)
  };
  struct Request {
    vku32 op;
    std::vector<vku8> data;
  };

  ~TlsproxdStandIn() override { stop(); }
  const char* name() const override { return "fwtlsproxd"; }
  int start(const std::string& root) override;
  void stop() override;

  // How the next requests are answered; `announced` is the size put in the
  // reply header (by default the reply's own size).
  void script(Mode mode, vku32 result = 0, std::vector<vku8> reply = {}, size_t cut_at = 0, long long announced = -1);
  std::vector<Request> requests() const;

 private:
  void serve(StandInConnection& c);

  UnixStreamServer server_;
  mutable std::mutex lock_;  // guards everything below
  Mode mode_ = Mode::reply;
  vku32 result_ = 0;
  std::vector<vku8> reply_;
  size_t cut_at_ = 0;
  long long announced_ = -1;
  std::vector<Request> requests_;
};
