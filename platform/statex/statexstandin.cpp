/*
 * Serves two datagram sockets and one stream socket under the sandbox root, recording what arrives
 * and answering as a test has set. on_operation() and on_file() take the datagrams, while serve()
 * handles one query per stream connection. The setters and getters share lock_ with these
 * handlers, so a test can change answers or read records while the servers run. Datagrams from a
 * user other than root are only counted as refused, and those of a wrong size as malformed.
 */
#include "statex/statexstandin.h"

#include <cstring>

#include "runtime/sys/vkclock.h"

int StatexStandIn::start(const std::string& root) {
  root_ = root;
  if (dgrams_.add(root + FWSTATEXD_ITEXTO_PATH, sizeof(fwstatex_data) + 1,
                  [this](const Datagram& d) { on_operation(d); }) < 0 ||
      dgrams_.add(root + FWSTATEXD_FILE_PATH, sizeof(GenFilePkt) + 1, [this](const Datagram& d) { on_file(d); }) < 0 ||
      dgrams_.run() != 0 || conv_.start(root + FWSTATEXD_CONV_PATH, [this](StandInConnection& c) { serve(c); }) != 0) {
    // A later step may fail with earlier sockets already open, so both servers are stopped.
    stop();
    return -1;
  }
  return 0;
}

void StatexStandIn::stop() {
  conv_.stop();
  dgrams_.stop();
}

void StatexStandIn::set_data(StatexdConv kind, std::vector<vku8> data) {
  std::lock_guard<std::mutex> g(lock_);
  data_[kind] = std::move(data);
}

void StatexStandIn::set_status(StatexdConv kind, FwstatexResp status) {
  std::lock_guard<std::mutex> g(lock_);
  status_[kind] = status;
}

// Once set, these bytes win over the busy time, status and data for that kind. serve() sends them
// without adding a header, so an empty vector sends nothing.
void StatexStandIn::set_raw_answer(StatexdConv kind, std::vector<vku8> bytes) {
  std::lock_guard<std::mutex> g(lock_);
  raw_[kind] = std::move(bytes);
}

void StatexStandIn::set_busy_until_ms(long long ms) {
  std::lock_guard<std::mutex> g(lock_);
  busy_until_ms_ = ms;
}

void StatexStandIn::set_file_result(vki32 result) {
  std::lock_guard<std::mutex> g(lock_);
  file_result_ = result;
}

// Returns a copy, so the caller can go through it while further operations arrive.
std::vector<fwstatex_data> StatexStandIn::operations() const {
  std::lock_guard<std::mutex> g(lock_);
  return ops_;
}

std::vector<StatexQuery> StatexStandIn::queries() const {
  std::lock_guard<std::mutex> g(lock_);
  return queries_;
}

int StatexStandIn::cancels() const {
  std::lock_guard<std::mutex> g(lock_);
  return cancels_;
}

std::vector<GenFilePkt> StatexStandIn::files() const {
  std::lock_guard<std::mutex> g(lock_);
  return files_;
}

int StatexStandIn::refused() const {
  std::lock_guard<std::mutex> g(lock_);
  return refused_;
}

int StatexStandIn::malformed() const {
  std::lock_guard<std::mutex> g(lock_);
  return malformed_;
}

void StatexStandIn::on_operation(const Datagram& d) {
  std::lock_guard<std::mutex> g(lock_);
  if (d.uid != 0) {
    ++refused_;
    return;
  }
  fwstatex_data op{};
  const size_t head = offsetof(fwstatex_data, buffer);
  // A datagram may end before the buffer is full but must hold everything ahead of it. The length
  // is checked before the copy, which would otherwise run past op.
  if (d.real_len < head || d.real_len > sizeof op) {
    ++malformed_;
    return;
  }
  std::memcpy(&op, d.bytes.data(), d.real_len);
  // The stated length must equal the bytes after the head: with len 5, the datagram must be head +
  // 5 bytes long. The sign is tested first, as the cast would turn a negative value into a huge
  // one.
  if (op.len < 0 || static_cast<size_t>(op.len) != d.real_len - head) {
    ++malformed_;
    return;
  }
  ops_.push_back(op);
}

void StatexStandIn::on_file(const Datagram& d) {
  GenFilePkt pkt;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (d.uid != 0) {
      ++refused_;
      return;
    }
    if (d.real_len != sizeof pkt) {
      ++malformed_;
      return;
    }
    std::memcpy(&pkt, d.bytes.data(), sizeof pkt);
    // Ends the name even if the sender filled the whole field, so it can be read as a C string.
    pkt.filename[sizeof pkt.filename - 1] = '\0';
    files_.push_back(pkt);
    // Changed after the packet was recorded, so files() shows the value the client sent and only
    // the reply carries the set result.
    pkt.file = static_cast<StatexdFile>(file_result_);
  }
  if ((pkt.opt & FWSTATEXD_FILE_NO_WAIT) == 0) UnixDgramServer::reply(d, &pkt, sizeof pkt);
}

void StatexStandIn::serve(StandInConnection& c) {
  GenConvPkt open;
  if (!c.read(&open, sizeof open)) return;
  StatexQuery q{open.data, {}};
  // Checked before the resize below, where a negative size would become an enormous one.
  if (open.info_size < 0 || open.info_size > FWSTATEXD_MAX_INFO) {
    std::lock_guard<std::mutex> g(lock_);
    ++malformed_;
    return;
  }
  q.info.resize(static_cast<size_t>(open.info_size));
  if (!q.info.empty() && !c.read(q.info.data(), q.info.size())) return;
  std::vector<vku8> out;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A cancel is counted but neither recorded as a query nor answered; returning ends the
    // connection.
    if (open.data == FWSTATEXD_CONV_CANCEL) {
      ++cancels_;
      return;
    }
    queries_.push_back(q);
    auto raw = raw_.find(open.data);
    if (raw != raw_.end()) {
      out = raw->second;
    } else {
      RespConvHeader head{FWSTATEX_RESP_SUCESS, 0};
      auto st = status_.find(open.data);
      auto data = data_.find(open.data);
      // The busy time comes before a set status, and a set status before data. With none of them
      // the answer is a bare success header with totallen 0.
      if (vk_time_ms() < busy_until_ms_)
        head.status = FWSTATEX_RESP_ERROR_IN_USE;
      else if (st != status_.end())
        head.status = st->second;
      else if (data != data_.end())
        head.totallen = static_cast<vki32>(data->second.size());
      out.resize(sizeof head);
      std::memcpy(out.data(), &head, sizeof head);
      if (head.status == FWSTATEX_RESP_SUCESS && data != data_.end())
        out.insert(out.end(), data->second.begin(), data->second.end());
    }
  }
  // Sent after the lock is released, so a client that reads slowly does not hold up the setters or
  // other connections.
  c.write(out.data(), out.size());
}
