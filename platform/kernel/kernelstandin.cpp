#include "kernel/kernelstandin.h"

#include <cerrno>

#include "standin/kdevframes.h"

namespace {

// Tables whose entries the module appends whatever the position: the NAT
// rules' port and link chunks, the counters, and the address pairs of the
// application filter (39) and the IDS (44), which it links in arrival order.
bool positional(int table) { return table != 16 && table != 31 && table != 36 && table != 39 && table != 44; }

// The table a request names, or -1 for requests without one.
int request_table(const KdevRequest& rq) {
  if (rq.request == FW_IOC_INCLUI || rq.request == FW_IOC_EXCLUI || rq.request == FW_IOC_REMOVE ||
      rq.request == FW_IOC_FLUSH) {
    vku16 t;
    std::memcpy(&t, rq.record.data() + offsetof(tipo_cab_carga, tabela), sizeof t);
    return t;
  }
  if (rq.request == FW_IOC_INCLUI_IPV6) {
    vku32 t;
    std::memcpy(&t, rq.record.data() + offsetof(fwcarga_inc_ipv6, tabela), sizeof t);
    return static_cast<int>(t);
  }
  return -1;
}

template <typename T>
T record_as(const KdevRequest& rq) {
  T v;
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(&v, rq.record.data(), sizeof v);  // the parser fixed the size by the request number
  return v;
}

template <typename T>
void answer_record(KdevAnswer* an, const T& v) {
  const vku8* b = reinterpret_cast<const vku8*>(&v);
  an->record.assign(b, b + sizeof v);
}

const KdevBuf* buf_at(const KdevRequest& rq, size_t offset) {
  for (const KdevBuf& b : rq.bufs)
    if (b.offset == offset) return &b;
  return nullptr;
}

}  // namespace

int KernelStandIn::start(const std::string& root) {
  return server_.start(
      root + "/dev/vekmar-api", [this](const vku8* p, size_t have) { return frame_length(p, have); },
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
  std::vector<vku8> answer = kdev_answer_frame(
      frame, len, [this](const KdevRequest& rq) { return handle(rq); }, &malformed);
  if (malformed) {
    std::lock_guard<std::mutex> hold(lock_);
    ++malformed_;
  }
  return answer;
}

KdevAnswer KernelStandIn::handle(const KdevRequest& rq) {
  std::lock_guard<std::mutex> hold(lock_);
  KdevAnswer an;
  int err = 0;
  if (take_failure(rq, &err)) {
    an.result = -1;
    an.err = err;
  } else {
    an = dispatch(rq);
  }
  if (an.result < 0 || !kdev_request_reads(rq.request)) an.record.clear();
  if (an.result >= 0 && kdev_request_reads(rq.request) && an.record.empty()) an.record = rq.record;
  log_.push_back(KernelRequestSeen{rq, an.result, an.err});
  if (log_.size() > kMaxLog) log_.pop_front();
  return an;
}

bool KernelStandIn::take_failure(const KdevRequest& rq, int* err) {
  const int table = request_table(rq);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->request != rq.request || (it->table >= 0 && it->table != table)) continue;
    if (it->skip > 0) {
      it->skip--;
      return false;
    }
    *err = it->err;
    if (--it->times <= 0) failures_.erase(it);
    return true;
  }
  return false;
}

KdevAnswer KernelStandIn::dispatch(const KdevRequest& rq) {
  KdevAnswer an;
  int r = -ENOTTY;
  const unsigned long n = rq.request;
  vku32 id = 0;
  if (rq.record.size() >= 4) std::memcpy(&id, rq.record.data(), sizeof id);
  const bool has_id = n == FW_IOC_INCLUI || n == FW_IOC_EXCLUI || n == FW_IOC_INCLUI_IPV6 || n == FW_IOC_REMOVE ||
                      n == FW_IOC_FLUSH || n == FW_IOC_PARAMETRO || n == FW_IOC_PERFIL || n == FW_IOC_CHECK_CRYPT;
  if (has_id && id != FWCARGA_ID) {
    r = -EINVAL;
  } else if (n == FW_IOC_INCLUI) {
    const auto h = record_as<fwcarga_inc>(rq);
    r = include(h.tabela, h.operador, rq.record.data() + offsetof(fwcarga_inc, data), rq);
  } else if (n == FW_IOC_INCLUI_IPV6) {
    const auto h = record_as<fwcarga_inc_ipv6>(rq);
    r = h.tabela > 0xFFFF
            ? -EINVAL
            : include(static_cast<int>(h.tabela), h.operador, rq.record.data() + offsetof(fwcarga_inc_ipv6, data), rq);
  } else if (n == FW_IOC_EXCLUI) {
    r = exclude(record_as<fwcarga_inc>(rq).tabela, rq.record.data() + offsetof(fwcarga_inc, data));
  } else if (n == FW_IOC_REMOVE) {
    r = remove(record_as<tipo_cab_carga>(rq));
  } else if (n == FW_IOC_FLUSH) {
    tables_.erase(record_as<tipo_cab_carga>(rq).tabela);
    r = 0;
  } else if (n == FW_IOC_PARAMETRO) {
    const auto p = record_as<fwcarga_par>(rq);
    const vku8* v = rq.record.data() + offsetof(fwcarga_par, valor);
    params_[p.parametro].assign(v, v + sizeof p.valor);
    r = 0;
  } else if (n == FW_IOC_PERFIL) {
    r = profile_op(record_as<fwcarga_prof>(rq));
  } else if (n == FW_IOC_CHECK_CRYPT) {
    const auto q = record_as<fwcarga_check_crypt>(rq);
    r = tunnels_.count({q.ip_src, q.ip_dst}) != 0 ? 0 : -ENOENT;
  } else if (n == FW_IOC_GET_HZ) {
    answer_record(&an, vki32{hz_});
    r = 0;
  } else if (n == FW_IOC_SET_HZ) {
    const auto v = record_as<vki32>(rq);
    r = v > 0 ? (hz_ = v, 0) : -EINVAL;
  } else if (n == FW_IOC_COUNTER) {
    auto c = record_as<fwcounter_carga>(rq);
    auto it = counters_.find(c.counter_nr);
    r = it == counters_.end() ? -ENOENT : 0;
    if (r == 0) c.data = it->second;
    answer_record(&an, c);
  } else if (n == FW_IOC_COOP_CLUST) {
    auto c = record_as<CoopClustOpCtl>(rq);
    r = cluster(&c);
    answer_record(&an, c);
  } else if (n == FW_IOC_PSCAN_LIST) {
    r = pscan_list(rq, &an);
  }
  an.result = r < 0 ? -1 : r;
  an.err = r < 0 ? -r : 0;
  return an;
}

int KernelStandIn::include(int table, vku32 operador, const vku8* data, const KdevRequest& rq) {
  if (table <= 0) return -EINVAL;
  KernelEntry e;
  e.operador = operador;
  e.data.assign(data, data + FWCARGA_DATA_BYTES);
  for (const KdevBuf& b : rq.bufs) e.refs[b.offset] = b.bytes;
  std::vector<KernelEntry>& t = tables_[table];
  const vki32 pos = static_cast<vki32>(operador);
  if (positional(table) && pos >= 0 && static_cast<size_t>(pos) < t.size())
    t.insert(t.begin() + pos, std::move(e));
  else
    t.push_back(std::move(e));
  return 0;
}

int KernelStandIn::exclude(int table, const vku8* data) {
  std::vector<KernelEntry>& t = tables_[table];
  for (auto it = t.begin(); it != t.end(); ++it)
    if (std::memcmp(it->data.data(), data, FWCARGA_DATA_BYTES) == 0) {
      t.erase(it);
      return 0;
    }
  return -ENOENT;
}

int KernelStandIn::remove(const tipo_cab_carga& h) {
  std::vector<KernelEntry>& t = tables_[h.tabela];
  // Pipes and counters go by their number, blocked sources and bypass rules by
  // address; every other table by position.
  auto matches = [&h](const KernelEntry& e) {
    switch (h.tabela) {
      case 30:
        return e.as<fwdn_pipe>().pipe_nr == h.operador;
      case 31:
        return e.operador == h.operador;
      case 41:
        return e.as<regra_block>().ip_origem == h.data;
      case 57: {
        auto it = e.refs.find(offsetof(fwcarga_inc, data));
        vku32 ip = 0;
        if (it != e.refs.end() && it->second.size() >= 20) std::memcpy(&ip, it->second.data() + 16, sizeof ip);
        return it != e.refs.end() && ip == h.data;
      }
      default:
        return false;
    }
  };
  if (h.tabela == 30 || h.tabela == 31 || h.tabela == 41 || h.tabela == 57) {
    const size_t before = t.size();
    std::erase_if(t, matches);
    return t.size() < before ? 0 : -ENOENT;
  }
  if (h.operador >= t.size()) return -ENOENT;
  t.erase(t.begin() + h.operador);
  return 0;
}

int KernelStandIn::profile_op(const fwcarga_prof& p) {
  const std::pair<vku32, vku32> key{p.ip_origem, p.user_num};
  auto it = profiles_.find(key);
  switch (p.operacao) {
    case FWCARGA_PROF_LOGIN: {
      if (p.type != FWCARGA_PROF_MULTIPLE)  // one profile per address unless it is shared
        std::erase_if(profiles_, [&p](const auto& kv) { return kv.first.first == p.ip_origem; });
      KernelProfile& k = profiles_[key];
      k = KernelProfile{};
      k.ip = p.ip_origem;
      k.prof_num = p.prof_num;
      k.user_num = p.user_num;
      k.type = p.type;
      k.group.assign(p.group, strnlen(p.group, sizeof p.group));
      return 0;
    }
    case FWCARGA_PROF_LOGOUT:
      if (it == profiles_.end()) return -ENOENT;
      profiles_.erase(it);
      return 0;
    case FWCARGA_PROF_REFRESH:
      if (it == profiles_.end()) return -ENOENT;
      ++it->second.refreshes;
      return 0;
    case FWCARGA_PROF_BIND:
      if (it == profiles_.end()) return -ENOENT;
      it->second.ports.emplace_back(p.protocol, p.port);
      return 0;
    default:
      return -EINVAL;
  }
}

int KernelStandIn::pscan_list(const KdevRequest& rq, KdevAnswer* an) {
  const KdevBuf* plen = buf_at(rq, offsetof(fwscanwatch_ioctl, plen));
  // The count is read and written back: without both there is nothing to answer through.
  if (plen == nullptr || plen->flags != (KDEV_BUF_IN | KDEV_BUF_OUT) || plen->bytes.size() != sizeof(int))
    return -EFAULT;
  int cap = 0;
  std::memcpy(&cap, plen->bytes.data(), sizeof cap);
  const int need = static_cast<int>(blocked_.size());
  KdevBuf len_out{plen->offset, KDEV_BUF_OUT, sizeof(int), std::vector<vku8>(sizeof(int))};
  const KdevBuf* buffer = buf_at(rq, offsetof(fwscanwatch_ioctl, buffer));
  const bool fits = buffer != nullptr && (buffer->flags & KDEV_BUF_OUT) != 0 && cap >= need &&
                    buffer->len >= static_cast<size_t>(need);
  int r = 0;
  if (fits) {
    an->bufs.push_back(KdevBuf{buffer->offset, KDEV_BUF_OUT, static_cast<vku32>(need), blocked_});
  } else if (buffer != nullptr) {
    r = -EMSGSIZE;
  }
  std::memcpy(len_out.bytes.data(), &need, sizeof need);
  an->bufs.push_back(std::move(len_out));
  const size_t step = std::min(blocked_step_, blocked_more_.size());
  blocked_.insert(blocked_.end(), blocked_more_.begin(), blocked_more_.begin() + static_cast<long>(step));
  blocked_more_.erase(blocked_more_.begin(), blocked_more_.begin() + static_cast<long>(step));
  return r;
}

int KernelStandIn::cluster(CoopClustOpCtl* c) {
  if (c->magicNum != COOP_CLUST_MAGIC || c->op > COOP_CLUST_FLUSH_EXCL_CONN) return -EINVAL;
  if (c->op == COOP_CLUST_GET_STAT) {
    c->d.stat = stat_;
    return 0;
  }
  cluster_ops_.push_back(*c);
  return 0;
}

std::vector<KernelRequestSeen> KernelStandIn::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {log_.begin(), log_.end()};
}

std::vector<KernelRequestSeen> KernelStandIn::requests_of(unsigned long request, int table) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<KernelRequestSeen> out;
  for (const KernelRequestSeen& s : log_)
    if (s.rq.request == request && (table < 0 || request_table(s.rq) == table)) out.push_back(s);
  return out;
}

void KernelStandIn::clear_requests() {
  std::lock_guard<std::mutex> hold(lock_);
  log_.clear();
}

void KernelStandIn::clear_profiles() {
  std::lock_guard<std::mutex> hold(lock_);
  profiles_.clear();
}

std::vector<KernelEntry> KernelStandIn::table(int n) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = tables_.find(n);
  return it == tables_.end() ? std::vector<KernelEntry>{} : it->second;
}

std::optional<KernelProfile> KernelStandIn::profile(vku32 ip, vku32 user_num) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = profiles_.find({ip, user_num});
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

std::vector<KernelProfile> KernelStandIn::profiles() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<KernelProfile> out;
  for (const auto& kv : profiles_) out.push_back(kv.second);
  return out;
}

std::optional<std::vector<vku8>> KernelStandIn::parameter(int n) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = params_.find(n);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

int KernelStandIn::hz() const {
  std::lock_guard<std::mutex> hold(lock_);
  return hz_;
}

std::vector<CoopClustOpCtl> KernelStandIn::cluster_ops() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cluster_ops_;
}

int KernelStandIn::malformed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return malformed_;
}

void KernelStandIn::set_hz(int hz) {
  std::lock_guard<std::mutex> hold(lock_);
  hz_ = hz;
}

void KernelStandIn::set_counter(vku32 counter_nr, const fwcounter_data& d) {
  std::lock_guard<std::mutex> hold(lock_);
  counters_[counter_nr] = d;
}

void KernelStandIn::set_cluster_stat(const CoopClustStat& s) {
  std::lock_guard<std::mutex> hold(lock_);
  stat_ = s;
}

void KernelStandIn::add_tunnel(vku32 ip_src, vku32 ip_dst) {
  std::lock_guard<std::mutex> hold(lock_);
  tunnels_.insert({ip_src, ip_dst});
}

void KernelStandIn::set_blocked_list(std::vector<vku8> records) {
  std::lock_guard<std::mutex> hold(lock_);
  blocked_ = std::move(records);
}

void KernelStandIn::grow_blocked_list(std::vector<vku8> more, size_t per_answer) {
  std::lock_guard<std::mutex> hold(lock_);
  blocked_more_ = std::move(more);
  blocked_step_ = per_answer;
}

void KernelStandIn::fail(unsigned long request, int table, int err, int times, int skip) {
  std::lock_guard<std::mutex> hold(lock_);
  failures_.push_back(Failure{request, table, err, times, skip});
}
