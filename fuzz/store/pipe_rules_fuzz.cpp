// Arbitrary bytes as the pipe-rule file (a gzip stream of the rules
// document): read whole or refused, never past the input or the bounded text.
#include <cstdint>
#include <cstdlib>

#include "records/core/rule_doc.h"
#include "records/engine/recfield.h"
#include "store/rules/clfwrule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rule* rules = nullptr;
  int count = 0;
  const int rc = fw_parse_pipes_rules(data, size, &rules, &count);
  if (rc != 0 && (rules != nullptr || count != 0)) std::abort();
  rec_release(&kRuleDoc, rules, count);
  return 0;
}
