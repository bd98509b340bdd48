// Splitting texts and converting between numbers and decimal text.  None of
// it depends on the process locale: the daemons are threaded and never
// switch it.
#pragma once

#include <list>
#include <string>

#include "runtime/types/vktypes.h"

class StrHelperStl {
 public:
  // The non-empty pieces of `text` between occurrences of `separator`, in
  // order.  An empty separator gives the text itself as the only piece.
  static std::list<std::string> strsplit(const std::string& separator, const std::string& text);

  static std::string num2str(int n);
  static std::string num2str(unsigned int n);
  static std::string num2str(long n);
  static std::string num2str(unsigned long n);
  static std::string num2str(long long n);
  static std::string num2str(unsigned long long n);

  // Leading blanks, an optional sign, decimal digits up to the first other
  // character.  No digits: 0.  Out of range: the nearest limit.  For the
  // unsigned types a "-" negates within the type ("-1" is the largest value).
  static int str2int(const std::string& text);
  static unsigned int str2uint(const std::string& text);
  static short str2short(const std::string& text);
  static unsigned short str2ushort(const std::string& text);
  static long str2long(const std::string& text);
  static unsigned long str2ulong(const std::string& text);
  static vki64 str2vki64(const std::string& text);
  static vku64 str2vku64(const std::string& text);

  // The first character that is not blank; 0 when there is none.
  static char str2char(const std::string& text);
  static unsigned char str2uchar(const std::string& text);
};
