// What the mail tests run beside the sender: programs of their own in the
// background (a loopback dnsmasq, the aiosmtpd sink), a recording msmtp
// stand-in under the root, and a scripted SMTP or DNS peer on a local port.
#pragma once

#include <string>
#include <vector>

// The whole file at `path` (empty when it cannot be read).
std::string slurp(const std::string& path);

// A program started with an argument vector, its standard output on a pipe;
// killed and reaped when the object goes.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { stop(); }

  bool start(const std::vector<std::string>& argv);
  // Reads standard output until a line equal to `want`, at most `ms`.
  bool wait_line(const std::string& want, int ms);
  void stop();

 private:
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string seen_;
};

// A port on 127.0.0.1 that nothing listens on just now.
int free_port(int type);

// dnsmasq on 127.0.0.1 at a free port (put into `*port`) answering only the given "--mx-host=..."
// entries; true once it answers a lookup of `probe_domain`.
bool start_dnsmasq(Background* dns, int* port, const std::vector<std::string>& mx_hosts,
                   const std::string& probe_domain);

// The aiosmtpd sink on host:port writing into `outdir`; with a user and
// password it requires AUTH.  True once it listens.
bool start_sink(Background* sink, const std::string& host, int port, const std::string& outdir,
                const std::string& user = "", const std::string& password = "");

// The recording msmtp stand-in at /usr/bin/msmtp under the current root: each
// run leaves a folder under <root>/msmtp-runs with its arguments (one a line),
// its standard input and, once it ends, a "done" mark.  It exits with the
// number in <root>/msmtp-status (0 without it) and, when <root>/msmtp-block
// is a FIFO, first waits for a line from it.
void install_msmtp_standin(const std::string& root);

struct MsmtpRun {
  std::vector<std::string> args;
  std::string input;
  bool done = false;
};
// The runs so far, in the order they started.
std::vector<MsmtpRun> msmtp_runs(const std::string& root);
// Waits (at most `ms`) until `n` runs have ended.
bool wait_runs_done(const std::string& root, size_t n, int ms);
