// The IPsec configuration document on arbitrary text: Config::fromXML and,
// for what it accepts, the swanctl file of it.  Bad input may only raise
// std::runtime_error.  What is read must write and read back to itself, and
// its swanctl text must hold its frame.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ipsec/strongswan_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string xml(reinterpret_cast<const char*>(data), size);
  StrongSwan::Config first;
  try {
    first.fromXML(xml);
  } catch (const std::runtime_error&) {
    return 0;
  }
  // The writer turns control characters into blanks, so the first pass may
  // change texts; from then on writing and reading must be exact.
  const StrongSwan::Config second(first.asXML());
  const std::string doc = second.asXML();
  const StrongSwan::Config third(doc.data(), static_cast<int>(doc.size()));
  if (!(third == second) || third.asXML() != doc) std::abort();
  try {
    const std::string text = second.asConf("");
    if (text.rfind("connections {\n", 0) != 0 || text.back() != '\n') std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
