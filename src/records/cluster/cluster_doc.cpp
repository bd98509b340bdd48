// The cluster-type document as a table.
#include <cstdlib>

#include "records/cluster/cluster.h"
#include "records/engine/recfield.h"

namespace {

// The byte travels widened to a signed 32-bit number; one that does not fit
// back into the byte reads as no cluster rather than as a type it never was.
struct ClusterTypeDoc {
  vki32 type;
};

constexpr RecField kTypeRows[] = {
    RF_RANGE(RF_NUM(ClusterTypeDoc, type, "type", 0, 0), -128, 127),
};
constexpr RecTable kTypeTable = REC_TABLE(ClusterTypeDoc, kTypeRows);
const RecDocSpec kTypeDoc{.collection = "global", .rows = &kTypeTable};

}  // namespace

int empacota_cluster_conf(char** buffer, int* t_buffer, const char* type) {
  if (buffer == nullptr || t_buffer == nullptr || type == nullptr) return REC_INVALID_PARAMETER;
  const ClusterTypeDoc doc{static_cast<signed char>(*type)};
  return rec_pack_one(&kTypeDoc, buffer, t_buffer, &doc);
}

int desempacota_cluster_conf(const char* buffer, int t_buffer, char** p_type) {
  if (p_type == nullptr) return REC_INVALID_PARAMETER;
  *p_type = nullptr;
  ClusterTypeDoc doc{0};
  if (buffer != nullptr && t_buffer != 0 && buffer[0] != '\0') {
    const int rc = rec_unpack_one(&kTypeDoc, buffer, t_buffer, &doc);
    if (rc != REC_OK) return rc;
  }
  char* type = static_cast<char*>(std::malloc(1));
  if (type == nullptr) return REC_OUT_OF_MEMORY;
  *type = static_cast<char>(doc.type);
  *p_type = type;
  return REC_OK;
}
