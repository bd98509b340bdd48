// The pseudo-group document as a table.  The client sends back whatever
// list the administrator edited; a group it cannot name or tie to an
// authority is of no use to the matcher, so it is left out rather than
// failing the whole list.
#include "records/engine/recfield.h"
#include "records/system/x509_group.h"

namespace {

using G = fw_x509_group_ca;

constexpr RecField kPseudoGroupRows[] = {
    RF_TEXT(G, nome, "nome", RF_REQ),
    RF_NUM(G, group.id, "group/id", RF_REQ, 0),
    RF_TEXT(G, group.name, "group/name", 0),
    RF_TEXT(G, group.email, "group/email", 0),
    RF_TEXT(G, group.company, "group/company", 0),
    RF_TEXT(G, group.dep, "group/dep", 0),
    RF_TEXT(G, group.city, "group/city", 0),
    RF_TEXT(G, group.state, "group/state", 0),
    RF_TEXT(G, group.country, "group/country", 0),
};
constexpr RecTable kPseudoGroupTable = REC_TABLE(G, kPseudoGroupRows);
constexpr RecDocSpec kPseudoGroupDoc{.collection = "pseudo-groups",
                                     .item = "group",
                                     .rows = &kPseudoGroupTable,
                                     .flags = RD_NO_COUNT | RD_DROP_BAD | RD_INDENTED};

}  // namespace

int empacota_pseudo_groups(char** buffer, int* bufLen, const fw_x509_group_ca* groups, int n_groups) {
  if (buffer == nullptr || bufLen == nullptr) return REC_INVALID_PARAMETER;
  *buffer = nullptr;
  *bufLen = 0;
  if (groups == nullptr && n_groups != 0) return REC_INVALID_PARAMETER;
  return rec_pack(&kPseudoGroupDoc, buffer, bufLen, groups, n_groups, nullptr);
}

int desempacota_pseudo_groups(const char* buffer, int nBuffer, fw_x509_group_ca** groups, int* n_groups) {
  if (n_groups != nullptr) *n_groups = 0;
  void* out = nullptr;
  int rc = rec_unpack(&kPseudoGroupDoc, buffer, nBuffer, groups != nullptr ? &out : nullptr, n_groups, nullptr);
  if (groups != nullptr) *groups = static_cast<fw_x509_group_ca*>(out);
  return rc;
}
