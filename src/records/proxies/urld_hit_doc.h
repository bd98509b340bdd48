// The URL analyzer's saved hits as the document `/data/urld_hits`:
// `n_hits` first, then one `hit` per array element with its categories as
// one `cat` per number in the set and `n_cats` after them.  The serial
// number is not carried.
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/urld_hit.h"

extern const RecDocSpec kUrldHitsDoc;

// A count of 0 still gives a document.
int empacota_www_sess(char** text, int* len, const fwsitefilterd_saved_hit* hits, int count);
// A new zero-filled array in one block, released with free.  NULL text or
// length 0 gives -3; a missing or zero `n_hits` gives no array and 0; a
// count above the hits present reads those present, and the array is never
// larger than that.
int desempacota_www_sess(const char* text, int len, fwsitefilterd_saved_hit** hits, int* count);
