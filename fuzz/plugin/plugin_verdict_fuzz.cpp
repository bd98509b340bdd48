// Datagrams where the plug-in waits for fwvpnlinkd's verdict on a credential
// check (tag 0x01020304, user "alice"), as the wait reads them.  The input is
// a series of datagrams, each a 2-byte big-endian length (modulo 2048) and
// that many bytes; a refusal of the check follows the last, so every wait
// ends.  The first datagram that is exactly a verdict, on that tag and for
// that user, decides; anything else is passed over: the wait accepts only
// when that datagram accepts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plugin/fwvpnlink_plugin.h"

namespace {

constexpr vku32 kTag = 0x01020304;
constexpr const char* kUser = "alice";
constexpr int kMaxDatagrams = 32;  // within the socket's send buffer

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  int expected = -1;
  size_t at = 0;
  for (int i = 0; i < kMaxDatagrams && at + 2 <= size; ++i) {
    size_t len = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % 2048;
    at += 2;
    if (len > size - at) len = size - at;
    if (send(pair[0], data + at, len, MSG_DONTWAIT) != static_cast<ssize_t>(len)) std::abort();
    const int verdict = fwvpnlink_plugin::read_verdict(data + at, static_cast<long>(len), kTag, kUser);
    if (verdict > 1 || verdict < -1) std::abort();
    if (expected < 0) expected = verdict;
    at += len;
  }
  fwvpnlink_verdict refusal{};
  refusal.tag = kTag;
  std::strcpy(refusal.username, kUser);
  if (send(pair[0], &refusal, sizeof refusal, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof refusal)) std::abort();
  fwvpnlink_ctx ctx{};
  ctx.sock = pair[1];
  ctx.wait_seconds = 20;
  const bool accepted = fwvpnlink_plugin::wait_verdict(&ctx, kTag, kUser);
  if (accepted != (expected == 1)) std::abort();
  close(pair[0]);
  close(pair[1]);
  return 0;
}
