// The S/Key six-word encoding: the published vectors, the lenient reading
// of typed words, the hexadecimal reader, and agreement with an independent
// implementation (Heimdal's libotp, loaded at run time) over random keys.
#include "personad/fwbtoe.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

namespace {

using Key = std::array<unsigned char, 8>;

Key key_of(unsigned long long v) {
  Key k;
  for (int i = 0; i < 8; ++i) k[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return k;
}

std::string words_of(const Key& k) {
  char out[FWBTOE_TEXT];
  return fwbtoe(out, k.data());
}

// One-time passwords and their six words from RFC 2289's test vectors
// (MD4, MD5 and SHA-1 results; only the 64-bit values matter here).
struct Vector {
  unsigned long long key;
  const char* words;
};
constexpr Vector kVectors[] = {
    {0xD1854218EBBB0B51ULL, "ROME MUG FRED SCAN LIVE LACE"},
    {0x63473EF01CD0B444ULL, "CARD SAD MINI RYE COL KIN"},
    {0xC5E612776E6C237AULL, "NOTE OUT IBIS SINK NAVE MODE"},
    {0x9E876134D90499DDULL, "INCH SEA ANNE LONG AHEM TOUR"},
    {0x7965E05436F5029FULL, "EASE OIL FUM CURE AWRY AVIS"},
    {0x50FE1962C4965880ULL, "BAIL TUFT BITS GANG CHEF THY"},
    {0x87066DD9644BF206ULL, "FULL PEW DOWN ONCE MORT ARC"},
    {0x7CD34C1040ADD14BULL, "FACT HOOF AT FIST SITE KENT"},
    {0x5AA37A81F212146CULL, "BODE HOP JAKE STOW JUT RAP"},
    {0xF205753943DE4CF9ULL, "ULAN NEW ARMY FUSE SUIT EYED"},
    {0xDDCDAC956F234937ULL, "SKIM CULT LOB SLAM POE HOWL"},
    {0xB203E28FA525BE47ULL, "LONG IVY JULY AJAR BOND LEE"},
    {0x0000000000000000ULL, "A A A A A A"},  // the checksum of zero bits is 0
};

TEST(SixWords, PublishedVectorsBothWays) {
  for (const Vector& v : kVectors) {
    const Key k = key_of(v.key);
    EXPECT_EQ(words_of(k), v.words) << std::hex << v.key;
    Key back{};
    EXPECT_EQ(fwetob(back.data(), v.words), 1) << v.words;
    EXPECT_EQ(back, k) << v.words;
  }
}

TEST(SixWords, DictionaryIsTheTwoSortedRanges) {
  // The binary search relies on this order; four-letter words start at 571.
  for (int i = 0; i < FWBTOE_WORDS; ++i) {
    const size_t n = strnlen(Wp[i], 4);
    EXPECT_EQ(n == 4, i >= FWBTOE_SHORT_WORDS) << i;
    for (size_t j = 0; j < n; ++j) EXPECT_TRUE(Wp[i][j] >= 'A' && Wp[i][j] <= 'Z') << i;
    if (i != 0 && i != FWBTOE_SHORT_WORDS) {
      EXPECT_LT(std::memcmp(Wp[i - 1], Wp[i], 4), 0) << i;
    }
    char w[4] = {};
    std::memcpy(w, Wp[i], n);
    EXPECT_EQ(i < FWBTOE_SHORT_WORDS ? wsrch(w, 0, FWBTOE_SHORT_WORDS - 1) : wsrch(w, FWBTOE_SHORT_WORDS, 2047), i);
  }
}

TEST(SixWords, TypedWordsAreReadLeniently) {
  const Key want = key_of(0x9E876134D90499DDULL);
  const char* const same[] = {
      "inch sea anne long ahem tour",
      "Inch,Sea,,Anne   long\tahem.tour",
      "  INCH SEA ANNE L0NG AHEM T0UR",  // 0 inside a word reads as O
      "1INCH SEA ANNE LONG AHEM TOUR",   // a leading 1 only separates
      "INCH SEA ANNE LONG AHEM TOUR and more words after the sixth",
  };
  for (const char* t : same) {
    Key k{};
    EXPECT_EQ(fwetob(k.data(), t), 1) << t;
    EXPECT_EQ(k, want) << t;
  }
  Key k{};
  EXPECT_EQ(fwetob(k.data(), "bai1 tuft bit5 gang chef thy"), 1) << "1 and 5 inside a word read as L and S";
  EXPECT_EQ(k, key_of(0x50FE1962C4965880ULL));
  EXPECT_EQ(fwetob(k.data(), "INCH SEA ANNE 1ONG AHEM TOUR"), 0) << "a leading 1 separates: ONG is no word";
}

TEST(SixWords, RefusedTextsLeaveTheOutputZero) {
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {nullptr, -1},
      {"", -1},
      {"INCH SEA ANNE LONG AHEM", -1},         // five words
      {"INCH SEA ANNE LONG ZZZZ", -1},         // five words, the last unknown: too few is told first
      {"INCH SEAS ANNE LONG AHEM TOUR", 0},    // SEAS is no word
      {"INCHES SEA ANNE LONG AHEM TOUR", -1},  // more than four letters
      {"INCH SEA ANNE LONG AHEM ALLY", -2},    // valid words, wrong checksum
      {"ROME MUG FRED SCAN LIEU TOUR", -2},
  };
  for (const auto& c : cases) {
    Key k;
    k.fill(0xEE);
    EXPECT_EQ(fwetob(k.data(), c.text), c.result) << (c.text ? c.text : "(null)");
    EXPECT_EQ(k, Key{}) << (c.text ? c.text : "(null)");
  }
  // Only the first 64 characters count: the sixth word lies past them.
  const std::string far = std::string(60, ' ') + "INCH SEA ANNE LONG AHEM TOUR";
  Key k;
  EXPECT_EQ(fwetob(k.data(), far.c_str()), -1);
}

TEST(SixWords, HexadecimalAnswers) {
  const struct {
    const char* text;
    bool whole;
    unsigned long long key;  // the bytes written, unread ones zero
  } cases[] = {
      {"9E876134D90499DD", true, 0x9E876134D90499DDULL},
      {"9e87 6134 D904 99dd", true, 0x9E876134D90499DDULL},
      {"9 E 8 7 6 1 3 4 D 9 0 4 9 9 D D", true, 0x9E876134D90499DDULL},
      {"\t9E87\t6134 d904 99dd trailing", true, 0x9E876134D90499DDULL},
      {"9E876134D90499D", false, 0x9E876134D9049900ULL},  // 15 digits: the half byte is not kept
      {"9E87-6134", false, 0x9E87000000000000ULL},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    Key k{};
    const char* end = fwatob8(k.data(), c.text);
    EXPECT_EQ(end != nullptr, c.whole) << c.text;
    EXPECT_EQ(k, key_of(c.key)) << c.text;
  }
  Key k{};
  const char* text = "9e87 6134 D904 99dd trailing";
  EXPECT_EQ(fwatob8(k.data(), text), text + 19);
}

// Heimdal's libotp, the independent implementation.
class Heimdal {
 public:
  Heimdal() : h_(dlopen("libotp.so.0", RTLD_NOW | RTLD_LOCAL)) {
    if (h_ == nullptr) return;
    print_ = reinterpret_cast<PrintFn>(dlsym(h_, "otp_print_stddict"));
    parse_ = reinterpret_cast<ParseFn>(dlsym(h_, "otp_parse_stddict"));
  }
  ~Heimdal() {
    if (h_ != nullptr) dlclose(h_);
  }
  bool ok() const { return print_ != nullptr && parse_ != nullptr; }
  std::string print(Key k) const {
    char out[64] = {};
    print_(k.data(), out, sizeof out);
    return out;
  }
  // 0 with the key, or its failure.
  int parse(const std::string& s, Key* k) const { return parse_(k->data(), s.c_str()); }

 private:
  using PrintFn = void (*)(unsigned char*, char*, size_t);
  using ParseFn = int (*)(unsigned char*, const char*);
  void* h_;
  PrintFn print_ = nullptr;
  ParseFn parse_ = nullptr;
};

TEST(SixWords, AgreesWithHeimdalOnRandomKeys) {
  Heimdal otp;
  ASSERT_TRUE(otp.ok()) << "libotp0-heimdal is missing (scripts/setup installs it): " << dlerror();
  std::mt19937_64 rng(std::random_device{}());
  const unsigned long long seed = rng();
  rng.seed(seed);
  for (int i = 0; i < 20000; ++i) {
    const Key k = key_of(rng());
    const std::string ours = words_of(k);
    ASSERT_EQ(ours, otp.print(k)) << "seed " << seed;
    Key theirs{}, back{};
    ASSERT_EQ(otp.parse(ours, &theirs), 0) << ours;
    EXPECT_EQ(theirs, k) << ours;
    ASSERT_EQ(fwetob(back.data(), otp.print(k).c_str()), 1) << ours;
    EXPECT_EQ(back, k) << ours;
  }
}

// Both readers agree wherever Heimdal accepts: one word of a valid answer
// replaced by each dictionary word gives a checksum both compute alike.
TEST(SixWords, ChecksumVerdictAgreesWithHeimdal) {
  Heimdal otp;
  ASSERT_TRUE(otp.ok());
  const std::string tail = " SEA ANNE LONG AHEM TOUR";
  for (int i = 0; i < FWBTOE_WORDS; ++i) {
    const std::string text = std::string(Wp[i], strnlen(Wp[i], 4)) + tail;
    Key ours{}, theirs{};
    const int r = fwetob(ours.data(), text.c_str());
    const int h = otp.parse(text, &theirs);
    ASSERT_TRUE(r == 1 || r == -2) << text;
    EXPECT_EQ(r == 1, h == 0) << text;
    if (r == 1) {
      EXPECT_EQ(ours, theirs) << text;
    }
  }
}

}  // namespace
