/*
 * Reads the stored cluster type, with 0 standing for none, and hands it to the kernel module as a
 * 32-bit parameter.
 */
#include "store/cluster/fwadmind_op.h"

#include <cstdlib>

#include "runtime/types/vktypes.h"
#include "store/cluster/clfwclusterconf.h"
#include "store/kernel/fwcarga.h"
#include "store/kernel/fwclcarg.h"

int fw_admind_get_cluster(char* type) {
  if (type == nullptr) return -1;
  *type = 0;
  char* stored = nullptr;
  if (clfw_recebe_cluster_conf(&stored) == 0) *type = *stored;
  std::free(stored);
  return 0;
}

int fw_admind_carrega_cluster_kernel() {
  char type = 0;
  const int rc = fw_admind_get_cluster(&type);
  if (rc != 0) return rc;
  // The cast makes the widening the same whether plain char is signed or not.
  const vki32 value = static_cast<signed char>(type);
  return fw_envia_parametro(FWCARGA_PAR_CLUSTER, &value);
}
