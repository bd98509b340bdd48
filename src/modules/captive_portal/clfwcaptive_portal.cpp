#include "modules/captive_portal/clfwcaptive_portal.h"

#include <cstring>

#include "modules/common/clfwmod_doc.h"
#include "runtime/xml/xmlhelperstl.h"

namespace {

// Unpacks a parsed document; -2 or -4 leave the record empty.
int unpack(xmlDocPtr doc, fwcaptive_portal_conf* c) {
  std::memset(c, 0, sizeof *c);
  clfwmod_doc_text(doc, "/data/url", c->url, sizeof c->url);
  clfwmod_doc_text(doc, "/data/password", c->password, sizeof c->password);
  clfwmod_doc_text(doc, "/data/default_acl", c->default_acl, sizeof c->default_acl);
  clfwmod_doc_text(doc, "/data/oauth_acl", c->oauth_acl, sizeof c->oauth_acl);
  if (!clfwmod_doc_i32(doc, "/data/timeout", &c->timeout)) {
    std::memset(c, 0, sizeof *c);
    return -2;
  }
  if (!clfwmod_doc_names(doc, "/data/hosts_ents/ent", &c->hosts_ents, &c->n_hosts_ents) ||
      !clfwmod_doc_names(doc, "/data/auth_ents/ent", &c->auth_ents, &c->n_auth_ents)) {
    fwwlp_conf_release(c);
    std::memset(c, 0, sizeof *c);
    return -4;
  }
  return 0;
}

}  // namespace

int desempacota_captive_portal(const char* doc, int len, fwcaptive_portal_conf* conf) {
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

int clfwcaptive_portal_load_conf(fwcaptive_portal_conf* conf) {
  if (conf == nullptr) return CLFWWLP_NULL_ARG;
  std::memset(conf, 0, sizeof *conf);
  xmlDocPtr doc = nullptr;
  switch (clfwmod_load_doc(kCaptivePortalFile, &doc)) {
    case 1:
      return CLFWWLP_OK;
    case -1:
      return CLFWWLP_LOAD;
    case -2:
      return CLFWWLP_UNPACK;
    default:
      break;
  }
  const int rc = unpack(doc, conf);
  XmlHelperStl::_xmlFreeDoc(doc);
  return rc == 0 ? CLFWWLP_OK : CLFWWLP_UNPACK;
}

void fwwlp_conf_release(fwcaptive_portal_conf* conf) {
  if (conf == nullptr) return;
  clfwmod_free_names(&conf->hosts_ents, &conf->n_hosts_ents);
  clfwmod_free_names(&conf->auth_ents, &conf->n_auth_ents);
}
