// Runs a set of platform stand-ins on one sandbox root until SIGTERM or
// SIGINT, for the demo and for tests that drive several processes:
//
//   vk-standins [--root DIR] NAME...
//
// The root defaults to VEKMAR_ROOT.  Once every stand-in is serving, the
// program prints "ready" on a line of its own, so a parent can wait for it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace {

int usage() {
  std::string names;
  for (const std::string& n : standin_names()) names += " " + n;
  std::fprintf(stderr, "usage: vk-standins [--root DIR] NAME...\nstand-ins:%s\n", names.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("VEKMAR_ROOT");
  std::string root = env != nullptr ? env : "";
  std::vector<std::unique_ptr<StandIn>> running;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc)
      root = argv[++i];
    else
      wanted.emplace_back(argv[i]);
  }
  if (root.empty() || wanted.empty()) return usage();

  // Block the stop signals before any server thread exists, so only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  for (const std::string& name : wanted) {
    std::unique_ptr<StandIn> s = standin_make(name);
    if (s == nullptr) {
      std::fprintf(stderr, "vk-standins: no stand-in named %s\n", name.c_str());
      return usage();
    }
    if (s->start(root) != 0) {
      std::fprintf(stderr, "vk-standins: %s: %s\n", name.c_str(), std::strerror(errno));
      return 1;
    }
    running.push_back(std::move(s));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  for (auto& s : running) s->stop();
  return 0;
}
