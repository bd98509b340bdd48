// Documents of the signature IDS: the engine configuration and the
// administrator's configuration (both under `data`, led by their Snort
// variables), the progress of a running download (`snort_down_status`), the
// status of past downloads (`bpf_download_status`) and the download
// schedule (`bpf_download_conf`); and the rows of one Snort variable,
// through which variable lists are released.
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/sigmatch.h"

// The variables as a linked list of `variable` items (name, value,
// read_only).
extern const RecDocSpec kSnortVarsDoc;

// Results of the two configuration documents besides the toolkit's: no
// record to pack or no text to read, and a variable list that does not
// read (a `variable` counted but missing, or one without `name` or
// `value`).
enum { SIGMATCH_NO_RECORD = -12, SIGMATCH_BAD_VARS = -13 };

// The variables stand in `variables`, their number in its attribute
// `num_vars` (required on reading: -5 without the element, -7 without the
// attribute; 0 or less is no variables).  A missing record gives -12, a
// missing output -3.
int empacota_snort_conf(char** text, int* len, const fwsigmatch_conf* conf);
// No text or length 0 gives -12.  The three numbers read as 0 when absent.
// On failure the record is zero.  The variables are released with
// free_snort_conf_vars.
int desempacota_snort_conf(const char* text, int len, fwsigmatch_conf* conf);

// `rulesbase/update` carries `auto`, "true" for any non-zero switch, and
// then the schedule: `period`, `hour`, `minute` and the 31 `day` elements.
int empacota_snort_user_conf(char** text, int* len, const fwsigmatch_user_conf* conf);
// Automatic update is on only for `auto` exactly "true"; off, the schedule
// stays as the caller gave it.  On, every schedule element is required.
// On failure the record is as the caller gave it and nothing read is kept.
int desempacota_snort_user_conf(const char* text, int len, fwsigmatch_user_conf* conf);

// Every argument is required (-3).  The progress is written with eight
// decimals and a point.
int empacota_snort_download_status(char** text, int* len, const download_update_status* st);
// Both elements are required; no text or length 0 gives -3.
int desempacota_snort_download_status(const char* text, int len, download_update_status* st);

// Every element is optional for the reader: numbers 0, the reason empty
// (cut to 99 characters).  No text or length 0 gives -3.
int empacota_bpf_download_status(char** text, int* len, const clfwbpf_download_status* st);
int desempacota_bpf_download_status(const char* text, int len, clfwbpf_download_status* st);

// Missing elements read as 127 (every day), 1 and 1.  No text or length 0
// gives -3.
int empacota_bpf_download_conf(char** text, int* len, const clfwbpf_download_conf* conf);
int desempacota_bpf_download_conf(const char* text, int len, clfwbpf_download_conf* conf);
