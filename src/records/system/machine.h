// The machine status that the administration client shows: processor and
// memory load, and the traffic of each network interface, in the document
// `/data/machine`.
#pragma once

#include "runtime/sys/vkifstat.h"
#include "runtime/types/vktypes.h"

typedef struct FWMachineStat_ {
  vki32 cpu_idle;
  vki32 cpu_sys;
  vki32 cpu_usr;
  vki32 mem_free;
  vki32 mem_used;
  vki32 mem_cache;
} FWMachineStat;
static_assert(sizeof(FWMachineStat) == 24);

// Packs the figures and one `if` element per node from the head of the
// list.  -3 for NULL outputs or a NULL list; a NULL record gives a NULL text,
// length 0 and 0.  The text is released with free.
int empacota_machine(char** text, int* len, const FWMachineStat* machine, const FWInterfacesStat* ifs);

// Fills the caller's record (zeroed first) and list (set empty first; the
// caller passes one that holds no nodes).  Each interface goes to the head
// of the list, so the list comes out in the reverse of the document's
// order; an interface without a name is passed over.  A NULL text gives 0
// with the list untouched; a length of 0 does not parse.  On failure the
// record is zero and the list empty.  Nodes are released with ifstat_clear.
int desempacota_machine(const char* text, int len, FWMachineStat* machine, FWInterfacesStat* ifs);
