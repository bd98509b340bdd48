// Arbitrary bytes as an answer of fwallowd, taken by a context with three
// requests pending (test and consume, list, reset; ids 1 to 3).  Every
// result is one the reader documents, every request taken got exactly one
// callback, the queue's counts stay true, and a list file is only looked
// for in the run directory of a root where none exists.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/quota/clfwallow.h"

namespace {

int g_calls = 0;
void count(void*, int, clfwallow_data*) { g_calls++; }

bool documented(int rc) {
  switch (rc) {
    case 0:
    case -3:
    case -4:
    case CLFWALLOW_NOTHING_PENDING:
    case CLFWALLOW_TYPE_MISMATCH:
    case CLFWALLOW_BAD_FILE_NAME:
    case CLFWALLOW_BAD_MAGIC:
    case CLFWALLOW_LIST_UNREADABLE:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A root where nothing lies: no list file the answer names can exist.
  setenv("VEKMAR_ROOT", "/nonexistent/vk-fuzz-root", 1);
  clfwallow_ctx_data ctx{};
  ctx.s = -1;
  ctx.max_pending_ops = 3;
  clfwallow_op* ops[3];
  for (int i = 0; i < 3; i++) {
    ops[i] = static_cast<clfwallow_op*>(std::calloc(1, sizeof(clfwallow_op)));
    ops[i]->cli_cb = count;
    ops[i]->op = i + 1;
    ops[i]->id = static_cast<vku32>(i + 1);
    ops[i]->prev = i > 0 ? ops[i - 1] : nullptr;
    if (i > 0) ops[i - 1]->next = ops[i];
  }
  ctx.pending_ops.first = ops[0];
  ctx.pending_ops.last = ops[2];
  ctx.n_pending_ops = 3;
  g_calls = 0;

  clfwallow_data result{};
  const int rc = clfwallow_take_answer(&ctx, data, size, &result);
  // The daemon's own statuses pass through as they are.
  int status = 0;
  if (size >= sizeof(fwallowd_answer)) std::memcpy(&status, data + offsetof(fwallowd_answer, status), sizeof status);
  if (!documented(rc) && rc != status) std::abort();
  if (result.items != nullptr) std::abort();  // no list file can be read here
  if (g_calls != 3 - ctx.n_pending_ops) std::abort();
  int n = 0;
  for (clfwallow_op* op = ctx.pending_ops.first; op != nullptr; op = op->next) n++;
  if (n != ctx.n_pending_ops || ctx.n_non_resp_pending != 0) std::abort();
  while (clfwallow_op* op = ctx.pending_ops.first) {
    ctx.pending_ops.first = op->next;
    std::free(op);
  }
  return 0;
}
