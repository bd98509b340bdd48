// user_codes.tab: fwpersonad's user codes in the gzip container.  Only the
// session daemon's saver writes it, always through a temporary file and a
// rename, so a reader sees the old table or the new one whole.  A busy
// appliance holds tens of thousands of codes, whose document as a tree costs
// many times the table: the document is written as it is made and read as it
// is inflated, never held whole.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"

namespace {

// The shortest item our writer makes (every text empty) takes about this
// many bytes, so a payload holds at most its length over it in records:
// room for them is taken at once rather than copied as the table grows.
// The length field is the file's word, not a promise: what it can make us
// reserve before any record is read is bounded (16384 records, under 3 MB);
// a larger table grows as its records come.
constexpr int kItemBytes = 128;
constexpr size_t kMostReserved = 1u << 14;

struct Payload {
  VkGzLoad* in;
  bool damaged = false;
};

int read_payload(void* ctx, char* buf, int len) {
  auto* p = static_cast<Payload*>(ctx);
  const long n = p->in->read(buf, static_cast<size_t>(len));
  if (n < 0) p->damaged = true;
  return n < 0 ? -1 : static_cast<int>(n);
}

// Whether the rest of the payload, and the gzip member after it, are whole:
// a damaged file is reported as the container's failure, as its reader
// would find it before parsing.
bool container_whole(VkGzLoad* in, bool damaged) {
  char scratch[8192];
  long n = 0;
  while (!damaged && (n = in->read(scratch, sizeof scratch)) > 0) {
  }
  return !damaged && n == 0 && in->finish() == 0;
}

bool to_file(void* ctx, const char* data, size_t n) { return static_cast<VkGzSave*>(ctx)->write(data, n) == 0; }

}  // namespace

int clfwverify_read_codes(std::vector<clfwverify_user_code>* codes) {
  if (codes == nullptr) return 1;
  codes->clear();
  VkGzLoad in;
  const int rc = in.open(vk_root_path(CLFWVERIFY_CODES_FILE).c_str());
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return rc;
  try {
    codes->reserve(std::min(static_cast<size_t>(in.length() / kItemBytes), kMostReserved));
  } catch (const std::bad_alloc&) {
    // Only a hint: the records read still find their room as they come.
  }
  Payload p{&in};
  const int doc = in.length() > 0 ? desempacota_user_codes_stream(read_payload, &p, codes) : 1;
  if (!container_whole(&in, p.damaged)) {
    codes->clear();
    return -2;
  }
  if (doc != 0) {
    codes->clear();
    return doc == -4 ? -4 : 1;
  }
  return 0;
}

int clfwverify_load_codes(clfwverify_user_code** codes, int* count) {
  if (codes == nullptr || count == nullptr) return 1;
  *codes = nullptr;
  *count = 0;
  std::vector<clfwverify_user_code> recs;
  const int rc = clfwverify_read_codes(&recs);
  if (rc != 0 || recs.empty()) return rc;
  auto* out = static_cast<clfwverify_user_code*>(std::malloc(recs.size() * sizeof(clfwverify_user_code)));
  if (out == nullptr) return -4;
  std::memcpy(out, recs.data(), recs.size() * sizeof(clfwverify_user_code));
  *codes = out;
  *count = static_cast<int>(recs.size());
  return 0;
}

int clfwverify_save_codes(const clfwverify_user_code* codes, int count) {
  // The length leads the container: the document is measured first, then
  // written as it is made.
  size_t len = 0;
  if (empacota_user_codes_stream(codes, count, nullptr, nullptr, &len) != 0 || len > INT_MAX) return 1;
  const std::string path = vk_root_path(CLFWVERIFY_CODES_FILE);
  VkGzSave out;
  int rc = out.open(path.c_str(), vk_root_path(CLFWVERIFY_CODES_TEMP).c_str(), 0640, static_cast<int>(len));
  if (rc != 0) return rc;
  if (empacota_user_codes_stream(codes, count, to_file, &out, nullptr) != 0) return -2;  // dropped with `out`
  if ((rc = out.commit()) != 0) return rc;
  fw_chown(path.c_str(), "root", "daemon");
  send_signal(vk_pid_file_path("fweventd").c_str(), SIGWINCH);
  return 0;
}
