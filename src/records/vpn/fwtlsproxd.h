// The users logged in through the SSL proxy daemon, as the document
// `/data/fwtlsproxd_user`.
#pragma once

#include "runtime/types/vktypes.h"

constexpr int FWTLSPROXD_SECRET_SIZE = 40;

struct fwtlsproxd_user {
  vku16 context;
  vku32 cli_addr;  // IPv4 address, network order
  char name[64];
  char profile[64];
  char domain[37];
  long log_time;
  vku32 http_serial_num;
  vku8 secret[FWTLSPROXD_SECRET_SIZE];  // raw bytes, carried as Base64
};

// -3 for NULL outputs; no array or a count not above 0 gives a NULL text,
// length 0 and 0.  The text is released with free.
int empacota_fwtlsproxd_user(char** buffer, int* len, const fwtlsproxd_user* users, int n_reg);
// A new array released with free.  Empty input (NULL or length 0) gives
// NULL and 0; a text beginning with NUL does not parse.  A negative count
// fails with -4, a count beyond the `user` elements present or a user
// lacking any element fails; on failure the outputs are NULL and 0.
int desempacota_fwtlsproxd_user(const char* buffer, int len, fwtlsproxd_user** users, int* n_reg);
