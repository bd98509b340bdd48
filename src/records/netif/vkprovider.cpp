// The mobile-broadband provider database, read into the list of providers
// and access points a 3G link's settings are picked from.  Only Brazil's
// providers are offered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "records/netif/vktcpippack.h"

namespace {

// Steps of the database walk, printed with the toolkit's code when one fails.
enum {
  kStepCountry = 478,
  kStepCountryCode = 480,
  kStepProvider = 490,
  kStepApn = 503,
  kStepApnValue = 510,
};

// Walks the elements named by a path one after another: the first is pushed
// on the document's stack, each step moves to the next sibling, and the walk
// leaves the stack as it found it.  A relative path starts below the current
// item ("/gsm/apn"), while the getters' relative paths start with the item's
// own name ("/apn/username").
class Walk {
 public:
  explicit Walk(RecDoc* doc) : doc_(doc) {}
  ~Walk() {
    if (pushed_) doc_->leaveRoot();
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  int first(const char* path, bool absolute = false) {
    int rc = absolute ? doc_->setRootEx(path, 0, true) : doc_->setRoot(path, 0);
    pushed_ = rc == REC_OK;
    return rc;
  }
  void next() { doc_->backToDocRoot(); }

 private:
  RecDoc* doc_;
  bool pushed_ = false;
};

// An element's text cut to the field and terminated; missing is empty.
template <size_t N>
void text_or_empty(RecDoc* doc, const char* path, char (&field)[N]) {
  if (doc->getTAGString(path, field, static_cast<int>(N)) != REC_OK) field[0] = '\0';
}

int fail(int rc, int step) {
  std::printf("Error %d linha %d\n", rc, step);
  return rc;
}

void append_apn(vk_apn_config_list* list, vk_apn_config* apn) {
  apn->next = nullptr;
  apn->prev = list->last;
  if (list->last != nullptr)
    list->last->next = apn;
  else
    list->first = apn;
  list->last = apn;
  list->nelem++;
}

void append_provider(vk_common_3g_config_list* list, vk_common_3g_config* p) {
  p->next = nullptr;
  p->prev = list->last;
  if (list->last != nullptr)
    list->last->next = p;
  else
    list->first = p;
  list->last = p;
  list->nelem++;
}

void free_apns(vk_apn_config_list* list) {
  for (vk_apn_config* a = list->first; a != nullptr;) {
    vk_apn_config* next = a->next;
    rec_free(a);
    a = next;
  }
  *list = vk_apn_config_list{};
}

struct ProviderFree {
  void operator()(vk_common_3g_config* p) const {
    free_apns(&p->apn_list);
    rec_free(p);
  }
};
using ProviderPtr = std::unique_ptr<vk_common_3g_config, ProviderFree>;

// A user name or password given alone serves as both: the dialer sends a
// pair, and the provider expects the one it published in either place.
void fill_credentials(vk_apn_config* apn) {
  if (apn->username[0] == '\0')
    std::memcpy(apn->username, apn->password, sizeof(apn->username));
  else if (apn->password[0] == '\0')
    std::memcpy(apn->password, apn->username, sizeof(apn->password));
}

// The access points of the current provider's `gsm` element.
int read_apns(RecDoc* doc, vk_common_3g_config* provider) {
  int n = doc->getQtdeNodeChild("/provider/gsm/apn");
  if (n <= 0) return REC_OK;
  Walk walk(doc);
  int rc = walk.first("/gsm/apn");
  if (rc != REC_OK) return fail(rc, kStepApn);
  for (int i = 0; i < n; i++) {
    if (i > 0) walk.next();
    auto* apn = static_cast<vk_apn_config*>(rec_calloc(1, sizeof(vk_apn_config)));
    if (apn == nullptr) continue;  // short of memory: this one is left out
    rc = doc->getTAGProperty("/apn", "value", apn->apn, static_cast<int>(sizeof(apn->apn)));
    if (rc != REC_OK) {
      rec_free(apn);
      return fail(rc, kStepApnValue);
    }
    text_or_empty(doc, "/apn/username", apn->username);
    text_or_empty(doc, "/apn/password", apn->password);
    fill_credentials(apn);
    append_apn(&provider->apn_list, apn);
  }
  return REC_OK;
}

// The providers of the current country, appended to the list.
int read_providers(RecDoc* doc, vk_common_3g_config_list* list) {
  int n = doc->getQtdeNodeChild("/country/provider");
  if (n <= 0) return REC_OK;
  Walk walk(doc);
  int rc = walk.first("/provider");
  if (rc != REC_OK) return fail(rc, kStepProvider);
  for (int i = 0; i < n; i++) {
    if (i > 0) walk.next();
    ProviderPtr p(static_cast<vk_common_3g_config*>(rec_calloc(1, sizeof(vk_common_3g_config))));
    if (!p) continue;  // short of memory: this one is left out
    text_or_empty(doc, "/provider/name", p->provider);
    if ((rc = read_apns(doc, p.get())) != REC_OK) return rc;
    append_provider(list, p.release());
  }
  return REC_OK;
}

int read_countries(RecDoc* doc, vk_common_3g_config_list* list) {
  if (!doc->tagExist("/serviceproviders")) return fail(REC_PARSE_ERROR, kStepCountry);
  int n = doc->getQtdeNodeChild("/serviceproviders/country");
  if (n <= 0) return REC_OK;
  Walk walk(doc);
  int rc = walk.first("/serviceproviders/country", true);
  if (rc != REC_OK) return fail(rc, kStepCountry);
  for (int i = 0; i < n; i++) {
    if (i > 0) walk.next();
    char code[4] = {0};  // at most three letters; a longer code is cut and matches nothing here
    rc = doc->getTAGProperty("/country", "code", code, static_cast<int>(sizeof(code)));
    if (rc != REC_OK) return fail(rc, kStepCountryCode);
    if (std::strcmp(code, "br") != 0) continue;
    if ((rc = read_providers(doc, list)) != REC_OK) return rc;
  }
  return REC_OK;
}

}  // namespace

void vk_common_3g_config_free(vk_common_3g_config_list* list) {
  if (list == nullptr) return;
  for (vk_common_3g_config* p = list->first; p != nullptr;) {
    vk_common_3g_config* next = p->next;
    ProviderPtr hold(p);
    p = next;
  }
  *list = vk_common_3g_config_list{};
}

int vktcpip_desempacota_default_config(const char* text, int length, vk_common_3g_config_list* list) {
  if (text == nullptr || length <= 0 || text[0] == '\0') return REC_OK;
  if (list == nullptr) return REC_INVALID_PARAMETER;
  int rc = REC_OK;
  RecDoc doc(text, length, &rc);
  if (rc != REC_OK) return rc;
  rc = read_countries(&doc, list);
  if (rc != REC_OK) vk_common_3g_config_free(list);
  return rc;
}
