#include "modules/xsg/clfwxsg.h"

#include <cstring>

#include "modules/common/clfwmod_doc.h"
#include "runtime/xml/xmlhelperstl.h"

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
  xmlDocPtr d = XmlHelperStl::createDocFromMemData(doc, len);
  if (d == nullptr) {
    std::memset(conf, 0, sizeof *conf);
    return -2;
  }
  const int rc = unpack(d, conf);
  XmlHelperStl::_xmlFreeDoc(d);
  return rc;
}

int clfwxsg_load_conf(fwxsg* conf) {
  if (conf == nullptr) return -1;
  std::memset(conf, 0, sizeof *conf);
  xmlDocPtr doc = nullptr;
  switch (clfwmod_load_doc(kXsgFile, &doc)) {
    case 1:
      return 0;
    case -1:
      return -2;
    case -2:
      return -4;
    default:
      break;
  }
  const int rc = unpack(doc, conf);
  XmlHelperStl::_xmlFreeDoc(doc);
  return rc == 0 ? 0 : -4;
}

void clfwxsg_release(fwxsg* conf) {
  if (conf != nullptr) clfwmod_free_names(&conf->auth_ents, &conf->n_auth_ents);
}
