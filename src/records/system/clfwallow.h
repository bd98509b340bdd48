// Quota usage items as the quota daemon returns them, and the documents of
// the item list and of a quota reset request.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

typedef struct clfwallow_list_item_ {
  vku64 quota;  // quota identifier
  vku32 user;
  vku32 kbytes;
  vki32 seconds;
  vku32 flags;  // state bits, as the quota daemon sets them
} clfwallow_list_item;
static_assert(sizeof(clfwallow_list_item) == 24);
static_assert(offsetof(clfwallow_list_item, user) == 8 && offsetof(clfwallow_list_item, kbytes) == 12);
static_assert(offsetof(clfwallow_list_item, seconds) == 16 && offsetof(clfwallow_list_item, flags) == 20);

// Always a document (`n_items` 0 for none); -3 for NULL outputs or a count
// without items.  The text is released with free.
int empacota_quota_list_items(char** pbuf, int* plen, const clfwallow_list_item* items, int n_items);
// A NULL text or a length of 0 gives -3.  A missing or unreadable count
// reads as no items; a count beyond the items present reads the items
// there.  A new array released with free (NULL with 0 items).
int desempacota_quota_list_items(const char* buf, int len, clfwallow_list_item** p_items, int* p_n_items);

int empacota_quota_reset_pars(char** pbuf, int* plen, vku64 quota, vku32 user, vku32 what);
// -3 for a NULL text, a length of 0 or a NULL output; each value is 0 when
// missing or unreadable; only a text that does not parse fails.
int desempacota_quota_reset_pars(const char* buf, int len, vku64* p_quota, vku32* p_user, vku32* p_what);
