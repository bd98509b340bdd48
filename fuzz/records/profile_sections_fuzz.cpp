// The site and blocked-file section readers on arbitrary bytes, as a
// containing document calls them: `n_site` sites under /data/sites and the
// blocked-file section /data/av.
#include <cstdint>

#include "records/profiles/site_doc.h"
#include "support/doc_roundtrip.h"

using fuzz_doc::take;

namespace {

// Carries a site list and a blocked-file section through a round trip in one document. unpack
// reads the count, the sites and then the av section; pack lays them out under a new /data at the
// same paths, so its text can go back through unpack.
struct Sections {
  site_def* sites = nullptr;
  http_av_def av{};
};

int count_sites(const site_def* s) {
  int n = 0;
  for (; s != nullptr; s = s->prox) n++;
  return n;
}

int unpack(const char* text, int len, Sections* out) {
  int rc = 0;
  RecDoc doc(text, len, &rc);
  if (rc != 0) return rc;
  vki64 n = 0;
  // A missing count, -1 or 4097 becomes 0 while 4096 is kept, so a bad count does not by itself
  // fail the reading.
  if (doc.getTAGValue("/data/n_site", &n) != 0 || n < 0 || n > 4096) n = 0;
  rc = desempacota_site_def(&doc, "/data/sites", "/site", static_cast<int>(n), &out->sites);
  if (rc == 0) rc = desempacota_av_def(&doc, "/data/av", &out->av);
  if (rc != 0) {
    // The sites may already be read when the av section fails, so they are released here and the
    // pointer cleared, as the emptiness test expects null.
    rec_release(&kSiteStandaloneDoc, out->sites, 0);
    out->sites = nullptr;
  }
  return rc;
}

std::string pack(const Sections& s) {
  int rc = 0;
  RecDoc doc(&rc);
  if (rc == 0) rc = doc.insertChild(nullptr, "data", "");
  // unpack takes the number of sites from this field, so it is counted from the list actually
  // being written.
  if (rc == 0) rc = doc.insertChild("/data", "n_site", static_cast<vki64>(count_sites(s.sites)));
  if (rc == 0) rc = empacota_site_def(&doc, "/data", "sites", "site", s.sites);
  if (rc == 0) rc = empacota_http_av_def(&doc, "/data", "av", &s.av);
  char* text = nullptr;
  int len = 0;
  if (rc == 0) rc = doc.getXmlTree(&text, &len);
  return take(rc, text, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<Sections>(
      data, size, unpack, pack,
      [](Sections* s) {
        rec_release(&kSiteStandaloneDoc, s->sites, 0);
        s->sites = nullptr;
        rec_release_fields(&kHttpAvTable, &s->av);
      },
      [](const Sections& s) { return s.sites == nullptr && s.av.mime_types == nullptr && s.av.extensions == nullptr; });
}
