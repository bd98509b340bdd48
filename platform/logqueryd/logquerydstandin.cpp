/*
 * Answers log queries on a Unix socket from records set by the test. For each packet `serve`
 * checks the check word, notes the query and copies what it needs under lock_, then replies with
 * the lock released, so a slow client does not hold up the test's calls. Silence takes precedence
 * over raw bytes, and those over records.
 */
#include "logqueryd/logquerydstandin.h"

#include <algorithm>
#include <cstring>
#include <memory>

int LogquerydStandIn::start(const std::string& root) {
  return server_.start(root + FWLOGQUERYD_SOCK_PATH, [this](StandInConnection& c) { serve(c); });
}

void LogquerydStandIn::stop() { server_.stop(); }

void LogquerydStandIn::set_records(int type, std::vector<fwlogquery_resdata> recs) {
  std::lock_guard<std::mutex> g(lock_);
  recs_[type] = std::move(recs);
}

void LogquerydStandIn::set_raw_reply(std::vector<vku8> bytes) {
  std::lock_guard<std::mutex> g(lock_);
  raw_ = std::move(bytes);
}

void LogquerydStandIn::set_silent(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  silent_ = on;
}

std::vector<fwlogquery_ctx> LogquerydStandIn::queries() const {
  std::lock_guard<std::mutex> g(lock_);
  return queries_;
}

int LogquerydStandIn::bad_check_words() const {
  std::lock_guard<std::mutex> g(lock_);
  return bad_;
}

void LogquerydStandIn::serve(StandInConnection& c) {
  auto pkt = std::make_unique<fwlogqueryd_pkt>();
  while (c.read(pkt.get(), sizeof *pkt)) {
    std::vector<vku8> raw;
    std::vector<fwlogquery_resdata> found;
    bool silent;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (pkt->id != fwlogquery_check_word(pkt->ctx.how_many)) {
        ++bad_;
        return;
      }
      queries_.push_back(pkt->ctx);
      raw = raw_;
      silent = silent_;
      // A type without records gets an empty list here, so its query is answered with none.
      const std::vector<fwlogquery_resdata>& all = recs_[pkt->ctx.type];
      // Negative values count as 0 and both are cut to what exists: of 10 records, skip 8 and
      // how_many 5 give 2.
      size_t skip = std::min(all.size(), static_cast<size_t>(std::max(pkt->ctx.skip, 0)));
      size_t n = std::min(all.size() - skip, static_cast<size_t>(std::max(pkt->ctx.how_many, 0)));
      found.assign(all.begin() + static_cast<std::ptrdiff_t>(skip),
                   all.begin() + static_cast<std::ptrdiff_t>(skip + n));
      // The size of all records of the type, not just of those sent.
      pkt->ctx.search_size = all.size() * sizeof(fwlogquery_resdata);
    }
    if (silent) {
      vku8 b;
      // Reads on until the client closes, so it sees an open connection without an answer.
      while (c.read(&b, 1)) {
      }
      return;
    }
    if (!raw.empty()) {
      c.write(raw.data(), raw.size());
      return;
    }
    pkt->ctx.how_many = static_cast<vki32>(found.size());
    // how_many now holds the number found, so the check word must be made again.
    pkt->id = fwlogquery_check_word(pkt->ctx.how_many);
    pkt->pad = 0;
    if (!c.write(pkt.get(), sizeof *pkt)) return;
    if (!found.empty() && !c.write(found.data(), found.size() * sizeof(fwlogquery_resdata))) return;
  }
}
