/*
 * Releases and deep-copies category lists; the copy uses the release for its own cleanup, so the
 * partly built list must be valid at each failure.
 */
#include "records/sitecat/sitecat.h"

#include <cstring>

#include "records/engine/recmem.h"

void free_cat_list(sitecat_cat* list) {
  while (list != nullptr) {
    sitecat_cat* next = list->prox;
    rec_free(list->icone);
    rec_free(list);
    list = next;
  }
}

int clone_categories_list(const sitecat_cat* src, sitecat_cat** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  sitecat_cat* head = nullptr;
  for (const sitecat_cat* c = src; c != nullptr; c = c->prox) {
    auto* copy = static_cast<sitecat_cat*>(rec_calloc(1, sizeof(sitecat_cat)));
    if (copy == nullptr) {
      free_cat_list(head);
      return 1;
    }
    std::memcpy(copy, c, sizeof(*copy));
    // memcpy brought over the source's icon pointer; unless cleared, the cleanup after a failed
    // rec_strdup would free the source's icon.
    copy->icone = nullptr;
    copy->prox = head;
    head = copy;  // linked first, so a failure below still releases it
    if (c->icone != nullptr && (copy->icone = rec_strdup(c->icone)) == nullptr) {
      free_cat_list(head);
      return 1;
    }
  }
  *out = head;
  return 0;
}
