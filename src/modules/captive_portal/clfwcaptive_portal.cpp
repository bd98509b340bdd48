#include "modules/captive_portal/clfwcaptive_portal.h"

#include <cstring>

#include "modules/common/clfwmod_doc.h"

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
  return clfwmod_unpack_text(doc, len, conf, unpack);
}

int clfwcaptive_portal_load_conf(fwcaptive_portal_conf* conf) {
  if (conf == nullptr) return CLFWWLP_NULL_ARG;
  switch (clfwmod_load_record(kCaptivePortalFile, conf, unpack)) {
    case 0:
    case 1:
      return CLFWWLP_OK;
    case -1:
      return CLFWWLP_LOAD;
    default:
      return CLFWWLP_UNPACK;
  }
}

void fwwlp_conf_release(fwcaptive_portal_conf* conf) {
  if (conf == nullptr) return;
  clfwmod_free_names(&conf->hosts_ents, &conf->n_hosts_ents);
  clfwmod_free_names(&conf->auth_ents, &conf->n_auth_ents);
}
