// Every record header in one translation unit, so that the layout checks of
// each (sizes and offsets that files, the kernel and peers rely on) are
// compiled even before a unit of its own uses the header.
#include "records/libera.h"
#include "records/packet.h"
#include "records/urld_hit.h"
