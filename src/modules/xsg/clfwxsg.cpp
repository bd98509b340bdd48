#include "modules/xsg/clfwxsg.h"

#include <cstring>

#include "modules/common/clfwmod_doc.h"

namespace {

int unpack(xmlDocPtr doc, fwxsg* c) {
  std::memset(c, 0, sizeof *c);
  vki32 enable = 0;
  if (!clfwmod_doc_i32(doc, "/data/enable", &enable) || !clfwmod_doc_i32(doc, "/data/timeout", &c->timeout)) {
    std::memset(c, 0, sizeof *c);
    return -2;
  }
  c->enable = enable;
  clfwmod_doc_text(doc, "/data/password", c->password, sizeof c->password);
  clfwmod_doc_text(doc, "/data/default_acl", c->default_acl, sizeof c->default_acl);
  clfwmod_doc_text(doc, "/data/ip", c->ip, sizeof c->ip);
  if (!clfwmod_doc_names(doc, "/data/auth_ents/ent", &c->auth_ents, &c->n_auth_ents)) {
    std::memset(c, 0, sizeof *c);
    return -4;
  }
  return 0;
}

}  // namespace

int desempacota_xsg(const char* doc, int len, fwxsg* conf) {
  if (doc == nullptr || conf == nullptr || len <= 0) return -3;
  return clfwmod_unpack_text(doc, len, conf, unpack);
}

int clfwxsg_load_conf(fwxsg* conf) {
  if (conf == nullptr) return -1;
  switch (clfwmod_load_record(kXsgFile, conf, unpack)) {
    case 0:
    case 1:
      return 0;
    case -1:
      return -2;
    default:
      return -4;
  }
}

void clfwxsg_release(fwxsg* conf) {
  if (conf != nullptr) clfwmod_free_names(&conf->auth_ents, &conf->n_auth_ents);
}
