/*
 * Gives tests one set of kernel tables, held in a segment, to feed with requests and to inspect.
 * Requests come through handle() directly, or as socket frames that handle_frame() decodes and
 * passes to handle(); both run on whatever segment() returns. That is a private segment, made on
 * first use, until start() puts one at the device path and carries the earlier contents over.
 * lock_ covers shm_, path_ and malformed_, and is released before a request runs on the segment.
 */
#include "kernel/kernelstandin.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "standin/kdevframes.h"

namespace {

// The pages of `from` that were ever written, copied into `to`: a private
// segment's tables carried into the file one.
void copy_touched(void* from, void* to, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up so that a last partial page has its own entry: 10000 bytes with 4096-byte pages give
  // 3 entries, and the third copy below is cut to 10000 - 8192 = 1808 bytes.
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(from, bytes, in.data()) != 0) {
    std::memcpy(to, from, bytes);
    return;
  }
  // The low bit of an entry is set when the page is resident. Skipping the others avoids reading,
  // and so faulting in, the untouched part of the segment.
  for (size_t i = 0; i < in.size(); ++i)
    if ((in[i] & 1) != 0) {
      const size_t at = i * page;
      std::memcpy(static_cast<char*>(to) + at, static_cast<char*>(from) + at, std::min(page, bytes - at));
    }
}

}  // namespace

KernelStandIn::~KernelStandIn() {
  stop();
  kdev_shm_unmap(shm_);
}

KdevShm* KernelStandIn::segment() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Created under the lock, so that two threads making the first call together share one segment
  // instead of each making their own.
  if (shm_ == nullptr) shm_ = kdev_shm_create_private();
  return shm_;
}

int KernelStandIn::start(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root + "/dev", ec);
  const std::string path = root + "/dev/vekmar-api";
  KdevShm* shm = kdev_shm_create(path.c_str());
  if (shm == nullptr) return -1;
  std::lock_guard<std::mutex> hold(lock_);
  // What was set or requested before start() lives in the private segment, so it is copied before
  // that one is unmapped. Pointers that segment() gave out earlier are invalid from then on.
  if (shm_ != nullptr) {
    copy_touched(kdev_shm_base(shm_), kdev_shm_base(shm), kdev_shm_bytes());
    kdev_shm_unmap(shm_);
  }
  shm_ = shm;
  path_ = path;
  return 0;
}

void KernelStandIn::stop() {
  // Stopped before lock_ is taken, because the server's callbacks take that lock themselves.
  server_.stop();
  std::lock_guard<std::mutex> hold(lock_);
  // shm_ stays mapped, so the tables can still be read after a stop; the next start() or the
  // destructor unmaps it.
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

int KernelStandIn::start_socket(const std::string& path) {
  return server_.start(
      path, [this](const vku8* p, size_t have) { return frame_length(p, have); },
      [this](const vku8* frame, size_t len) { return handle_frame(frame, len); });
}

size_t KernelStandIn::frame_length(const vku8* p, size_t have) {
  const size_t n = kdev_request_length(p, have);
  if (n == UnixFrameServer::kMalformed) {
    std::lock_guard<std::mutex> hold(lock_);
    ++malformed_;
  }
  return n;
}

std::vector<vku8> KernelStandIn::handle_frame(const vku8* frame, size_t len) {
  bool malformed = false;
  // lock_ must not be held across this call: the callback goes through handle() to segment(),
  // which takes it.
  std::vector<vku8> answer = kdev_answer_frame(
      frame, len, [this](const KdevRequest& rq) { return handle(rq); }, &malformed);
  if (malformed) {
    std::lock_guard<std::mutex> hold(lock_);
    ++malformed_;
  }
  return answer;
}

KdevAnswer KernelStandIn::handle(const KdevRequest& rq) { return kdev_shm_handle(segment(), rq); }

std::vector<KernelRequestSeen> KernelStandIn::requests() const { return kdev_shm_log(segment()); }

std::vector<KernelRequestSeen> KernelStandIn::requests_of(unsigned long request, int table) const {
  std::vector<KernelRequestSeen> out;
  for (KdevShmLogged& l : kdev_shm_log(segment()))
    if (l.rq.request == request && (table < 0 || kdev_request_table(l.rq) == table)) out.push_back(std::move(l));
  return out;
}

void KernelStandIn::clear_requests() { kdev_shm_clear_log(segment()); }

void KernelStandIn::clear_profiles() { kdev_shm_clear_profiles(segment()); }

std::vector<KernelEntry> KernelStandIn::table(int n) const {
  std::vector<KernelEntry> out;
  for (KdevShmEntry& e : kdev_shm_table(segment(), n)) {
    KernelEntry k;
    k.operador = e.operador;
    k.data = std::move(e.data);
    for (auto& r : e.refs) k.refs[r.first] = std::move(r.second);
    out.push_back(std::move(k));
  }
  return out;
}

std::optional<KernelProfile> KernelStandIn::profile(vku32 ip, vku32 user_num) const {
  KernelProfile p;
  if (!kdev_shm_profile(segment(), ip, user_num, &p)) return std::nullopt;
  return p;
}

std::vector<KernelProfile> KernelStandIn::profiles() const { return kdev_shm_profiles(segment()); }

std::optional<std::vector<vku8>> KernelStandIn::parameter(int n) const {
  std::vector<vku8> v;
  if (!kdev_shm_parameter(segment(), n, &v)) return std::nullopt;
  return v;
}

int KernelStandIn::hz() const { return kdev_shm_hz(segment()); }

std::vector<CoopClustOpCtl> KernelStandIn::cluster_ops() const { return kdev_shm_cluster_ops(segment()); }

int KernelStandIn::malformed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return malformed_;
}

int KernelStandIn::owner_deaths() const { return kdev_shm_owner_deaths(segment()); }

void KernelStandIn::set_hz(int hz) { kdev_shm_set_hz(segment(), hz); }

void KernelStandIn::set_counter(vku32 counter_nr, const fwcounter_data& d) {
  kdev_shm_set_counter(segment(), counter_nr, d);
}

void KernelStandIn::set_cluster_stat(const CoopClustStat& s) { kdev_shm_set_cluster_stat(segment(), s); }

void KernelStandIn::add_tunnel(vku32 ip_src, vku32 ip_dst) { kdev_shm_add_tunnel(segment(), ip_src, ip_dst); }

void KernelStandIn::set_blocked_list(std::vector<vku8> records) { kdev_shm_set_blocked_list(segment(), records); }

void KernelStandIn::grow_blocked_list(std::vector<vku8> more, size_t per_answer) {
  kdev_shm_grow_blocked_list(segment(), more, per_answer);
}

void KernelStandIn::fail(unsigned long request, int table, int err, int times, int skip) {
  // A failure set before start() goes into the private segment and is carried over with the
  // tables.
  kdev_shm_fail(segment(), KdevShmFailure{request, table, err, times, skip});
}
