// Signature-IDS configuration and the status of signature downloads.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// The nodes form a singly linked list through `next`, and both configuration records hold such a
// list by its head. The whole list is released with free_snort_conf_vars.
typedef struct fwsigmatch_var_ {
  char* name;  // owned, may be NULL
  char* value;
  vki32 read_only;
  struct fwsigmatch_var_* next;
} fwsigmatch_var;

typedef struct fwsigmatch_conf_ {
  fwsigmatch_var* vars;
  vki64 last_update;
  vki32 n_dpi_filters;
  vki32 n_ids_filters;
} fwsigmatch_conf;

// The reader takes this as both the least and the greatest number of `day` elements, so changing
// it changes which documents are accepted.
enum { FWSIGMATCH_N_DAYS = 31 };

// The period, time and days matter only while `auto_update_enabled` is non-zero; otherwise the
// reader does not fill them.
typedef struct fwsigmatch_user_conf_ {
  fwsigmatch_var* vars;
  vku8 auto_update_enabled;
  vki16 period;
  vki16 update_hour;
  vki16 update_minute;
  vki8 days[FWSIGMATCH_N_DAYS];
} fwsigmatch_user_conf;

// The status is written to documents as its number, so existing values must keep their meaning and
// new ones need unused numbers.
typedef enum {
  BASE_DOWNLOAD_NONE = 0,
  BASE_DOWNLOAD_IN_PROGRESS = 1,
  BASE_DOWNLOAD_INSTALING = 2,
  BASE_DOWNLOAD_CANCELLING = 3,
  BASE_UPDATED = 4,
  BASE_DOWNLOAD_ERROR = 5
} download_base_prog;
static_assert(sizeof(download_base_prog) == 4);

// Kept by the updater in shared memory: 16 bytes, little-endian.
typedef struct download_update_status_ {
  double down_prog;
  download_base_prog down_status;
} download_update_status;
// The double takes 8 bytes and the enum 4; alignment to 8 pads the 12 to 16.
static_assert(sizeof(download_update_status) == 16);
static_assert(offsetof(download_update_status, down_status) == 8);

// Replicated byte for byte as cluster state: 144 bytes, little-endian.
typedef struct clfwbpf_download_status_ {
  vki64 last_ids_update;
  vki64 last_app_flts_update;
  vki64 last_failed_donwload;
  vki64 ids_update_ver;
  vki64 app_flts_update_ver;
  char last_error_reason[100];
} clfwbpf_download_status;
// Five 8-byte numbers and 100 characters make 140 bytes, padded to 144 by the 8-byte alignment.
static_assert(sizeof(clfwbpf_download_status) == 144);
static_assert(offsetof(clfwbpf_download_status, last_app_flts_update) == 8);
static_assert(offsetof(clfwbpf_download_status, last_failed_donwload) == 16);
static_assert(offsetof(clfwbpf_download_status, ids_update_ver) == 24);
static_assert(offsetof(clfwbpf_download_status, app_flts_update_ver) == 32);
static_assert(offsetof(clfwbpf_download_status, last_error_reason) == 40);

typedef struct clfwbpf_download_conf_ {
  vki32 week_flags;  // day-of-week bits, default 127
  vki32 hour;
  vki32 minute;
} clfwbpf_download_conf;
