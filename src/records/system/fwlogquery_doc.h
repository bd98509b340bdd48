// What the query document unit shares with the result appender: the result
// records' tables and the query's packer and reader steps.
#pragma once

#include "records/engine/recfield.h"
#include "records/system/fwlogquery.h"

// The end times of a connection end keep the blank that has always followed
// them inside their elements.
inline constexpr char kLogEndTime[] = "log.u.log.d.final_conn.final_t";
inline constexpr char kLog6EndTime[] = "log6.d.final_conn.final_t";

// The rows of one result record of a query of this type; NULL for a type
// whose records have no elements.
const RecTable* fwlogquery_res_rows(vki32 type);

// empacota_scanlog.
int fwlogquery_pack_query(char** text, int* len, const fwlogquery_ctx* ctx, int msg_size, int mod_size);
// The argument rules of the query readers; *empty for empty input.
int fwlogquery_query_args(const char* text, int len, const fwlogquery_ctx* ctx, const int* msg_size,
                          const int* mod_size, bool* empty);
// The context from a parsed document, as desempacota_scanlog gives it.
int fwlogquery_read_query(RecDoc* doc, fwlogquery_ctx* ctx, int* msg_size, int* mod_size);
// The `scanlogRes` records of the context's type (NULL for none); the
// context's `how_many` becomes the number of records returned.
int fwlogquery_read_records(const char* text, int len, fwlogquery_ctx* ctx, fwlogquery_resdata** res);
