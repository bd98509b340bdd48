// URL category lists: the category record, the request for a list, and the
// release and copy of a list.
#pragma once

#include "runtime/types/vktypes.h"

// One category, a node of a singly linked list.  The list owns every node and
// its icon.
typedef struct sitecat_cat_ {
  char nome[56];
  char desc[256];
  char* icone;  // icon image as Base64 text, any length, or NULL
  vki32 id;
  vki32 pai;     // parent category, 0 for none
  vki32 custom;  // 1 for a category an administrator defined
  vku8 serial[16];
  struct sitecat_cat_* prox;
} sitecat_cat;

// A request for a category list.
typedef struct sitecat_cats_req_ {
  char lingua[6];  // language code, at most 5 characters
  vku32 last_mod_time;
} sitecat_cats_req;

// Releases every node and its icon; NULL is allowed.  Walks the list in a
// loop, so any length is fine.
void free_cat_list(sitecat_cat* list);

// A copy of every category with its own icon, in reverse order.  0, or 1 when
// memory runs out (nothing allocated, *out NULL).
int clone_categories_list(const sitecat_cat* src, sitecat_cat** out);
