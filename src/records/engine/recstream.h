// Large array documents as streams.  rec_pack and rec_unpack hold the whole
// document as a tree, which for a table of tens of thousands of records costs
// many times the records themselves; these write the same text piece by piece
// and read it while parsing, so that beyond the records only one item is
// held at a time.
//
// They take the simple documents only: an array with the count first, every
// row a text (RK_TEXT) or an integer directly under the item, without flags,
// older names, defaults from other members, ranges, bits or conditions.  Any
// other table gives REC_INVALID_PARAMETER and nothing is written or read.
#pragma once

#include <cstddef>

#include "records/engine/recfield.h"

// Takes `n` bytes of the document; false stops the writing.
typedef bool (*RecSink)(void* ctx, const char* data, size_t n);

// Writes exactly the text rec_pack gives for the same records (RD_INDENTED
// and RD_EMPTY_DOC documents), handing it to `sink` in pieces; a null sink
// only measures it.  *len (when given) receives the document's length.
// 0; REC_INVALID_PARAMETER for a table these functions do not take;
// REC_OUT_OF_MEMORY for a text rec_pack refuses as too long; 1 when the sink
// stopped the writing.
int rec_pack_stream(const RecDocSpec* spec, const void* recs, int count, RecSink sink, void* ctx, size_t* len);

// Where the document comes from: up to `len` bytes into `buf`, 0 at its end,
// -1 when it cannot be read.
typedef int (*RecSource)(void* ctx, char* buf, int len);
// Takes one record read (its bytes are reused for the next); not 0 stops
// the reading with that result.
typedef int (*RecTake)(void* ctx, const void* rec);

// Reads an RD_COUNT_LENIENT document from `source`, handing each item's
// record to `take` in document order.  The records are those rec_unpack
// gives for the same text: the first *count handed (fewer than handed only
// in a document that puts its count after the items).  0; REC_PARSE_ERROR
// when the text is not well formed or the source failed (the records handed
// are then none of the document's); REC_INVALID_PARAMETER for a table not
// taken; or `take`'s result.
int rec_unpack_stream(const RecDocSpec* spec, RecSource source, void* src_ctx, RecTake take, void* take_ctx,
                      int* count);
