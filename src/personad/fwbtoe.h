// The S/Key six-word encoding: a 64-bit one-time password and a 2-bit
// checksum cut into six 11-bit indexes into a dictionary of 2048 short
// English words.  Users may type an S/Key answer as 16 hexadecimal digits;
// the authentication daemon takes the six words, so the session daemon
// turns the one into the other.
//
// Bit 0 is the most significant bit of the first byte.  The checksum is the
// sum of the 32 two-bit groups of the 64 bits, modulo 4, held in the two
// bits after them.
#pragma once

#include <cstddef>

constexpr int FWBTOE_WORDS = 2048;
constexpr int FWBTOE_SHORT_WORDS = 571;  // indexes 0..570: words of one to three letters
// Six words of at most four letters, five blanks and the terminator.
constexpr size_t FWBTOE_TEXT = 30;
// The most characters of a typed answer that are looked at.
constexpr size_t FWETOB_MAX_TEXT = 64;

// The dictionary: 4 bytes per word, a shorter word padded with zero bytes.
extern const char Wp[FWBTOE_WORDS][4];

// Writes the six words of the 8 bytes `c` into `out` (at least FWBTOE_TEXT
// bytes), separated by single blanks, terminated; returns `out`.
char* fwbtoe(char* out, const unsigned char c[8]);

// Reads six words into the 8 bytes `out`, which are zeroed first and written
// only on success.  Letters of either case; anything that is not a letter
// separates words; inside a word the digits 1, 0 and 5 read as L, O and S.
// Only the first 64 characters count and text after the sixth word is
// ignored.  1 success; 0 a word is not in the dictionary; -1 no text, fewer
// than six words or a word of more than four letters; -2 the checksum does
// not match.
int fwetob(unsigned char out[8], const char* text);

// Reads 16 hexadecimal digits (either case; blanks and tabs before each
// digit are skipped) into the 8 bytes `out`, high digit first.  The position
// after the last digit, or null when the text ends or holds another
// character first; the whole bytes read until then stay written.
const char* fwatob8(unsigned char out[8], const char* text);

// The `length` (at most 16) bits of the 9-byte work buffer `s` from bit
// `start`, as a number.
unsigned extract(const unsigned char* s, int start, int length);
// ORs the low `length` bits of `x` into the 9-byte buffer `s` at bit `start`.
void insert(unsigned char* s, unsigned x, int start, int length);
// Binary search of the dictionary between indexes `low` and `high` for the
// four bytes `w` (a shorter word padded with zeros): the index, or -1.
int wsrch(const char w[4], int low, int high);
