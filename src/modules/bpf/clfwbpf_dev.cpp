#include "modules/bpf/clfwbpf_dev.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/sys/vkroot.h"
#include "store/kernel/fwkdev.h"

namespace {

constexpr size_t kHdrLen = sizeof(fwbpf_pkt_hdr);
constexpr size_t kPage = 4096;
constexpr int kDltRaw = 12;  // raw IP, as libpcap names it for compiling
constexpr int kSnapLen = 65535;
constexpr vku32 kLinktypeRaw = 101;  // raw IP, as pcap files name it

// The file header every capture file starts with.
constexpr clfwbpf_pcap_file_hdr kPcapHdr = {0xA1B2C3D4, 2, 4, 0, 0, kSnapLen, kLinktypeRaw};

// Locks the pages that hold the buffer.  Without the privilege (or over the
// process's memory-lock limit) the reader works unlocked: a page fault on a
// read costs time, not packets.
void lock_buffer(clfwbpf_dev* dev) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(dev->buf);
  const uintptr_t start = first & ~uintptr_t{kPage - 1};
  const uintptr_t end = (first + sizeof dev->buf + kPage - 1) & ~uintptr_t{kPage - 1};
  void* const at = reinterpret_cast<void*>(start);
  if (mlock(at, end - start) == 0) {
    dev->lock_start = at;
    dev->lock_len = end - start;
  }
}

int open_at(clfwbpf_dev* dev, fwbpf_pos pos, const char* if_name) {
  fwbpf_bind_info bind{};
  bind.bind_pos = pos;
  if (if_name != nullptr) {
    const size_t n = std::strlen(if_name);
    if (n >= sizeof bind.interf.if_name) return -1;
    std::memcpy(bind.interf.if_name, if_name, n);
  }
  const int fd = fw_kdev_open_private(vk_root_path("/dev/vekmar-bpf").c_str());
  if (fd < 0) return -1;
  if (fw_kdev_ioctl(fd, FWBPF_IOC_BIND, &bind) != 0) {
    fw_kdev_close(fd);
    return -2;
  }
  dev->d = fd;
  dev->pos = dev->endpos = 0;
  dev->lock_start = nullptr;
  dev->lock_len = 0;
  lock_buffer(dev);
  return 0;
}

// Compiles a capture filter for raw IP without a capture handle, optimised,
// with netmask 0.
int compile(const char* filter, bpf_program* prog) {
  std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(kDltRaw, kSnapLen), pcap_close);
  if (dead == nullptr) return -1;
  return pcap_compile(dead.get(), prog, filter, 1, 0) == 0 ? 0 : -1;
}

// Writes the marks that make the kernel's copy find every page present.
void touch_pages(clfwbpf_dev* dev) {
  for (size_t at = 0; at + sizeof CLFWBPF_PAGE_MARK <= sizeof dev->buf; at += kPage)
    std::memcpy(dev->buf + at, &CLFWBPF_PAGE_MARK, sizeof CLFWBPF_PAGE_MARK);
}

// Refills the buffer: 0, or the reader's code for an empty or failed read.
int refill(clfwbpf_dev* dev) {
  touch_pages(dev);
  dev->pos = dev->endpos = 0;
  const ssize_t r = fw_kdev_read(dev->d, dev->buf, sizeof dev->buf);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
  if (r <= 0 || static_cast<size_t>(r) > sizeof dev->buf) return -2;
  dev->endpos = static_cast<size_t>(r);
  if (dev->endpos < kHdrLen) return -3;
  return 0;
}

// The writers' shared steps: the next packet, skipped when empty; `put` writes
// `n` bytes and says whether all of them went.
template <typename Put>
int write_next(clfwbpf_dev* dev, Put put) {
  const vku8* data = nullptr;
  const fwbpf_pkt_hdr* h = nullptr;
  const int r = clfwbpf_get_pkt_ptr(dev, &data, &h);
  if (r != 0) return r;
  if (h->pkt_len == 0) return 0;
  const clfwbpf_pcap_pkt_hdr ph = {h->pkt_sec, h->pkt_usec, h->pkt_len, h->pkt_wire_len};
  if (!put(&ph, sizeof ph)) return -98;
  if (!put(data, h->pkt_len)) return -99;
  return 0;
}

}  // namespace

int clfwbpf_open_if(const char* if_name, clfwbpf_dev* dev) {
  if (if_name == nullptr) return -1;
  return open_at(dev, FWBPF_IF, if_name);
}

int clfwbpf_open_pre_filter(clfwbpf_dev* dev) { return open_at(dev, FWBPF_BEFORE, nullptr); }

int clfwbpf_open_pos_filter(clfwbpf_dev* dev) { return open_at(dev, FWBPF_AFTER, nullptr); }

int clfwbpf_open_app(clfwbpf_dev* dev) { return open_at(dev, FWBPF_APP, nullptr); }

int clfwbpf_set_filter(clfwbpf_dev* dev, const char* filter) {
  if (dev->d < 0) return -2;
  bpf_program prog{};
  if (filter == nullptr || compile(filter, &prog) != 0) return -1;
  static_assert(sizeof(bpf_insn) == sizeof(fwbpf_insn));
  fwbpf_program rq{};
  int r = 0;
  if (prog.bf_len > UINT16_MAX) {
    r = -3;  // more than the request can name
  } else {
    rq.bf_len = static_cast<vku16>(prog.bf_len);
    rq.bf_insns = reinterpret_cast<fwbpf_insn*>(prog.bf_insns);
    if (fw_kdev_ioctl(dev->d, FWBPF_IOC_SETFILTER, &rq) != 0) r = -3;
  }
  pcap_freecode(&prog);
  return r;
}

int clfwbpf_get_pkt_ptr(clfwbpf_dev* dev, const vku8** p, const fwbpf_pkt_hdr** ph) {
  *p = nullptr;
  *ph = nullptr;
  if (dev->d < 0) return -1;
  const size_t left = dev->pos < dev->endpos ? dev->endpos - dev->pos : 0;
  if (left < kHdrLen)
    if (const int r = refill(dev); r != 0) return r;
  const fwbpf_pkt_hdr* h = reinterpret_cast<const fwbpf_pkt_hdr*>(dev->buf + dev->pos);
  const vku64 next = vku64{dev->pos} + kHdrLen + h->pkt_len;
  if (next > dev->endpos) {
    dev->pos = dev->endpos;  // the rest of this read cannot be followed
    return -4;
  }
  *ph = h;
  *p = dev->buf + dev->pos + kHdrLen;
  dev->pos = static_cast<size_t>(next);
  return 0;
}

int clfwbpf_get_pkt(clfwbpf_dev* dev, vku8* buf, vku32* buf_len) {
  const vku8* data = nullptr;
  const fwbpf_pkt_hdr* h = nullptr;
  const int r = clfwbpf_get_pkt_ptr(dev, &data, &h);
  if (r != 0) return r;
  if (*buf_len >= h->pkt_len) {
    std::memcpy(buf, data, h->pkt_len);
    *buf_len = h->pkt_len;
  } else {
    std::memcpy(buf, data, *buf_len);
  }
  return 0;
}

int clfwbpf_create_pcap_zfile(const char* f_name, gzFile* pf) {
  *pf = nullptr;
  const int fd = open(f_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  gzFile gz = gzdopen(fd, "wb");
  if (gz == nullptr) {
    close(fd);
    unlink(f_name);
    return -1;
  }
  if (gzwrite(gz, &kPcapHdr, sizeof kPcapHdr) != static_cast<int>(sizeof kPcapHdr)) {
    gzclose(gz);  // the file goes: nothing to sync
    unlink(f_name);
    return -2;
  }
  *pf = gz;
  return 0;
}

int clfwbpf_write_pcap_hdr(FILE* f) { return fwrite(&kPcapHdr, 1, sizeof kPcapHdr, f) == sizeof kPcapHdr ? 0 : -2; }

int clfwbpf_write_pkt_to_pcap_zfile(gzFile f, clfwbpf_dev* dev) {
  return write_next(
      dev, [f](const void* b, size_t n) { return gzwrite(f, b, static_cast<unsigned>(n)) == static_cast<int>(n); });
}

int clfwbpf_write_pkt_to_pcap_file(FILE* f, clfwbpf_dev* dev) {
  return write_next(dev, [f](const void* b, size_t n) { return fwrite(b, 1, n, f) == n; });
}

void clfwbpf_close(clfwbpf_dev* dev) {
  if (dev->lock_len != 0) munlock(dev->lock_start, dev->lock_len);
  dev->lock_start = nullptr;
  dev->lock_len = 0;
  if (dev->d >= 0) fw_kdev_close(dev->d);
  dev->d = -1;
  dev->pos = dev->endpos = 0;
}

int clfwbpf_get_fd(const clfwbpf_dev* dev) { return dev->d; }
