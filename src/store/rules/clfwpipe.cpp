/*
 * Turns a pipe entity into the kernel's pipe record and sends it.
 */
#include "store/rules/clfwpipe.h"

#include <algorithm>
#include <cstring>

#include "store/kernel/fwclcarg.h"

namespace {

constexpr vku32 kQueueInBytes = 8;
constexpr vki64 kMaxQueueBytes = 180000;
constexpr vki64 kMaxQueuePackets = 350;

// Packets, chosen by the entity's own bandwidth figure before the factor of 1024: 52223 gives 50,
// 52224 gives 350. These defaults may exceed the 350 that caps a given size.
vku32 default_queue(vki64 banda) {
  if (banda <= 52223) return 50;
  if (banda <= 820223) return 350;
  if (banda <= 1537023) return 500;
  return 1000;
}

}  // namespace

void clfw_pipe_of(const Entity* e, fwdn_pipe* out) {
  std::memset(out, 0, sizeof *out);
  const auto& p = e->u.pipe;
  out->pipe_nr = static_cast<vku32>(p.pipe_nr);
  out->bandwidth = static_cast<vku64>(p.banda) * 1024;
  out->rev_bandwidth = static_cast<vku64>(p.banda_volta) * 1024;
  std::memcpy(out->diffserv_dscp, p.diffserv_dscp, sizeof out->diffserv_dscp);
  // A negative size is no size: it is not taken as a huge queue.
  if (p.queue_size > 0 && p.queue_unit == 0) {
    // Capped before multiplying so that the product fits 32 bits: a size of 1000000 becomes 176,
    // then 180224 bytes, which the next line cuts to 180000; 175 stays 179200.
    out->fs.qsize = static_cast<vku32>(std::min<vki64>(p.queue_size, kMaxQueueBytes / 1024 + 1) * 1024);
    out->fs.qsize = std::min<vku32>(out->fs.qsize, kMaxQueueBytes);
    out->fs.flags_fs |= kQueueInBytes;
  } else if (p.queue_size > 0) {
    out->fs.qsize = static_cast<vku32>(std::min<vki64>(p.queue_size, kMaxQueuePackets));
  } else {
    out->fs.qsize = default_queue(p.banda);
  }
}

int fw_envia_pipe_ent(const Entity* e) {
  if (e == nullptr) return 1;
  fwdn_pipe p;
  clfw_pipe_of(e, &p);
  fw_init();
  return fw_envia_pipe(&p) == 0 ? 0 : 1;
}
