// The streamed user-code reader against the tree reader on arbitrary bytes:
// both must give the same result and the same records, whatever the pieces
// the text arrives in (the first byte chooses their size); the records read
// are then written by both writers, which must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/system/user_code.h"

namespace {

struct Pieces {
  const char* data;
  size_t left;
  size_t piece;
};

int next_piece(void* ctx, char* buf, int len) {
  auto* p = static_cast<Pieces*>(ctx);
  size_t n = p->piece < p->left ? p->piece : p->left;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  std::memcpy(buf, p->data, n);
  p->data += n;
  p->left -= n;
  return static_cast<int>(n);
}

bool append_to(void* ctx, const char* data, size_t n) {
  static_cast<std::string*>(ctx)->append(data, n);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const size_t piece = data[0] == 0 ? 65536 : data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int len = static_cast<int>(size - 1);

  clfwverify_user_code* recs = nullptr;
  int n = 0;
  const int tree_rc = desempacota_user_codes(text, len, &recs, &n);
  std::vector<clfwverify_user_code> streamed;
  Pieces src{text, size - 1, piece};
  const int stream_rc = desempacota_user_codes_stream(next_piece, &src, &streamed);
  if (stream_rc != tree_rc || streamed.size() != static_cast<size_t>(n)) std::abort();
  if (n > 0 && std::memcmp(streamed.data(), recs, streamed.size() * sizeof(clfwverify_user_code)) != 0) std::abort();
  std::free(recs);

  char* packed = nullptr;
  int packed_len = 0;
  if (empacota_user_codes(&packed, &packed_len, streamed.data(), static_cast<int>(streamed.size())) != 0) std::abort();
  std::string written;
  if (empacota_user_codes_stream(streamed.data(), static_cast<int>(streamed.size()), append_to, &written, nullptr) !=
          0 ||
      written != std::string(packed, static_cast<size_t>(packed_len)))
    std::abort();
  std::free(packed);
  return 0;
}
