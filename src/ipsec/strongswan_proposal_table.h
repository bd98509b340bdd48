// The keyword table of the proposals: every keyword a proposal may hold, with
// its transform type, algorithm and key length, sorted by keyword in byte
// order for the binary search of Proposal::parseToken.
#pragma once

#include <cstddef>

#include "ipsec/strongswan_proposal.h"

namespace StrongSwan {

struct ProposalKeyword {
  const char* name;
  TransformType::Enum type;
  Algorithm::Enum algorithm;
  unsigned int keysize;
};

extern const ProposalKeyword kProposalKeywords[];
extern const size_t kProposalKeywordCount;

}  // namespace StrongSwan
