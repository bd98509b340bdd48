// The form the VPN documents share for their entity-name lists.
#pragma once

#include "records/engine/recfield.h"

// One element holding `length` and `data`; a length the data does not hold,
// or a negative one, is refused rather than cut, so a damaged stored list
// never reads back as a shorter one.  A missing, unreadable or zero length
// is no list.
inline constexpr RecListSpec kVpnNameList{nullptr, RL_STRICT_SIZE};
