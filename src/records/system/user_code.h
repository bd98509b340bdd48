// User codes: the stable number by which the firewall knows a user of an
// authenticator, kept by fwpersonad, replicated raw to the cluster and
// stored as the document `/data/user_codes`.
#pragma once

#include <cstddef>
#include <vector>

#include "records/engine/recstream.h"
#include "runtime/types/vktypes.h"

enum { USER_CODE_NAME_SIZE = 64, USER_CODE_AUTH_SIZE = 37 };

// Carried raw between cluster members; host byte order.
typedef struct clfwverify_user_code_ {
  char username[USER_CODE_NAME_SIZE];
  char authenticator[USER_CODE_AUTH_SIZE];  // empty for a smart-card user
  char group[USER_CODE_NAME_SIZE];          // the group when the code was made; not part of the key
  vki32 first_logon;                        // seconds since 1970, 0 when not known
  vku32 code;
} clfwverify_user_code;
static_assert(sizeof(clfwverify_user_code) == 176);
static_assert(offsetof(clfwverify_user_code, authenticator) == 64 && offsetof(clfwverify_user_code, group) == 101);
static_assert(offsetof(clfwverify_user_code, first_logon) == 168 && offsetof(clfwverify_user_code, code) == 172);

// Always builds a document: no records give `n_user_codes` 0 and no items.
// The text is released with free.
int empacota_user_codes(char** text, int* len, const clfwverify_user_code* recs, int count);

// Lenient: a missing or unreadable count is no codes, a count above the
// items present reads the items present, and every element of an item is
// optional.  A NULL text or a length of 0 gives -3.  The array is released
// with free; any failure gives NULL and 0.
int desempacota_user_codes(const char* text, int len, clfwverify_user_code** recs, int* count);

// The same document as a stream, for tables too large to hold as a tree
// (rec_pack_stream, rec_unpack_stream): the writer hands exactly
// empacota_user_codes' text to `sink` in pieces (a null sink only measures
// it into *len); 0, or 1 when the sink stopped it.
int empacota_user_codes_stream(const clfwverify_user_code* recs, int count, RecSink sink, void* ctx, size_t* len);

// The reader appends to `out` exactly the records desempacota_user_codes
// gives for the text `source` hands over, every text terminated; on any
// failure `out` is left as it was.  0; -2 a text that is not well formed or
// a source that failed; -4 no memory.
int desempacota_user_codes_stream(RecSource source, void* ctx, std::vector<clfwverify_user_code>* out);
