// Arbitrary bytes as the administrators file: only whole records are read,
// and every text handed on is terminated within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/auth/fwuser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tipo_usuario> recs;
  fwuser_parse(data, size, &recs);
  if (recs.size() != size / sizeof(tipo_usuario)) std::abort();
  for (const tipo_usuario& u : recs) {
    if (strnlen(u.login, sizeof u.login) == sizeof u.login) std::abort();
    if (strnlen(u.nome, sizeof u.nome) == sizeof u.nome) std::abort();
  }
  return 0;
}
