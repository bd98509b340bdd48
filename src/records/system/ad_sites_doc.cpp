// The advertisement-site patterns document as a table: the array of pattern
// pointers is an array of one-text records.
#include "records/engine/recfield.h"
#include "records/system/ad_sites.h"

namespace {

struct Site {
  char* site;
};
static_assert(sizeof(Site) == sizeof(char*));

// Every counted `site` is required; an empty one is an empty pattern.
constexpr RecField kSiteRows[] = {RF_STR(Site, site, "", RF_REQ | RF_STR_ALWAYS)};
constexpr RecTable kSiteTable = REC_TABLE(Site, kSiteRows);
constexpr RecDocSpec kSitesDoc{
    .collection = "ad_sites", .item = "site", .count_name = "n_site", .rows = &kSiteTable, .flags = RD_INDENTED};

}  // namespace

int empacota_ad_sites(char** sites, int n_sites, char** buffer, int* buflen) {
  if (sites == nullptr || buffer == nullptr || buflen == nullptr || n_sites < 0) return REC_INVALID_PARAMETER;
  for (int i = 0; i < n_sites; i++)
    if (sites[i] == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack(&kSitesDoc, buffer, buflen, sites, n_sites, nullptr);
}

int desempacota_ad_sites(const char* buffer, int buflen, char*** sites, int* n_sites) {
  if (sites == nullptr || n_sites == nullptr) return REC_INVALID_PARAMETER;
  Site* recs = nullptr;
  int rc = rec_unpack_array(&kSitesDoc, buffer, buflen, &recs, n_sites);
  *sites = reinterpret_cast<char**>(recs);
  return rc;
}
