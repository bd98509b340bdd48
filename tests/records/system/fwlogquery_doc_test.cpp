// The log query documents: the context of every kind round-trips (the rule
// number included), the reader's element rules, the result document as one
// line that xmllint and iconv accept and that reads back to the same
// records, and the deletion request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/system/fwlogquery.h"
#include "sysdoc_support.h"

namespace {

// The default table dimensions for packing and reading here. Arguments writes them out as 391 and
// 51, and 391 * 51 = 19941 is the size of the decoded event table.
constexpr int kMsgs = FWLOGQUERY_N_MSGS;
constexpr int kMods = FWLOGQUERY_N_MODULES;

// Gives the common fields values with a trap in them: final is negative, and search_size is above
// the signed 64-bit maximum of about 9.2e18. how_many is 0, so a result packed from this context
// holds no records until a test raises it.
std::unique_ptr<fwlogquery_ctx> new_ctx(fwlogquery_type type) {
  auto c = std::make_unique<fwlogquery_ctx>();
  // The tests compare contexts with memcmp, so the parts of the filter that a kind does not use
  // must be zero too.
  std::memset(c.get(), 0, sizeof(*c));
  c->type = type;
  c->skip = 10;
  c->how_many = 0;
  c->init = 1700000000;
  c->final = -1;
  c->search_size = 18000000000000000000ULL;
  return c;
}

// The null-record and bad-dimension answers are tested in Arguments; this helper expects success
// and passes the text through take_text.
std::string pack_query(const fwlogquery_ctx* c, int msgs = kMsgs, int mods = kMods) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_scanlog(&text, &len, c, msgs, mods), 0);
  return take_text(text, len);
}

// The document goes to xmllint on standard input. The output is returned untrimmed, which does no
// harm to its use below, since base64 -d skips newlines.
std::string xpath(const std::string& doc, const std::string& expr) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", expr, "-"}, &out, &doc), 0) << expr;
  return out;
}

TEST(LogQueryDoc, EveryKindRoundTrips) {
  std::vector<std::unique_ptr<fwlogquery_ctx>> ctxs;
  auto log = new_ctx(FWLOGQUERY_LOG);
  // The mask of all ones and the rule number 7 are looked up by element name further down, so
  // changing them here breaks those checks.
  log->filter.log = {16885952u, 0xFFFFFFFFu, 1, 2, 3, 4, 5, 6, 7, 8, 7, 65535, 1, 1};
  ctxs.push_back(std::move(log));
  auto eve = new_ctx(FWLOGQUERY_EVE);
  std::strcpy(eve->filter.eve.complemento, "caf\xe9 & <co>");
  // The cast wraps at 256, for example 37 * 7 = 259 is stored as 3, so bytes above 127 and zeros
  // appear throughout the table.
  for (int i = 0; i < FWLOGQUERY_MSG_MOD_SIZE; i++) eve->filter.eve.msg_mod[i] = static_cast<vku8>(i * 7);
  eve->filter.eve.passa_tudo = 1;
  ctxs.push_back(std::move(eve));
  auto stat = new_ctx(FWLOGQUERY_STAT);
  stat->filter.stat.stat_num = -12;
  ctxs.push_back(std::move(stat));
  auto log6 = new_ctx(FWLOGQUERY_LOG6);
  // These are the bytes of 2001:db8::1, the text expected for ip_src near the end of this test.
  const vku8 a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::memcpy(log6->filter.log6.ip_src, a, 16);
  log6->filter.log6.ip_dst[15] = 1;
  log6->filter.log6.prefix_src = 64;
  log6->filter.log6.n_rule = 7;
  log6->filter.log6.port = 443;
  ctxs.push_back(std::move(log6));
  // A kind without a filter of its own: the document must carry the common elements and no element
  // that starts with "filter.".
  ctxs.push_back(new_ctx(static_cast<fwlogquery_type>(9)));
  for (const auto& c : ctxs) {
    std::string doc = pack_query(c.get());
    expect_sound_doc(doc);
    auto back = new_ctx(FWLOGQUERY_LOG);
    // new_ctx has already set the common fields to the expected values, so without this a field
    // the reader skips would still compare equal.
    std::memset(back.get(), 0, sizeof(*back));
    int msgs = kMsgs, mods = kMods;
    ASSERT_EQ(desempacota_scanlog(doc.c_str(), doc_len(doc), back.get(), &msgs, &mods), 0) << doc;
    EXPECT_EQ(std::memcmp(c.get(), back.get(), sizeof(*back)), 0) << doc;
    // Packing the context that was read must give the same text, which shows the two directions
    // agree on every element written.
    EXPECT_EQ(pack_query(back.get()), doc);
  }
  // The lookups from here on use positions in ctxs: 0 is the IPv4 log, 1 the events, 3 the IPv6
  // log and 4 the kind without a filter. Keep the order of the push_back calls.
  std::string log_doc = pack_query(ctxs[0].get());
  // The element names are part of the format exactly as spelled, with the trailing dot here and
  // the "filter.lg." prefix of the mask.
  EXPECT_NE(log_doc.find("<filter.log.n_rule.>7</filter.log.n_rule.>"), std::string::npos);
  EXPECT_NE(log_doc.find("<filter.lg.mask_src>4294967295</filter.lg.mask_src>"), std::string::npos);
  EXPECT_NE(pack_query(ctxs[3].get()).find("<filter.log6.ip_src>2001:db8::1</filter.log6.ip_src>"), std::string::npos);
  std::string other = pack_query(ctxs[4].get());
  EXPECT_EQ(other.find("filter."), std::string::npos);

  // The whole event table travels: 19941 bytes as the client decodes them.
  std::string table = xpath(pack_query(ctxs[1].get()), "string(//filter.eve.msg_mod)");
  std::string decoded;
  ASSERT_EQ(run_tool({"base64", "-d"}, &decoded, &table), 0);
  EXPECT_EQ(decoded.size(), 19941u);
}

TEST(LogQueryDoc, ReaderCases) {
  // Holds the five common elements, without which the read fails; %T is replaced by the type of
  // each case.
  const std::string head =
      "<data><scanlog_ctx><type>%T</type><skip>1</skip><how_many>2</how_many><init>3</init><final>4</final>";
  // Filter elements are optional, so each row succeeds. When both spellings of the rule number are
  // present the plain one wins, 3 over 7, and an IPv6 rule is also accepted under
  // "filter.log6.n_rule6.".
  struct Case {
    const char* what;
    int type;
    std::string rest;
    int rc;
    std::function<void(const fwlogquery_ctx&)> check;
  } cases[] = {
      {"common elements only", 0, "", 0,
       [](const fwlogquery_ctx& c) {
         EXPECT_EQ(c.how_many, 2);
         EXPECT_EQ(c.filter.log.action, 0u);
         EXPECT_EQ(c.search_size, 0u);
       }},
      {"module missing keeps the action", 0,
       "<filter.log.action>5</filter.log.action><filter.log.prior>x</filter.log.prior>", 0,
       [](const fwlogquery_ctx& c) {
         // An unreadable prior becomes 0 without failing the read or disturbing the action read
         // before it.
         EXPECT_EQ(c.filter.log.action, 5u);
         EXPECT_EQ(c.filter.log.prior, 0u);
       }},
      {"plain rule name first", 0, "<filter.log.n_rule>3</filter.log.n_rule><filter.log.n_rule.>7</filter.log.n_rule.>",
       0, [](const fwlogquery_ctx& c) { EXPECT_EQ(c.filter.log.n_rule, 3u); }},
      {"IPv6 rule under its written name", 3, "<filter.log6.n_rule6.>9</filter.log6.n_rule6.>", 0,
       [](const fwlogquery_ctx& c) { EXPECT_EQ(c.filter.log6.n_rule, 9u); }},
      {"empty and bad IPv6 addresses", 3,
       "<filter.log6.ip_src></filter.log6.ip_src><filter.log6.ip_dst>1.2.3.4</filter.log6.ip_dst>"
       "<search_size>-1</search_size>",
       0,
       [](const fwlogquery_ctx& c) {
         // An empty address and an IPv4 address in an IPv6 element both leave 16 zero bytes.
         for (int i = 0; i < 16; i++) EXPECT_EQ(c.filter.log6.ip_src[i] | c.filter.log6.ip_dst[i], 0);
         // "-1" is accepted for the unsigned size and wraps to 2^64 - 1.
         EXPECT_EQ(c.search_size, 18446744073709551615ULL);
       }},
      {"short table leaves the rest zero", 1,
       "<filter.eve.msg_size>2</filter.eve.msg_size><filter.eve.mod_size>3</filter.eve.mod_size>"
       "<filter.eve.msg_mod>AQI=</filter.eve.msg_mod>",
       0,
       [](const fwlogquery_ctx& c) {
         // "AQI=" decodes to the two bytes 1 and 2, fewer than the 2 * 3 = 6 the dimensions
         // announce; the read succeeds and the following bytes stay zero.
         EXPECT_EQ(c.filter.eve.msg_mod[0], 1);
         EXPECT_EQ(c.filter.eve.msg_mod[1], 2);
         EXPECT_EQ(c.filter.eve.msg_mod[2], 0);
       }},
  };
  for (const Case& c : cases) {
    std::string doc = head + c.rest + "</scanlog_ctx></data>";
    doc.replace(doc.find("%T"), 2, std::to_string(c.type));
    auto ctx = new_ctx(FWLOGQUERY_LOG);
    // The checks expect 0 for absent elements, so the values from new_ctx have to go first.
    std::memset(ctx.get(), 0, sizeof(*ctx));
    int msgs = kMsgs, mods = kMods;
    ASSERT_EQ(desempacota_scanlog(doc.c_str(), doc_len(doc), ctx.get(), &msgs, &mods), c.rc) << c.what;
    c.check(*ctx);
  }
}

// The document's table dimensions reach the caller only when the table was
// read and they describe a table that fits.
TEST(LogQueryDoc, TableDimensionsAndFailures) {
  // In the first row eight base64 characters decode to 6 bytes, exactly 2 * 3, and the dimensions
  // are handed over. In the third, 200000 * 3 = 600000 is far more than the 19941 bytes of the
  // table, so the read still succeeds but the caller's dimensions stay.
  struct Case {
    std::string doc;
    int rc;
    int msgs, mods;
    vki32 skip;
  } cases[] = {
      {"<type>1</type><skip>1</skip><how_many>1</how_many><init>1</init><final>1</final>"
       "<filter.eve.msg_size>2</filter.eve.msg_size><filter.eve.mod_size>3</filter.eve.mod_size>"
       "<filter.eve.msg_mod>AAAAAAAA</filter.eve.msg_mod>",
       0, 2, 3, 1},
      {"<type>1</type><skip>1</skip><how_many>1</how_many><init>1</init><final>1</final>"
       "<filter.eve.msg_size>2</filter.eve.msg_size><filter.eve.mod_size>3</filter.eve.mod_size>",
       0, 10, 20, 1},  // no table
      {"<type>1</type><skip>1</skip><how_many>1</how_many><init>1</init><final>1</final>"
       "<filter.eve.msg_size>200000</filter.eve.msg_size><filter.eve.mod_size>3</filter.eve.mod_size>"
       "<filter.eve.msg_mod>AAAA</filter.eve.msg_mod>",
       0, 10, 20, 1},  // a table that would not fit
      {"<type>1</type><skip>1</skip><how_many>1</how_many><init>1</init><final>1</final>"
       "<filter.eve.msg_size>2</filter.eve.msg_size><filter.eve.mod_size>3</filter.eve.mod_size>"
       "<filter.eve.msg_mod>A A</filter.eve.msg_mod>",
       0, 10, 20, 1},                                                 // a table that does not decode
      {"<type>0</type><skip>6</skip><init>1</init>", -5, 10, 20, 6},  // what was read stays
      {"<type>0</type><skip>x</skip>", -2, 10, 20, 0},
  };
  for (const Case& c : cases) {
    std::string doc = "<data><scanlog_ctx>" + c.doc + "</scanlog_ctx></data>";
    auto ctx = new_ctx(FWLOGQUERY_LOG);
    std::memset(ctx.get(), 0, sizeof(*ctx));
    // Valid dimensions that no document here contains, so 10 and 20 afterwards mean the reader
    // left them alone.
    int msgs = 10, mods = 20;
    EXPECT_EQ(desempacota_scanlog(doc.c_str(), doc_len(doc), ctx.get(), &msgs, &mods), c.rc) << c.doc;
    EXPECT_EQ(msgs, c.msgs) << c.doc;
    EXPECT_EQ(mods, c.mods) << c.doc;
    // Fields read before a failure are kept: skip is 6 when how_many is missing, and 0 when skip
    // itself is unreadable.
    EXPECT_EQ(ctx->skip, c.skip) << c.doc;
  }
}

TEST(LogQueryDoc, Arguments) {
  auto c = new_ctx(FWLOGQUERY_EVE);
  char* text = reinterpret_cast<char*>(1);
  int len = 5;
  // Refused are a zero, a negative, a table one message too large (392 * 51 = 19992 against 19941)
  // and one too large by far.
  for (auto [msgs, mods] : std::vector<std::pair<int, int>>{{0, 51}, {391, -1}, {392, 51}, {20000, 20000}})
    EXPECT_EQ(empacota_scanlog(&text, &len, c.get(), msgs, mods), -3);
  // No context is a success without a document, and it clears both outputs, which start as 1 and 5
  // to show it.
  EXPECT_EQ(empacota_scanlog(&text, &len, nullptr, 391, 51), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_scanlog(nullptr, &len, c.get(), 391, 51), -3);

  int msgs = 391, mods = 51;
  const char* doc = "<data/>";
  EXPECT_EQ(desempacota_scanlog(doc, 7, nullptr, &msgs, &mods), -3);
  EXPECT_EQ(desempacota_scanlog(doc, 7, c.get(), nullptr, &mods), -3);
  // A null text is refused only with a length other than 0; the loop below accepts it with length
  // 0.
  EXPECT_EQ(desempacota_scanlog(nullptr, 7, c.get(), &msgs, &mods), -3);
  int zero = 0;
  EXPECT_EQ(desempacota_scanlog(doc, 7, c.get(), &zero, &mods), -3);
  // Four forms of no input: null, empty, a text that starts with a zero byte, and a document
  // passed with length 0. All succeed and leave the context alone, as the skip of 10 from new_ctx
  // shows.
  for (auto [t, l] : std::vector<std::pair<const char*, int>>{{nullptr, 0}, {"", 0}, {"\0x", 2}, {doc, 0}}) {
    EXPECT_EQ(desempacota_scanlog(t, l, c.get(), &msgs, &mods), 0);
    EXPECT_EQ(c->skip, 10);  // untouched
  }
  // An unclosed element is a parse failure, -2, and not one of the empty inputs above.
  EXPECT_EQ(desempacota_scanlog("<data>", 6, c.get(), &msgs, &mods), -2);
}

// ---- results

fwlogquery_resdata zero_rec() {
  // Records are compared byte by byte, unions included, so each one starts from zero and a test
  // sets only the variant it uses.
  fwlogquery_resdata r;
  std::memset(&r, 0, sizeof(r));
  return r;
}

struct Result {
  std::string text;  // without the terminator
  // Counts the terminator, so it is one more than text.size().
  int len = 0;
};

Result pack_result(const fwlogquery_ctx* c, const fwlogquery_resdata* recs) {
  char* text = nullptr;
  Result r;
  EXPECT_EQ(empacota_fwlogquery_res(&text, &r.len, c, kMsgs, kMods, recs), 0);
  // The copy stops at the terminator, and the packer's buffer is released with free. The null test
  // matters because a std::string must not be built from a null pointer.
  r.text = text != nullptr ? std::string(text) : std::string();
  std::free(text);
  return r;
}

// The result as a file without its terminator, checked by the programs that
// read it.
void expect_readable(const Result& r) {
  // Pins the rule that the packed length includes the terminator; the file written below leaves it
  // out.
  EXPECT_EQ(static_cast<size_t>(r.len), r.text.size() + 1);
  TestRoot root;
  root.write("/res.xml", r.text);
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", root / "res.xml"}, &out), 0) << out;
  // Converting UTF-8 to UTF-8 changes nothing but makes iconv fail on an invalid byte sequence.
  EXPECT_EQ(run_tool({"iconv", "-f", "UTF-8", "-t", "UTF-8", root / "res.xml"}, &out), 0);
  // The search starts at the results, because the one-line rule covers them and not the query part
  // in front.
  EXPECT_EQ(r.text.find('\n', r.text.find("<scanlogRes>")), std::string::npos);  // one line
}

// The reader returns only a pointer, so n must be the number of records the document holds; a
// larger n would read past the array. r.len includes the terminator, which c_str() supplies.
std::vector<fwlogquery_resdata> unpack_result(const Result& r, fwlogquery_ctx* back, int n) {
  fwlogquery_resdata* recs = nullptr;
  EXPECT_EQ(desempacota_fwlogquery_res(r.text.c_str(), r.len, back, kMsgs, kMods, &recs), 0);
  std::vector<fwlogquery_resdata> v;
  if (recs != nullptr) v.assign(recs, recs + n);
  std::free(recs);
  return v;
}

TEST(LogQueryResult, OneRecordOfEachKindReadsBackEqual) {
  std::vector<std::pair<fwlogquery_type, std::vector<fwlogquery_resdata>>> results;
  fwlogquery_resdata ev = zero_rec();
  ev.log.timestamp = 1700000001;
  ev.log.tipo_msg = 390;
  ev.log.modulo = -3;
  ev.log.action = 200;
  // Both texts are filled with characters that grow when written: the Latin-1 byte takes two bytes
  // in UTF-8 and the ampersand five as an entity. This puts the largest demand on the packer's
  // buffer.
  for (int i = 0; i < 255; i++) ev.log.u.eve.msg[i] = i % 2 ? '&' : '\xe9';
  for (int i = 0; i < 511; i++) ev.log.u.eve.msg2[i] = i % 3 ? '\xe9' : '&';
  results.push_back({FWLOGQUERY_EVE, {ev}});

  fwlogquery_resdata end = zero_rec(), pkt = zero_rec();
  // The action picks the variant of the record: 'F' goes with final_conn and its counters, the
  // other letters used here with pkt. The same holds for the IPv6 records below.
  end.log.u.log.action = 'F';
  end.log.u.log.ip_src = 0xFFFFFFFFu;
  end.log.u.log.port_src = 65535;
  end.log.u.log.d.final_conn.inicio_t = -5;
  end.log.u.log.d.final_conn.final_t = 4000000000LL;
  end.log.u.log.d.final_conn.counter = {1, 2, 0xFFFFFFFFFFFFFFFFULL, 4};
  pkt.log.u.log.action = 'A';
  pkt.log.u.log.d.pkt.rule_num = 7;
  pkt.log.u.log.d.pkt.spi = 0x80000000u;
  std::strcpy(pkt.log.u.log.d.pkt.if_origem, "a<b\xe9");
  pkt.log.u.log.d.pkt.count = 255;
  pkt.log.u.log.d.pkt.flags = -1;
  results.push_back({FWLOGQUERY_LOG, {end, pkt}});

  fwlogquery_resdata st = zero_rec();
  st.stat.stat_num = 3;
  // Eight different bytes, so a change of byte order in the counter would not compare equal.
  st.stat.data = {10, 20, 30, 0x0102030405060708ULL};
  results.push_back({FWLOGQUERY_STAT, {st}});

  fwlogquery_resdata end6 = zero_rec(), pkt6 = zero_rec();
  end6.log6.action = 'F';
  end6.log6.ipv6_src[0] = 0xfe;
  end6.log6.ipv6_src[1] = 0x80;
  end6.log6.d.final_conn.final_t = 9;
  end6.log6.d.final_conn.counter.pkts_rcvd = 77;
  pkt6.log6.action = 'P';
  pkt6.log6.d.pkt.user_num = 4;
  std::strcpy(pkt6.log6.d.pkt.if_origem, "eth0&");
  results.push_back({FWLOGQUERY_LOG6, {end6, pkt6}});

  for (auto& [type, recs] : results) {
    auto c = new_ctx(type);
    // The packer gets a bare pointer to the records and takes their number from how_many.
    c->how_many = static_cast<vki32>(recs.size());
    Result r = pack_result(c.get(), recs.data());
    expect_readable(r);
    auto back = new_ctx(FWLOGQUERY_LOG);
    std::memset(back.get(), 0, sizeof(*back));
    auto got = unpack_result(r, back.get(), static_cast<int>(recs.size()));
    ASSERT_EQ(got.size(), recs.size()) << r.text;
    // Covers the whole union, so data written to the wrong variant fails as well.
    for (size_t i = 0; i < recs.size(); i++)
      EXPECT_EQ(std::memcmp(&got[i], &recs[i], sizeof(fwlogquery_resdata)), 0) << type << " record " << i;
    EXPECT_EQ(back->how_many, c->how_many);
  }

  auto c = new_ctx(FWLOGQUERY_LOG);
  c->how_many = 2;
  Result r = pack_result(c.get(), results[1].second.data());
  // Counters travel as base64 of their raw bytes: 1 as eight little-endian bytes is
  // "AQAAAAAAAAA=". The space after the time belongs to the format.
  EXPECT_NE(r.text.find("<log.u.log.d.final_conn.final_t>4000000000 </log.u.log.d.final_conn.final_t>"
                        "<log.u.log.d.final_conn.counter><bytes_sent>AQAAAAAAAAA=</bytes_sent>"),
            std::string::npos);
  // An address of all ones is written as a signed number here, while the mask in the query
  // document is written unsigned as 4294967295.
  EXPECT_NE(r.text.find("<log.u.log.ip_src>-1</log.u.log.ip_src>"), std::string::npos);
  EXPECT_NE(r.text.find("<log.u.log.d.pkt.if_origem>a&lt;b\xc3\xa9</log.u.log.d.pkt.if_origem>"), std::string::npos);
  EXPECT_EQ(r.text.find("group"), std::string::npos);
  c->type = FWLOGQUERY_EVE;
  c->how_many = 1;
  EXPECT_NE(pack_result(c.get(), results[0].second.data()).text.find("<log.u.eve.msg>\xc3\xa9&amp;\xc3\xa9"),
            std::string::npos);
}

TEST(LogQueryResult, NoRecordsIsTheQueryDocument) {
  auto c = new_ctx(FWLOGQUERY_LOG);
  fwlogquery_resdata rec = zero_rec();
  char* text = nullptr;
  int len = 0;
  // new_ctx sets how_many to 0, so the record passed in is not written and the text equals that of
  // pack_query.
  ASSERT_EQ(empacota_fwlogquery_res(&text, &len, c.get(), kMsgs, kMods, &rec), 0);
  EXPECT_EQ(take_text(text, len), pack_query(c.get()));

  // A kind without record elements writes the count alone and reads none.
  c->type = static_cast<fwlogquery_type>(8);
  c->how_many = 2;
  Result r = pack_result(c.get(), &rec);
  EXPECT_NE(r.text.find("<scanlogRes><n_scanlog_res>2</n_scanlog_res></scanlogRes></data>"), std::string::npos);
  auto back = new_ctx(FWLOGQUERY_LOG);
  // The reader returns no array for such a kind, so the 2 passed here is never used to read
  // records.
  EXPECT_TRUE(unpack_result(r, back.get(), 2).empty());
  EXPECT_EQ(back->how_many, 0);  // the records returned
}

TEST(LogQueryResult, RefusalsAndReaderFailures) {
  auto c = new_ctx(FWLOGQUERY_STAT);
  fwlogquery_resdata rec = zero_rec();
  char* text = reinterpret_cast<char*>(1);
  int len = 3;
  c->how_many = 1;
  // how_many is 1, so missing records are refused. With neither context nor records, two lines
  // down, the call succeeds without a document.
  EXPECT_EQ(empacota_fwlogquery_res(&text, &len, c.get(), kMsgs, kMods, nullptr), -3);
  EXPECT_EQ(empacota_fwlogquery_res(&text, &len, nullptr, kMsgs, kMods, &rec), -3);
  EXPECT_EQ(empacota_fwlogquery_res(&text, &len, nullptr, kMsgs, kMods, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_fwlogquery_res(&text, &len, c.get(), 0, kMods, &rec), -3);

  // Left without the closing data tag so that each case can append its own results part.
  const std::string q =
      "<data><scanlog_ctx><type>2</type><skip>1</skip><how_many>1</how_many><init>1</init><final>1</final>"
      "</scanlog_ctx>";
  // A document without results is a success with no array. Within the results a missing count
  // gives -5, a count above the records -8 and a negative one -2. Bad values inside a record do
  // not fail the read, but an incomplete query does, even with good results after it.
  struct Case {
    std::string doc;
    int rc;
    bool array;
  } cases[] = {
      {q + "</data>", 0, false},
      {q + "<scanlogRes></scanlogRes></data>", -5, false},
      {q + "<scanlogRes><n_scanlog_res>3</n_scanlog_res><scanlog_res/><scanlog_res/></scanlogRes></data>", -8, false},
      {q + "<scanlogRes><n_scanlog_res>-1</n_scanlog_res></scanlogRes></data>", -2, false},
      {q + "<scanlogRes><n_scanlog_res>1</n_scanlog_res><scanlog_res><stat.stat_num>x</stat.stat_num>"
           "<stat.data><bytes_sent>@@</bytes_sent></stat.data></scanlog_res></scanlogRes></data>",
       0, true},
      {"<data><scanlog_ctx><type>2</type></scanlog_ctx><scanlogRes><n_scanlog_res>1</n_scanlog_res>"
       "<scanlog_res/></scanlogRes></data>",
       -5, false},
  };
  for (const Case& k : cases) {
    auto back = new_ctx(FWLOGQUERY_LOG);
    // An invalid start value, so a failed read passes the check below only if it sets the pointer
    // to null.
    fwlogquery_resdata* recs = reinterpret_cast<fwlogquery_resdata*>(1);
    EXPECT_EQ(desempacota_fwlogquery_res(k.doc.c_str(), doc_len(k.doc), back.get(), kMsgs, kMods, &recs), k.rc)
        << k.doc;
    EXPECT_EQ(recs != nullptr, k.array) << k.doc;
    if (recs != nullptr) {
      // The one case that returns an array has "x" for stat_num, which reads as 0.
      EXPECT_EQ(recs->stat.stat_num, 0);
    }
    std::free(recs);
  }
  fwlogquery_resdata* recs = nullptr;
  // The text is still unclosed here, so -3 and not a parse error shows that the arguments are
  // checked first.
  EXPECT_EQ(desempacota_fwlogquery_res(q.c_str(), doc_len(q), nullptr, kMsgs, kMods, &recs), -3);
  EXPECT_EQ(desempacota_fwlogquery_res(q.c_str(), doc_len(q), c.get(), kMsgs, kMods, nullptr), -3);
}

// ---- deletion

TEST(LogDeletionDoc, RoundTripAndRequiredElements) {
  fwloga_reg_del req{-3, 2000000000, 5};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_fwloga_reg_del(&text, &len, &req), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  fwloga_reg_del* back = nullptr;
  ASSERT_EQ(desempacota_fwloga_reg_del(doc.c_str(), doc_len(doc), &back), 0);
  EXPECT_EQ(std::memcmp(back, &req, sizeof(req)), 0);
  EXPECT_EQ(back->what, 5);  // the IPv6 packet logs
  std::free(back);
  // One document lacks what, the other has a last_day that is no number. Either one fails the
  // whole request, and the invalid start pointer must be replaced by null.
  for (const std::string bad : {"<data><reg_del><first_day>1</first_day><last_day>2</last_day></reg_del></data>",
                                "<data><reg_del><first_day>1</first_day><last_day>z</last_day><what>1</what>"
                                "</reg_del></data>"}) {
    back = reinterpret_cast<fwloga_reg_del*>(1);
    EXPECT_LT(desempacota_fwloga_reg_del(bad.c_str(), doc_len(bad), &back), 0);
    EXPECT_EQ(back, nullptr);
  }
  // No input is a success without a request, so callers have to test the pointer and not only the
  // code.
  EXPECT_EQ(desempacota_fwloga_reg_del(nullptr, 0, &back), 0);
  EXPECT_EQ(back, nullptr);
  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(empacota_fwloga_reg_del(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
