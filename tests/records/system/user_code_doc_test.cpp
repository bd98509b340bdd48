// The user-code document: round trips, the lenient reader, a table of
// 50,000 codes, and the streamed writer and reader against the tree ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/system/user_code.h"
#include "sysdoc_support.h"

namespace {

// Checks two writer and reader pairs for the user-code document: one works on a whole text in
// memory, the other streams through callbacks. make_codes supplies predictable records, pack and
// Unpacked drive the in-memory pair, and pack_streamed, next_piece and read_both bring in the
// streamed one. The earlier tests pin down the in-memory pair with round trips and lenient cases.
// The later ones use it as the reference, and ask the stream for the same bytes, return codes and
// records.
struct Unpacked {
  clfwverify_user_code* recs = nullptr;
  int n = -1;
  int rc;
  explicit Unpacked(const std::string& doc) { rc = desempacota_user_codes(doc.c_str(), doc_len(doc), &recs, &n); }
  ~Unpacked() { std::free(recs); }
};

std::string pack(const clfwverify_user_code* recs, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_user_codes(&text, &len, recs, n), 0);
  return take_text(text, len);
}

// Record i is derived from i alone: i = 4 gives user000004, ldap1, group 4, a first logon of
// 1700000004 and code 5. The vector zeroes its records first, so the bytes behind each text are
// zero, which the memcmp comparisons in the tests rely on.
std::vector<clfwverify_user_code> make_codes(int n) {
  std::vector<clfwverify_user_code> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    std::snprintf(v[i].username, sizeof(v[i].username), "user%06d", i);
    std::snprintf(v[i].authenticator, sizeof(v[i].authenticator), "ldap%d", i % 3);
    std::snprintf(v[i].group, sizeof(v[i].group), "group %d", i % 7);
    v[i].first_logon = 1700000000 + i;
    v[i].code = static_cast<vku32>(i + 1);
  }
  return v;
}

TEST(UserCodeDoc, RoundTripIncludingRawTexts) {
  std::vector<clfwverify_user_code> v = make_codes(3);
  std::memset(v[0].username, 'u', sizeof(v[0].username));  // raw from a peer: no terminator
  std::snprintf(v[1].username, sizeof(v[1].username), "**IP**_0a000001");
  std::memset(v[1].authenticator, 0, sizeof(v[1].authenticator));
  std::string doc = pack(v.data(), 3);
  expect_sound_doc(doc);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 3);
  // The name went out as 64 bytes without a terminator and comes back as 63 characters and a NUL.
  // The expected record gets the same cut before the bytes are compared.
  v[0].username[63] = '\0';
  EXPECT_EQ(std::memcmp(u.recs, v.data(), 3 * sizeof(clfwverify_user_code)), 0);
  EXPECT_EQ(pack(u.recs, u.n), doc);
}

TEST(UserCodeDoc, LenientReader) {
  const std::string item = "<user_code><username>a</username><code>5</code></user_code>";
  struct Case {
    const char* what;
    std::string doc;
    // Number of records expected. The return code is 0 in every case: a missing, unreadable or
    // zero count yields no records even with an item present, and a count that is too high yields
    // the items found.
    int n;
  } cases[] = {
      {"three said, two there",
       "<data><user_codes><n_user_codes>3</n_user_codes>" + item + item + "</user_codes></data>", 2},
      {"no count", "<data><user_codes>" + item + "</user_codes></data>", 0},
      {"bad count", "<data><user_codes><n_user_codes>many</n_user_codes>" + item + "</user_codes></data>", 0},
      {"count 0", "<data><user_codes><n_user_codes>0</n_user_codes>" + item + "</user_codes></data>", 0},
      {"item without code",
       "<data><user_codes><n_user_codes>1</n_user_codes><user_code><group>g</group></user_code></user_codes></data>",
       1},
  };
  for (const Case& c : cases) {
    Unpacked u(c.doc);
    ASSERT_EQ(u.rc, 0) << c.what;
    ASSERT_EQ(u.n, c.n) << c.what;
    if (c.n == 0) {
      EXPECT_EQ(u.recs, nullptr) << c.what;
    }
  }
  // Index 4 is the item without a code, so this depends on the table's order. The absent code
  // reads as 0 and the group is still taken.
  Unpacked no_code(cases[4].doc);
  EXPECT_EQ(no_code.recs[0].code, 0u);
  EXPECT_STREQ(no_code.recs[0].group, "g");
  clfwverify_user_code* recs = nullptr;
  int n = 0;
  // A null text or a length of zero is an argument error, -3, while text that does not parse gives
  // -2. In neither case is an array handed out.
  EXPECT_EQ(desempacota_user_codes(nullptr, 5, &recs, &n), -3);
  EXPECT_EQ(desempacota_user_codes("<data/>", 0, &recs, &n), -3);
  EXPECT_EQ(desempacota_user_codes("<data>", 6, &recs, &n), -2);
  EXPECT_EQ(recs, nullptr);
}

TEST(UserCodeDoc, EmptyTableStillADocument) {
  std::string doc = pack(nullptr, 0);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<n_user_codes>0</n_user_codes>"), std::string::npos);
  Unpacked u(doc);
  EXPECT_EQ(u.rc, 0);
  EXPECT_EQ(u.n, 0);
}

TEST(UserCodeDoc, FiftyThousandCodes) {
  std::vector<clfwverify_user_code> v = make_codes(50000);
  std::string doc = pack(v.data(), 50000);
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.n, 50000);
  // One comparison covers every record including the unused bytes behind the texts, so the reader
  // has to leave those zero as make_codes does.
  EXPECT_EQ(std::memcmp(u.recs, v.data(), v.size() * sizeof(clfwverify_user_code)), 0);
}

}  // namespace

// ---- The document as a stream ------------------------------------------------

namespace {

// Sink for the streamed writer: ctx is the std::string to extend. The data comes with its size and
// is appended by that size, so it needs no terminator.
bool append_to(void* ctx, const char* data, size_t n) {
  static_cast<std::string*>(ctx)->append(data, n);
  return true;
}

// Writes the table twice. The first run has no sink and only measures; the second collects the
// text. Both reported lengths must equal the size of what arrived, so a caller can announce the
// length before sending anything.
std::string pack_streamed(const clfwverify_user_code* recs, int n) {
  size_t measured = 0;
  EXPECT_EQ(empacota_user_codes_stream(recs, n, nullptr, nullptr, &measured), 0);
  std::string out;
  size_t len = 0;
  EXPECT_EQ(empacota_user_codes_stream(recs, n, append_to, &out, &len), 0);
  EXPECT_EQ(len, out.size());
  EXPECT_EQ(measured, out.size());
  return out;
}

// Hands the text over in pieces of a few bytes, so that elements, entity
// references and character references straddle the parser's reads.
struct Pieces {
  // Borrowed, so the string must outlive the reading. at is the offset of the next unread byte,
  // and piece is the most that one call hands over.
  const std::string* text;
  size_t at = 0;
  size_t piece;
};

// Source for the streamed reader. Each call copies the smallest of the piece size, the room in buf
// and what is left, then moves on. With pieces of 7 and a text of 10 bytes the calls return 7, 3
// and then 0, which marks the end.
int next_piece(void* ctx, char* buf, int len) {
  auto* p = static_cast<Pieces*>(ctx);
  const size_t n = std::min({p->piece, static_cast<size_t>(len), p->text->size() - p->at});
  std::memcpy(buf, p->text->data() + p->at, n);
  p->at += n;
  return static_cast<int>(n);
}

// Return codes and records of the two readers for one document, kept side by side for comparison.
struct Both {
  int tree_rc, stream_rc;
  std::vector<clfwverify_user_code> tree, stream;
};

Both read_both(const std::string& doc, size_t piece) {
  Both b;
  clfwverify_user_code* recs = nullptr;
  int n = 0;
  b.tree_rc = desempacota_user_codes(doc.data(), doc_len(doc), &recs, &n);
  // Copies the records so that the C array can be freed at once. After a refusal that leaves recs
  // null and n at 0, this is an empty range and tree stays empty.
  b.tree.assign(recs, recs + n);
  std::free(recs);
  Pieces p{&doc, 0, piece};
  b.stream_rc = desempacota_user_codes_stream(next_piece, &p, &b.stream);
  return b;
}

void expect_same_records(const std::vector<clfwverify_user_code>& a, const std::vector<clfwverify_user_code>& b) {
  // Must stop the helper on a mismatch, because the memcmp below reads a.size() records from both
  // vectors. It ends only this function, not the calling test.
  ASSERT_EQ(a.size(), b.size());
  if (!a.empty()) {
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]), 0);
  }
}

}  // namespace

TEST(UserCodeDoc, StreamedTextIsTheTreeWritersByteForByte) {
  std::vector<clfwverify_user_code> every_byte = make_codes(12);
  // Every byte value but NUL somewhere in a text: control bytes, markup,
  // quotes and everything above ASCII are written as the tree writes them.
  for (int b = 1; b < 256; b++) {
    // b % 12 picks the record and b % 3 the field. As 12 is a multiple of 3, a record always gets
    // its bytes in the same field: b = 13 goes to record 1's authenticator, and so does b = 25.
    clfwverify_user_code& r = every_byte[static_cast<size_t>(b % 12)];
    char* field = b % 3 == 0 ? r.username : b % 3 == 1 ? r.authenticator : r.group;
    const size_t width = b % 3 == 1 ? sizeof r.authenticator : sizeof r.username;
    const size_t len = strnlen(field, width - 1);
    // Appends only while a zero byte remains behind the new one, so the text stays terminated; the
    // zeros come from make_codes.
    if (len + 1 < width) field[len] = static_cast<char>(b);
  }
  std::vector<clfwverify_user_code> edges = make_codes(4);
  std::memset(edges[0].username, 'u', sizeof edges[0].username);  // no terminator
  std::memset(edges[0].authenticator, 'a', sizeof edges[0].authenticator);
  // The ends of the signed and unsigned 32-bit ranges, where a wrong number format in the streamed
  // writer would differ from the in-memory one.
  edges[1].first_logon = INT32_MIN;
  edges[1].code = UINT32_MAX;
  edges[2].first_logon = -1;
  edges[2].code = 0;
  std::memset(edges[3].group, 0, sizeof edges[3].group);
  const struct {
    const char* what;
    std::vector<clfwverify_user_code> recs;
  } cases[] = {{"no codes", {}}, {"every byte in texts", every_byte}, {"edges", edges}, {"many", make_codes(3000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string streamed = pack_streamed(c.recs.data(), static_cast<int>(c.recs.size()));
    EXPECT_EQ(streamed, pack(c.recs.data(), static_cast<int>(c.recs.size())));
    // The text is also read back by both readers, so this test covers the streamed reader on large
    // and unusual tables too.
    Both b = read_both(streamed, 4096);
    EXPECT_EQ(b.stream_rc, 0);
    expect_same_records(b.stream, b.tree);
  }
  // A null array with a count of 5 is written as the empty table, not refused.
  EXPECT_EQ(pack_streamed(nullptr, 5), pack(nullptr, 0));
}

TEST(UserCodeDoc, StreamReaderReadsWhatTheTreeReaderReads) {
  const std::string item = "<user_code><username>a</username><code>5</code></user_code>";
  // Carries an entity and a character reference, which small pieces split in the middle, as well
  // as a negative logon time and no code.
  const std::string other = "<user_code><username>b&amp;&#xE9;</username><first_logon>-7</first_logon></user_code>";
  const std::string open = "<data><user_codes>";
  const std::string close = "</user_codes></data>";
  // The table has no expected results: whatever the in-memory reader returns for a document is
  // what the streamed one must return. A new case needs only a name and a text.
  const struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"three said, two there", open + "<n_user_codes>3</n_user_codes>" + item + other + close},
      {"two said, three there", open + "<n_user_codes>2</n_user_codes>" + item + other + item + close},
      {"count after the items", open + item + other + item + "<n_user_codes>2</n_user_codes>" + close},
      {"no count", open + item + close},
      {"bad count", open + "<n_user_codes>many</n_user_codes>" + item + close},
      {"negative count", open + "<n_user_codes>-1</n_user_codes>" + item + close},
      {"count with trailing text", open + "<n_user_codes> 2x</n_user_codes>" + item + item + close},
      {"first count wins", open + "<n_user_codes>1</n_user_codes><n_user_codes>2</n_user_codes>" + item + item + close},
      {"items among other elements", open + "<n_user_codes>3</n_user_codes>" + item + "<other><user_code/></other>" +
                                         other + "<!-- c -->" + item + close},
      {"only the first collection", open + "<n_user_codes>2</n_user_codes>" + item + close + "" +
                                        "<user_codes><n_user_codes>2</n_user_codes>" + other + "</user_codes>"},
      {"second collection after the first", "<data><user_codes><n_user_codes>1</n_user_codes>" + item +
                                                "</user_codes><user_codes><n_user_codes>1</n_user_codes>" + other +
                                                "</user_codes></data>"},
      {"not our root", "<root><user_codes><n_user_codes>1</n_user_codes>" + item + "</user_codes></root>"},
      {"a processing instruction named as the item",
       open + "<n_user_codes>2</n_user_codes><?user_code x?>" + item + close},
      {"texts split by comments, CDATA and nested elements",
       open +
           "<n_user_codes>1</n_user_codes><user_code><username>x<!--y-->z<![CDATA[<w>]]><b>q</b></username>"
           "<group>  spaced  </group><code>12abc</code><code>13</code></user_code>" +
           close},
      {"numbers out of range", open +
                                   "<n_user_codes>1</n_user_codes><user_code><first_logon>99999999999</first_logon>"
                                   "<code>-1</code></user_code>" +
                                   close},
      {"a text beyond Latin-1",
       open + "<n_user_codes>1</n_user_codes><user_code><username>&#x263A;</username><code>4</code></user_code>" +
           close},
      {"texts longer than their fields", open + "<n_user_codes>1</n_user_codes><user_code><authenticator>" +
                                             std::string(80, 'z') + "</authenticator></user_code>" + close},
      {"entities of the document's own",
       "<!DOCTYPE data [<!ENTITY who \"ent&#233;\"><!ENTITY items \"<user_code><username>in</username>"
       "</user_code>\">]>" +
           open + "<n_user_codes>3</n_user_codes><user_code><username>&who;!</username></user_code>&items;" + item +
           close},
      {"declared in another encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + open +
                                           "<n_user_codes>1</n_user_codes><user_code><username>\xe9</username>"
                                           "</user_code>" +
                                           close},
      {"not well formed", open + "<n_user_codes>1</n_user_codes>" + item + "</user_codes>"},
      {"cut inside an item", open + "<n_user_codes>1</n_user_codes><user_code><username>a"},
      {"trailing garbage", open + "<n_user_codes>1</n_user_codes>" + item + close + "<x/>"},
      {"first byte NUL", std::string("\0<data/>", 8)},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1 put a break between any two bytes, and pieces of 7 break at shifting places.
    // 65536 is more than any document here, so only the parser's own buffer limits a read.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      // For the empty text the in-memory reader is not run; its side is filled in by hand with -3,
      // the code LenientReader expects for a length of zero. The streamed reader then gets a
      // source that returns 0 on its first call.
      Both b = c.doc.empty() ? Both{-3, 0, {}, {}} : read_both(c.doc, piece);
      if (c.doc.empty()) {
        Pieces p{&c.doc, 0, piece};
        b.stream_rc = desempacota_user_codes_stream(next_piece, &p, &b.stream);
      }
      EXPECT_EQ(b.stream_rc, b.tree_rc);
      expect_same_records(b.stream, b.tree);
    }
  }
}

TEST(UserCodeDoc, StreamReaderLeavesWhatItWasGivenOnFailure) {
  std::vector<clfwverify_user_code> kept = make_codes(2);
  // The one announced item is complete and only the closing tags are missing. The failure
  // therefore shows after a record could already have been read, and that record must not reach
  // the caller's vector.
  const std::string doc = "<data><user_codes><n_user_codes>1</n_user_codes><user_code><code>1</code></user_code>";
  Pieces p{&doc, 0, 5};
  EXPECT_EQ(desempacota_user_codes_stream(next_piece, &p, &kept), -2);
  ASSERT_EQ(kept.size(), 2u);
  // Checks the content as well as the size, since two replaced records would also pass the size
  // check.
  EXPECT_STREQ(kept[1].username, "user000001");
  // A source that fails midway fails the document, whatever came before.
  auto failing = [](void* ctx, char* buf, int len) {
    // ctx is the call counter, as a lambda used as a plain function pointer cannot capture. The
    // first call delivers the opening tags and the count without the literal's NUL; from the
    // second call on it returns -1.
    int& calls = *static_cast<int*>(ctx);
    if (++calls > 1) return -1;
    const char head[] = "<data><user_codes><n_user_codes>1</n_user_codes>";
    const int n = std::min(len, static_cast<int>(sizeof head - 1));
    std::memcpy(buf, head, static_cast<size_t>(n));
    return n;
  };
  int calls = 0;
  // A failing source gives the same -2 as a text that is not well formed, and the two records kept
  // from before are still there.
  EXPECT_EQ(desempacota_user_codes_stream(failing, &calls, &kept), -2);
  EXPECT_EQ(kept.size(), 2u);
}
