// The query context document and the deletion request as tables; the
// result records as tables too, which the result reader reads and the result
// appender (fwlogquery_res.cpp) writes, so both sides share one list of
// element names.
#include "records/system/fwlogquery_doc.h"

#include <memory>

namespace {

// The context and the two pairs of table dimensions the document carries
// beside it: the counts its elements hold, and the caller's, which size the
// table on both sides.
struct ScanlogDoc {
  fwlogquery_ctx ctx;
  vki32 msg_size;
  vki32 mod_size;
  // The table is sized by this pair and not by the counts above, which a read replaces with
  // whatever the document claims. When packing, both pairs hold the same numbers; when reading,
  // this one is set from the caller's arguments before the first element is read.
  vki32 tab_msg;
  vki32 tab_mod;
};
using D = ScanlogDoc;

// The rule numbers have always been written under names ending in a dot;
// readers take the plain names first and fall back to those.
constexpr RecField kLogFilterRows[] = {
    RF_NUM(D, ctx.filter.log.ip_src, "filter.log.ip_src", 0, 0),
    RF_NUM(D, ctx.filter.log.mask_src, "filter.lg.mask_src", 0, 0),
    RF_NUM(D, ctx.filter.log.ip_dst, "filter.log.ip_dst", 0, 0),
    RF_NUM(D, ctx.filter.log.mask_dst, "filter.lg.mask_dst", 0, 0),
    RF_NUM(D, ctx.filter.log.action, "filter.log.action", 0, 0),
    RF_NUM(D, ctx.filter.log.prior, "filter.log.prior", 0, 0),
    RF_NUM(D, ctx.filter.log.module, "filter.log.module", 0, 0),
    RF_NUM(D, ctx.filter.log.protocol, "filter.log.protocol", 0, 0),
    RF_NUM(D, ctx.filter.log.n_user, "filter.log.n_user", 0, 0),
    RF_NUM(D, ctx.filter.log.n_prof, "filter.log.n_prof", 0, 0),
    RF_NUM(D, ctx.filter.log.n_rule, "filter.log.n_rule.", RF_NO_READ, 0),
    RF_ALT(RF_NUM(D, ctx.filter.log.n_rule, "filter.log.n_rule", RF_NO_WRITE, 0), "filter.log.n_rule."),
    RF_NUM(D, ctx.filter.log.port, "filter.log.port", 0, 0),
    RF_NUM(D, ctx.filter.log.porta_valida, "filter.log.porta_valida", 0, 0),
    RF_NUM(D, ctx.filter.log.passa_tudo, "filter.log.passa_tudo", 0, 0),
};
constexpr RecTable kLogFilter = REC_TABLE(D, kLogFilterRows);

// The length of the event table is the product of these two members; at full size that is 391 x 51
// = 19941 bytes, exactly the room in msg_mod.
constexpr RecBytesSpec kMsgModSpec = REC_BYTES_TABLE_SPEC(D, tab_msg, tab_mod);
// The document's own counts go to msg_size and mod_size, while the bytes between them and
// passa_tudo are measured by the tab_ pair through kMsgModSpec. Keeping them apart lets
// fwlogquery_read_query check the counts before handing them back.
constexpr RecField kEveFilterRows[] = {
    RF_TEXT(D, ctx.filter.eve.complemento, "filter.eve.complemento", 0),
    RF_NUM(D, msg_size, "filter.eve.msg_size", 0, 0),
    RF_NUM(D, mod_size, "filter.eve.mod_size", 0, 0),
    RF_BYTES_FIXED(D, ctx.filter.eve.msg_mod, "filter.eve.msg_mod", 0, kMsgModSpec),
    RF_NUM(D, ctx.filter.eve.passa_tudo, "filter.eve.passa_tudo", 0, 0),
};
constexpr RecTable kEveFilter = REC_TABLE(D, kEveFilterRows);

constexpr RecField kStatFilterRows[] = {RF_NUM(D, ctx.filter.stat.stat_num, "filter.stat.stat_num", 0, 0)};
constexpr RecTable kStatFilter = REC_TABLE(D, kStatFilterRows);

// Addresses are 16-byte values here, with prefix lengths where the IPv4 filter has masks. The
// dotted rule name is n_rule6., with a 6 that the plain name lacks, so neither name can be derived
// from the other. RF_NO_READ and RF_NO_WRITE give each of the two rows one direction, so the
// shared member is written once.
constexpr RecField kLog6FilterRows[] = {
    RF_IPV6(D, ctx.filter.log6.ip_src, "filter.log6.ip_src", 0),
    RF_IPV6(D, ctx.filter.log6.ip_dst, "filter.log6.ip_dst", 0),
    RF_NUM(D, ctx.filter.log6.prefix_src, "filter.log6.prefix_src", 0, 0),
    RF_NUM(D, ctx.filter.log6.prefix_dst, "filter.log6.prefix_dst", 0, 0),
    RF_NUM(D, ctx.filter.log6.action, "filter.log6.action", 0, 0),
    RF_NUM(D, ctx.filter.log6.prior, "filter.log6.prior", 0, 0),
    RF_NUM(D, ctx.filter.log6.module, "filter.log6.module", 0, 0),
    RF_NUM(D, ctx.filter.log6.protocol, "filter.log6.protocol", 0, 0),
    RF_NUM(D, ctx.filter.log6.n_user, "filter.log6.n_user", 0, 0),
    RF_NUM(D, ctx.filter.log6.n_prof, "filter.log6.n_prof", 0, 0),
    RF_NUM(D, ctx.filter.log6.n_rule, "filter.log6.n_rule6.", RF_NO_READ, 0),
    RF_ALT(RF_NUM(D, ctx.filter.log6.n_rule, "filter.log6.n_rule", RF_NO_WRITE, 0), "filter.log6.n_rule6."),
    RF_NUM(D, ctx.filter.log6.port, "filter.log6.port", 0, 0),
    RF_NUM(D, ctx.filter.log6.porta_valida, "filter.log6.porta_valida", 0, 0),
    RF_NUM(D, ctx.filter.log6.passa_tudo, "filter.log6.passa_tudo", 0, 0),
};
constexpr RecTable kLog6Filter = REC_TABLE(D, kLog6FilterRows);

// The four filters share the bytes of one union, so exactly one table may apply to a context: type
// 1, for instance, selects kEveFilter. A new query type needs a case here as well as an entry in
// kResTables and kResDocs.
constexpr RecCase kFilterCases[] = {
    {FWLOGQUERY_LOG, &kLogFilter},
    {FWLOGQUERY_EVE, &kEveFilter},
    {FWLOGQUERY_STAT, &kStatFilter},
    {FWLOGQUERY_LOG6, &kLog6Filter},
};
// The last argument is the variant to try when no case matches. There is none here, so a type
// outside 0 to 3 selects no filter table.
constexpr RecVariantSpec kFilter = REC_VARIANT_SPEC(D, ctx.type, 0, kFilterCases, nullptr);

// The type row must stay ahead of the variant, which picks its table from ctx.type. On a read that
// member holds the caller's old value until this row has replaced it, and the filter would be read
// into the wrong union member.
constexpr RecField kScanlogRows[] = {
    RF_NUM(D, ctx.type, "type", RF_REQ, 0),          RF_NUM(D, ctx.skip, "skip", RF_REQ, 0),
    RF_NUM(D, ctx.how_many, "how_many", RF_REQ, 0),  RF_NUM(D, ctx.init, "init", RF_REQ, 0),
    RF_NUM(D, ctx.final, "final", RF_REQ, 0),        RF_VARIANT(0, kFilter),
    RF_NUM(D, ctx.search_size, "search_size", 0, 0),
};
constexpr RecTable kScanlogTable = REC_TABLE(D, kScanlogRows);
// This description serves packing; fwlogquery_read_query goes to kScanlogTable directly and spells
// the path /data/scanlog_ctx itself, so the collection name and that path must change together.
constexpr RecDocSpec kScanlogDoc{.collection = "scanlog_ctx", .rows = &kScanlogTable, .flags = RD_INDENTED};

// Both signs are tested before the product, since two negative counts would multiply to a positive
// one. The product is taken in 64 bits: 65536 x 65536 would not fit an int. Just the product is
// limited, not each side: 391 x 51 = 19941 fits, 392 x 51 = 19992 does not.
bool dims_fit(int msg_size, int mod_size) {
  return msg_size > 0 && mod_size > 0 &&
         static_cast<long long>(msg_size) * mod_size <= static_cast<long long>(FWLOGQUERY_MSG_MOD_SIZE);
}

// ---- result records

using Rd = fwlogquery_resdata;

// Each counter travels as the Base64 of its 8 bytes as stored.
template <typename M>
constexpr RecField counter_row(const char* elem, size_t off) {
  // The row below is built for a fixed 8-byte block whatever M is, so a counter of another width
  // has to stop the build here; otherwise the row would cover too few bytes or run into the next
  // member.
  static_assert(sizeof(M) == 8, "a counter is 8 bytes");
  return rec_detail::block<vku8[8]>(elem, 0, off, 0);
}
// Takes a member path within the result record and supplies both its type, for the width check,
// and its offset, so the two cannot disagree.
#define RF_COUNTER(m, elem) counter_row<REC_MT(Rd, m)>(elem, REC_OFF(Rd, m))

// An 8-bit member masked by a bit above its width is 0 for every record:
// the case of every record that no earlier case took.
constexpr vki64 kAnyValueMask = 0x100;

// Shared by the event and packet-log tables, which copy these rows by index. A row added here
// reaches neither table until its index is added to both.
constexpr RecField kLogHeadRows[] = {
    RF_NUM(Rd, log.timestamp, "log.timestamp", 0, 0), RF_NUM(Rd, log.prioridade, "log.prioridade", 0, 0),
    RF_NUM(Rd, log.tipo_msg, "log.tipo_msg", 0, 0),   RF_NUM(Rd, log.modulo, "log.modulo", 0, 0),
    RF_NUM(Rd, log.tipo, "log.tipo", 0, 0),           RF_NUM(Rd, log.action, "log.action", 0, 0),
};

// The two texts overlay the packet-log record in the union u, so this table fits records of an
// event query and no others.
constexpr RecField kEveResRows[] = {
    kLogHeadRows[0],
    kLogHeadRows[1],
    kLogHeadRows[2],
    kLogHeadRows[3],
    kLogHeadRows[4],
    kLogHeadRows[5],
    RF_TEXT(Rd, log.u.eve.msg, "log.u.eve.msg", RF_UTF8_PAIRS),
    RF_TEXT(Rd, log.u.eve.msg2, "log.u.eve.msg2", RF_UTF8_PAIRS),
};

// The log record is packed, so its counters start at offset 18: four of 8 bytes end at 50, where
// inicio_t stands. That is no multiple of 8, and the counter rows treat them as plain byte blocks.
constexpr RecField kLogFinalRows[] = {
    RF_NUM(Rd, log.u.log.d.final_conn.inicio_t, "log.u.log.d.final_conn.inicio_t", 0, 0),
    RF_NUM(Rd, log.u.log.d.final_conn.final_t, kLogEndTime, 0, 0),
    RF_COUNTER(log.u.log.d.final_conn.counter.bytes_sent, "log.u.log.d.final_conn.counter/bytes_sent"),
    RF_COUNTER(log.u.log.d.final_conn.counter.bytes_rcvd, "log.u.log.d.final_conn.counter/bytes_rcvd"),
    RF_COUNTER(log.u.log.d.final_conn.counter.pkts_sent, "log.u.log.d.final_conn.counter/pkts_sent"),
    RF_COUNTER(log.u.log.d.final_conn.counter.pkts_rcvd, "log.u.log.d.final_conn.counter/pkts_rcvd"),
};
constexpr RecTable kLogFinal = REC_TABLE(Rd, kLogFinalRows);
// The member `group` has no row, so it does not travel in the document; in a record read back it
// keeps the zeros of the new array.
constexpr RecField kLogPktRows[] = {
    RF_NUM(Rd, log.u.log.d.pkt.spi, "log.u.log.d.pkt.spi", 0, 0),
    RF_NUM(Rd, log.u.log.d.pkt.rule_num, "log.u.log.d.pkt.rule_num", 0, 0),
    RF_NUM(Rd, log.u.log.d.pkt.prof_num, "log.u.log.d.pkt.prof_num", 0, 0),
    RF_NUM(Rd, log.u.log.d.pkt.user_num, "log.u.log.d.pkt.user_num", 0, 0),
    RF_TEXT(Rd, log.u.log.d.pkt.if_origem, "log.u.log.d.pkt.if_origem", RF_UTF8_PAIRS),
    RF_NUM(Rd, log.u.log.d.pkt.count, "log.u.log.d.pkt.count", 0, 0),
    RF_NUM(Rd, log.u.log.d.pkt.status, "log.u.log.d.pkt.status", 0, 0),
    RF_NUM(Rd, log.u.log.d.pkt.flags, "log.u.log.d.pkt.flags", 0, 0),
};
constexpr RecTable kLogPkt = REC_TABLE(Rd, kLogPktRows);
constexpr RecCase kLogPktCase[] = {{0, &kLogPkt}};
// Matches whatever the action is: 'F' is 0x46, and 0x46 & 0x100 is 0, the value of the one case.
// The member tested is the unsigned log.action and not the signed u.log.action, because a negative
// value widened with its sign has that bit set (-1 & 0x100 is 0x100) and would miss the case.
constexpr RecVariantSpec kLogPktAny = REC_VARIANT_SPEC(Rd, log.action, kAnyValueMask, kLogPktCase, nullptr);
constexpr RecCase kLogEndCase[] = {{'F', &kLogFinal}};
// A mask of 0 compares the whole value. An action of 'F' takes the connection-end rows; anything
// else passes on to kLogPktAny, which accepts it as a packet.
constexpr RecVariantSpec kLogEnd = REC_VARIANT_SPEC(Rd, log.u.log.action, 0, kLogEndCase, &kLogPktAny);

// The row for u.log.action must come before the variant at the end, which decides by that member
// how the union d is read.
constexpr RecField kLogResRows[] = {
    kLogHeadRows[0],
    kLogHeadRows[1],
    kLogHeadRows[2],
    kLogHeadRows[3],
    kLogHeadRows[4],
    kLogHeadRows[5],
    RF_NUM(Rd, log.u.log.ip_src, "log.u.log.ip_src", 0, 0),
    RF_NUM(Rd, log.u.log.ip_dst, "log.u.log.ip_dst", 0, 0),
    RF_NUM(Rd, log.u.log.port_src, "log.u.log.port_src", 0, 0),
    RF_NUM(Rd, log.u.log.port_dst, "log.u.log.port_dst", 0, 0),
    RF_NUM(Rd, log.u.log.protocolo, "log.u.log.protocolo", 0, 0),
    RF_NUM(Rd, log.u.log.action, "log.u.log.action", 0, 0),
    RF_VARIANT(0, kLogEnd),
};

constexpr RecField kStatResRows[] = {
    RF_NUM(Rd, stat.timestamp, "stat.timestamp", 0, 0),       RF_NUM(Rd, stat.stat_num, "stat.stat_num", 0, 0),
    RF_COUNTER(stat.data.bytes_sent, "stat.data/bytes_sent"), RF_COUNTER(stat.data.bytes_rcvd, "stat.data/bytes_rcvd"),
    RF_COUNTER(stat.data.pkts_sent, "stat.data/pkts_sent"),   RF_COUNTER(stat.data.pkts_rcvd, "stat.data/pkts_rcvd"),
};

// This record is not packed: d starts at 48 and the four counters end at 80, where inicio_t
// stands. Offsets are taken from the members, so the tables of the two record layouts cannot be
// exchanged even though their rows look alike.
constexpr RecField kLog6FinalRows[] = {
    RF_NUM(Rd, log6.d.final_conn.inicio_t, "log6.d.final_conn.inicio_t", 0, 0),
    RF_NUM(Rd, log6.d.final_conn.final_t, kLog6EndTime, 0, 0),
    RF_COUNTER(log6.d.final_conn.counter.bytes_sent, "log6.d.final_conn.counter/bytes_sent"),
    RF_COUNTER(log6.d.final_conn.counter.bytes_rcvd, "log6.d.final_conn.counter/bytes_rcvd"),
    RF_COUNTER(log6.d.final_conn.counter.pkts_sent, "log6.d.final_conn.counter/pkts_sent"),
    RF_COUNTER(log6.d.final_conn.counter.pkts_rcvd, "log6.d.final_conn.counter/pkts_rcvd"),
};
constexpr RecTable kLog6Final = REC_TABLE(Rd, kLog6FinalRows);
constexpr RecField kLog6PktRows[] = {
    RF_NUM(Rd, log6.d.pkt.spi, "log6.d.pkt.spi", 0, 0),
    RF_NUM(Rd, log6.d.pkt.rule_num, "log6.d.pkt.rule_num", 0, 0),
    RF_NUM(Rd, log6.d.pkt.prof_num, "log6.d.pkt.prof_num", 0, 0),
    RF_NUM(Rd, log6.d.pkt.user_num, "log6.d.pkt.user_num", 0, 0),
    RF_TEXT(Rd, log6.d.pkt.if_origem, "log6.d.pkt.if_origem", RF_UTF8_PAIRS),
    RF_NUM(Rd, log6.d.pkt.count, "log6.d.pkt.count", 0, 0),
    RF_NUM(Rd, log6.d.pkt.status, "log6.d.pkt.status", 0, 0),
    RF_NUM(Rd, log6.d.pkt.flags, "log6.d.pkt.flags", 0, 0),
};
constexpr RecTable kLog6Pkt = REC_TABLE(Rd, kLog6PktRows);
constexpr RecCase kLog6PktCase[] = {{0, &kLog6Pkt}};
constexpr RecVariantSpec kLog6PktAny = REC_VARIANT_SPEC(Rd, log6.action, kAnyValueMask, kLog6PktCase, nullptr);
constexpr RecCase kLog6EndCase[] = {{'F', &kLog6Final}};
// Works as kLogEnd does, with log6.action deciding both steps: 'F' gives kLog6Final, while 'A'
// (0x41) fails that case, masks to 0 in kLog6PktAny and gives kLog6Pkt.
constexpr RecVariantSpec kLog6End = REC_VARIANT_SPEC(Rd, log6.action, 0, kLog6EndCase, &kLog6PktAny);

// Again the action is placed ahead of the variant that depends on it; protocol and action_taken
// may follow the ports, since nothing is chosen by them.
constexpr RecField kLog6ResRows[] = {
    RF_NUM(Rd, log6.timestamp, "log6.timestamp", 0, 0),
    RF_NUM(Rd, log6.prioridade, "log6.prioridade", 0, 0),
    RF_NUM(Rd, log6.tipo_msg, "log6.tipo_msg", 0, 0),
    RF_NUM(Rd, log6.modulo, "log6.modulo", 0, 0),
    RF_NUM(Rd, log6.action, "log6.action", 0, 0),
    RF_IPV6(Rd, log6.ipv6_src, "log6.ipv6_src", 0),
    RF_IPV6(Rd, log6.ipv6_dst, "log6.ipv6_dst", 0),
    RF_NUM(Rd, log6.port_src, "log6.port_src", 0, 0),
    RF_NUM(Rd, log6.port_dst, "log6.port_dst", 0, 0),
    RF_NUM(Rd, log6.protocol, "log6.protocol", 0, 0),
    RF_NUM(Rd, log6.action_taken, "log6.action_taken", 0, 0),
    RF_VARIANT(0, kLog6End),
};

// Indexed by the query type, so the order must be that of fwlogquery_type: 0 log, 1 event, 2
// statistics, 3 IPv6 log. The documents below point into this array by the same numbers.
constexpr RecTable kResTables[] = {
    REC_TABLE(Rd, kLogResRows),
    REC_TABLE(Rd, kEveResRows),
    REC_TABLE(Rd, kStatResRows),
    REC_TABLE(Rd, kLog6ResRows),
};

// The records of one kind: counted before they are read, and refused (-8)
// when the count promises more items than stand in the document.
constexpr RecDocSpec kResDocs[] = {
    {.collection = "scanlogRes", .item = "scanlog_res", .count_name = "n_scanlog_res", .rows = &kResTables[0]},
    {.collection = "scanlogRes", .item = "scanlog_res", .count_name = "n_scanlog_res", .rows = &kResTables[1]},
    {.collection = "scanlogRes", .item = "scanlog_res", .count_name = "n_scanlog_res", .rows = &kResTables[2]},
    {.collection = "scanlogRes", .item = "scanlog_res", .count_name = "n_scanlog_res", .rows = &kResTables[3]},
};

// ---- deletion request

constexpr RecField kRegDelRows[] = {
    RF_NUM(fwloga_reg_del, first_day, "first_day", RF_REQ, 0),
    RF_NUM(fwloga_reg_del, last_day, "last_day", RF_REQ, 0),
    RF_NUM(fwloga_reg_del, what, "what", RF_REQ, 0),
};
constexpr RecTable kRegDelTable = REC_TABLE(fwloga_reg_del, kRegDelRows);
constexpr RecDocSpec kRegDelDoc{.collection = "reg_del", .rows = &kRegDelTable, .flags = RD_INDENTED};

}  // namespace

// The type may come from a document or a raw context, so it is checked before it is used as an
// index. The table returned is static and must not be freed; NULL means the type has no rows.
const RecTable* fwlogquery_res_rows(vki32 type) {
  return type >= FWLOGQUERY_LOG && type <= FWLOGQUERY_LOG6 ? &kResTables[type] : nullptr;
}

int fwlogquery_pack_query(char** text, int* len, const fwlogquery_ctx* ctx, int msg_size, int mod_size) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  // Checked ahead of the context, so bad dimensions are refused even when there is nothing to
  // pack. By now the outputs are already NULL and 0, which is what the caller sees on this return.
  if (!dims_fit(msg_size, mod_size)) return REC_INVALID_PARAMETER;
  if (ctx == nullptr) return REC_OK;
  // Held on the heap, as the context alone takes 20024 bytes of stack otherwise.
  auto d = std::make_unique<ScanlogDoc>();
  d->ctx = *ctx;
  d->msg_size = d->tab_msg = msg_size;
  d->mod_size = d->tab_mod = mod_size;
  return rec_pack_one(&kScanlogDoc, text, len, d.get());
}

// Expects pointers already checked by fwlogquery_query_args, since it dereferences all of them at
// once. Work is done on a copy that starts from the caller's context, so bytes no row touches come
// back as they were.
int fwlogquery_read_query(RecDoc* doc, fwlogquery_ctx* ctx, int* msg_size, int* mod_size) {
  auto d = std::make_unique<ScanlogDoc>();
  d->ctx = *ctx;
  d->tab_msg = *msg_size;
  d->tab_mod = *mod_size;
  int rc = rec_read_fields(doc, "/data/scanlog_ctx", &kScanlogTable, d.get());
  // What was read before a failing element stays with the caller.
  *ctx = d->ctx;
  // desempacota_scanlog admits only dimensions above 0, so a zero tab_msg after the read marks a
  // table that was not read. The document's counts are then tested like a caller's: 100 x 10 is
  // handed back, whereas 400 x 51 = 20400 exceeds the table and leaves the caller's numbers in
  // place.
  if (rc == REC_OK && d->ctx.type == FWLOGQUERY_EVE && d->tab_msg != 0 && dims_fit(d->msg_size, d->mod_size)) {
    *msg_size = d->msg_size;
    *mod_size = d->mod_size;
  }
  return rc;
}

// Separates bad arguments from empty input, so that a reader can return success without parsing. A
// NULL text is accepted with a length of 0 alone. The order of the tests for *empty matters: the
// first byte is looked at once the text is known to be there and its length positive.
int fwlogquery_query_args(const char* text, int len, const fwlogquery_ctx* ctx, const int* msg_size,
                          const int* mod_size, bool* empty) {
  *empty = false;
  if (ctx == nullptr || msg_size == nullptr || mod_size == nullptr || (text == nullptr && len != 0))
    return REC_INVALID_PARAMETER;
  if (!dims_fit(*msg_size, *mod_size)) return REC_INVALID_PARAMETER;
  *empty = text == nullptr || len <= 0 || text[0] == '\0';
  return REC_OK;
}

// Call it after the context has been read, because ctx->type selects the record table. For a type
// outside 0 to 3 it succeeds with a count of 0 and does not write *res, so the caller must have
// set that to NULL. On failure how_many keeps its earlier value.
int fwlogquery_read_records(const char* text, int len, fwlogquery_ctx* ctx, fwlogquery_resdata** res) {
  int n = 0;
  int rc = REC_OK;
  // Records of a kind without elements say nothing.
  if (ctx->type >= FWLOGQUERY_LOG && ctx->type <= FWLOGQUERY_LOG6)
    rc = rec_unpack_array(&kResDocs[ctx->type], text, len, res, &n);
  // In a result the context counts the records returned: a caller walking
  // the array by it never steps past its end.
  if (rc == REC_OK) ctx->how_many = n;
  return rc;
}

int empacota_scanlog(char** text, int* len, const fwlogquery_ctx* ctx, int msg_size, int mod_size) {
  return fwlogquery_pack_query(text, len, ctx, msg_size, mod_size);
}

int desempacota_scanlog(const char* text, int len, fwlogquery_ctx* ctx, int* msg_size, int* mod_size) {
  bool empty = false;
  int rc = fwlogquery_query_args(text, len, ctx, msg_size, mod_size, &empty);
  // Empty input ends here with success, before a document is built, which is why the context and
  // both dimensions stay untouched.
  if (rc != REC_OK || empty) return rc;
  // A constructor cannot return a code, so the outcome of parsing arrives through rc and must be
  // tested before doc is used.
  RecDoc doc(text, len, &rc);
  if (rc != REC_OK) return rc;
  return fwlogquery_read_query(&doc, ctx, msg_size, mod_size);
}

int empacota_fwloga_reg_del(char** text, int* len, const fwloga_reg_del* req) {
  return rec_pack_one(&kRegDelDoc, text, len, req);
}

int desempacota_fwloga_reg_del(const char* text, int len, fwloga_reg_del** req) {
  if (req == nullptr) return REC_INVALID_PARAMETER;
  // The engine hands back an untyped allocation, so it goes through a void pointer first. *req is
  // assigned on failure too, replacing whatever the caller had there, so an old request must be
  // freed beforehand.
  void* out = nullptr;
  int rc = rec_unpack_one_new(&kRegDelDoc, text, len, &out);
  *req = static_cast<fwloga_reg_del*>(out);
  return rc;
}
