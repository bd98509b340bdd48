#include "standin/standin.h"

#include <functional>

#include "allowd/allowdstandin.h"
#include "bpfdev/bpfdevstandin.h"
#include "cipherd/cipherdstandin.h"
#include "eventd/eventdstandin.h"
#include "fwpulsed/fwpulsedstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "logqueryd/logquerydstandin.h"
#include "scanwatchd/scanwatchdstandin.h"
#include "statex/statexstandin.h"
#include "tlsproxd/tlsproxdstandin.h"
#include "tokend/tokendstandin.h"
#include "verifyd/verifydstandin.h"

namespace {

// The factory returns the base pointer; deleting through it is sound because StandIn has a virtual
// destructor.
struct Known {
  const char* name;
  std::function<std::unique_ptr<StandIn>()> make;
};

// Every stand-in the runner can start, by the name it is asked for.
const std::vector<Known>& known() {
  // Built on the first call and shared afterwards. The order of the entries is the order
  // standin_names() reports.
  static const std::vector<Known> k = {
      {"kernel", [] { return std::make_unique<KernelStandIn>(); }},
      {"fwcipherd", [] { return std::make_unique<CipherdStandIn>(); }},
      {"fwledgerd", [] { return std::make_unique<LedgerStandIn>(); }},
      {"fwstatexd", [] { return std::make_unique<StatexStandIn>(); }},
      {"fwpulsed", [] { return std::make_unique<FwpulsedStandIn>(); }},
      {"fweventd", [] { return std::make_unique<EventdStandIn>(); }},
      {"fwlogqueryd", [] { return std::make_unique<LogquerydStandIn>(); }},
      {"fwverifyd", [] { return std::make_unique<VerifydStandIn>(); }},
      {"fwtokend", [] { return std::make_unique<TokendStandIn>(); }},
      {"fwscanwatchd", [] { return std::make_unique<ScanwatchdStandIn>(); }},
      {"fwallowd", [] { return std::make_unique<AllowdStandIn>(); }},
      {"bpfdev", [] { return std::make_unique<BpfDevStandIn>(); }},
      {"fwtlsproxd", [] { return std::make_unique<TlsproxdStandIn>(); }},
  };
  return k;
}

}  // namespace

// The match is exact and case-sensitive, and each call makes a new object that the caller owns and
// has yet to start.
std::unique_ptr<StandIn> standin_make(const std::string& name) {
  for (const Known& k : known())
    if (name == k.name) return k.make();
  return nullptr;
}

std::vector<std::string> standin_names() {
  std::vector<std::string> out;
  for (const Known& k : known()) out.emplace_back(k.name);
  return out;
}
