// The mail exchanger lookup: one MX query through the resolver, and a reader
// of the answer that checks every length against the bytes received.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "runtime/types/vkcursor.h"
#include "store/mail/vksendmail.h"

namespace {

constexpr size_t kAnswerSize = 4096;
constexpr size_t kMaxName = 255;
constexpr int kMaxJumps = 64;  // compression pointers followed for one name
constexpr vku16 kTypeMx = 15;

std::mutex g_ns_lock;
bool g_ns_set = false;
sockaddr_in g_ns{};

bool get_be16(VkCursor& c, vku16* v) {
  vku8 b[2];
  if (!c.get_bytes(b, 2)) return false;
  *v = static_cast<vku16>(b[0] << 8 | b[1]);
  return true;
}

// A name at `off` of the message, following compression pointers (each
// must point backwards, so no loop can form); false when malformed.
bool read_name(const vku8* msg, size_t len, size_t off, std::string* name) {
  name->clear();
  size_t total = 0;
  for (int jumps = 0;;) {
    if (off >= len) return false;
    vku8 n = msg[off];
    if (n == 0) return true;
    if ((n & 0xC0) == 0xC0) {
      if (off + 1 >= len || ++jumps > kMaxJumps) return false;
      size_t to = static_cast<size_t>(n & 0x3F) << 8 | msg[off + 1];
      if (to >= off) return false;
      off = to;
      continue;
    }
    if ((n & 0xC0) != 0 || off + 1 + n > len) return false;
    total += n + 1u;
    if (total > kMaxName) return false;
    if (!name->empty()) *name += '.';
    name->append(reinterpret_cast<const char*>(msg + off + 1), n);
    off += 1u + n;
  }
}

// Steps the cursor over a name where it stands (its own bytes only).
bool skip_name(VkCursor& c) {
  for (;;) {
    vku8 n;
    if (!c.get_u8(&n)) return false;
    if (n == 0) return true;
    if ((n & 0xC0) == 0xC0) return c.skip(1);
    if ((n & 0xC0) != 0 || !c.skip(n)) return false;
  }
}

}  // namespace

int vk_mx_parse(const vku8* answer, size_t len, std::string* host) {
  host->clear();
  VkCursor c(answer, len);
  vku16 id, flags, qd, an, ns, ar;
  if (!get_be16(c, &id) || !get_be16(c, &flags) || !get_be16(c, &qd) || !get_be16(c, &an) || !get_be16(c, &ns) ||
      !get_be16(c, &ar))
    return -1;
  if ((flags & 0x8000) == 0 || (flags & 0x000F) != 0) return -1;  // not a reply, or an error
  for (vku16 i = 0; i < qd; i++)
    if (!skip_name(c) || !c.skip(4)) return -1;
  bool found = false;
  vku16 best = 0;
  std::string chosen;  // handed on only once the whole answer has been read
  for (vku16 i = 0; i < an; i++) {
    vku16 type, cls, rdlen;
    if (!skip_name(c) || !get_be16(c, &type) || !get_be16(c, &cls) || !c.skip(4) || !get_be16(c, &rdlen)) return -1;
    const size_t rdata = static_cast<size_t>(c.data() - answer);
    VkCursor rd(c.data(), c.left());
    if (!c.skip(rdlen)) return -1;
    if (type != kTypeMx) continue;
    vku16 pref;
    std::string name;
    if (rdlen < 3 || !get_be16(rd, &pref) || !read_name(answer, rdata + rdlen, rdata + 2, &name)) return -1;
    if (!found || pref < best) {
      chosen = std::move(name);
      best = pref;
      found = true;
    }
  }
  if (!found || chosen.empty()) return -1;
  *host = std::move(chosen);
  return 0;
}

bool vk_mail_host_ok(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char ch : host) {
    bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

void vksendmail_set_name_server(const char* ipv4, int port) {
  std::lock_guard<std::mutex> hold(g_ns_lock);
  g_ns_set = false;
  if (ipv4 == nullptr || port <= 0 || port > 65535) return;
  g_ns = sockaddr_in{};
  g_ns.sin_family = AF_INET;
  g_ns.sin_port = htons(static_cast<uint16_t>(port));
  g_ns_set = inet_pton(AF_INET, ipv4, &g_ns.sin_addr) == 1;
}

bool vksendmail_name_server(sockaddr_in* out) {
  std::lock_guard<std::mutex> hold(g_ns_lock);
  if (g_ns_set) *out = g_ns;
  return g_ns_set;
}

int vk_mx_lookup(const char* domain, std::string* host) {
  sockaddr_in ns;
  return vk_mx_lookup_at(vksendmail_name_server(&ns) ? &ns : nullptr, domain, host);
}

int vk_mx_lookup_at(const sockaddr_in* ns, const char* domain, std::string* host) {
  host->clear();
  if (domain == nullptr || domain[0] == '\0') return -1;
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return -1;
  if (ns != nullptr) {
    st.nscount = 1;
    st.nsaddr_list[0] = *ns;
  }
  vku8 answer[kAnswerSize];
  int n = res_nquery(&st, domain, ns_c_in, ns_t_mx, answer, sizeof answer);
  res_nclose(&st);
  // A reply cut to the buffer reports its full length.
  if (n <= 0) return -1;
  if (vk_mx_parse(answer, std::min<size_t>(static_cast<size_t>(n), sizeof answer), host) != 0) return -1;
  if (!vk_mail_host_ok(*host)) {
    host->clear();
    return -2;
  }
  return 0;
}
