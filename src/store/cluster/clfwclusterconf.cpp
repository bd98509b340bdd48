#include "store/cluster/clfwclusterconf.h"

#include <cstdlib>
#include <memory>

#include "records/cluster/cluster.h"
#include "records/engine/recdoc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"

namespace {

struct XmlFree {
  void operator()(char* p) const { RecDoc::_xmlFree(p); }
};
struct Free {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

int clfw_recebe_cluster_conf(char** type) {
  *type = nullptr;
  char* raw = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(CLUSTER_CONF_FILE).c_str(), &raw, &len);
  if (rc != 0) return rc;
  std::unique_ptr<char, Free> payload(raw);
  return desempacota_cluster_conf(payload.get(), len, type) == REC_OK ? 0 : -1;
}

int clfw_grava_cluster_conf(const char* type, unsigned lockNum) {
  char* raw = nullptr;
  int len = 0;
  if (type != nullptr && empacota_cluster_conf(&raw, &len, type) != REC_OK) return -1;
  std::unique_ptr<char, XmlFree> doc(raw);
  const std::string file = vk_root_path(CLUSTER_CONF_FILE);
  if (save_gz_file(file.c_str(), vk_root_path(CLUSTER_CONF_TEMP).c_str(), 0640, doc.get(), len) != 0) return -1;
  // Readers in the daemon group could not open a file left with root's
  // group; the change is stored all the same, so it is still recorded.
  const int owner = fw_chown(file.c_str(), "root", "daemon") == 0 ? 0 : -1;
  if (confl_conf_changed_ex(CONFL_CLUSTER, lockNum, -1) != 0) return -2;
  return owner;
}
