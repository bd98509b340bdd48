// The machine status document as a table: the six figures, then the
// interfaces with their count.
#include "records/system/machine.h"

#include <cstring>

#include "records/engine/recfield.h"

namespace {

// The two records the document carries, side by side.
struct MachineDoc {
  FWMachineStat st;
  FWInterfacesStat ifs;
};

constexpr RecField kIfRows[] = {
    RF_TEXT(FWIfStat, name, "name", 0),
    RF_NUM(FWIfStat, bytes_in, "in", 0, 0),
    RF_NUM(FWIfStat, bytes_out, "out", 0, 0),
};
constexpr RecTable kIfTable = REC_TABLE(FWIfStat, kIfRows);

// An interface without a name tells the client nothing it can show.
bool named(const void* node) { return static_cast<const FWIfStat*>(node)->name[0] != '\0'; }

constexpr RecRepeatSpec kIfs{.elem = &kIfTable,
                             .store = RS_LIST,
                             .count_name = "n_ifs",
                             .count_off = REC_OFF(MachineDoc, ifs.ifcount),
                             .count_kind = REC_KIND(MachineDoc, ifs.ifcount),
                             .next_off = REC_OFF(FWIfStat, prox),
                             .keep = named,
                             .prepend = true,
                             .short_rc = parserXML::UNKNOW_ERROR};

constexpr RecField kMachineRows[] = {
    RF_NUM(MachineDoc, st.cpu_idle, "cpu_idle", 0, 0),    RF_NUM(MachineDoc, st.cpu_sys, "cpu_sys", 0, 0),
    RF_NUM(MachineDoc, st.cpu_usr, "cpu_usr", 0, 0),      RF_NUM(MachineDoc, st.mem_free, "mem_free", 0, 0),
    RF_NUM(MachineDoc, st.mem_used, "mem_used", 0, 0),    RF_NUM(MachineDoc, st.mem_cache, "mem_cache", 0, 0),
    RF_REPEAT(MachineDoc, ifs.interfaces, "if", 0, kIfs),
};
constexpr RecTable kMachineTable = REC_TABLE(MachineDoc, kMachineRows);
constexpr RecDocSpec kMachineDoc{.collection = "machine", .rows = &kMachineTable, .flags = RD_INDENTED};

}  // namespace

int empacota_machine(char** text, int* len, const FWMachineStat* machine, const FWInterfacesStat* ifs) {
  if (text == nullptr || len == nullptr || ifs == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (machine == nullptr) return REC_OK;
  MachineDoc d{*machine, *ifs};
  return rec_pack_one(&kMachineDoc, text, len, &d);
}

int desempacota_machine(const char* text, int len, FWMachineStat* machine, FWInterfacesStat* ifs) {
  if (machine == nullptr || ifs == nullptr) return REC_INVALID_PARAMETER;
  std::memset(machine, 0, sizeof(*machine));
  if (text == nullptr) return REC_OK;
  ifstat_zero(ifs);
  // A length of 0 is a text that does not parse, not an empty document.
  if (len <= 0) return REC_PARSE_ERROR;
  MachineDoc d{};
  int rc = rec_unpack_one(&kMachineDoc, text, len, &d);
  if (rc != REC_OK) return rc;
  *machine = d.st;
  *ifs = d.ifs;
  return REC_OK;
}
