// Documents of the signature updater's status: the progress of a running
// download (`snort_down_status`), the status of past downloads
// (`bpf_download_status`) and the download schedule (`bpf_download_conf`);
// and the rows of one Snort variable, through which variable lists are
// released.
#pragma once

#include "records/engine/recfield.h"
#include "records/filters/sigmatch.h"

// The variables as a linked list of `variable` items (name, value,
// read_only).
extern const RecDocSpec kSnortVarsDoc;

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
