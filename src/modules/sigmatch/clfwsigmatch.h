// The signature IDS's two settings files (the engine's, which
// fwsigmatchd_update rewrites after each rule-base update, and the
// administrator's), and the control of fwsigmatchd_update's rule-base
// download: start, cancel, progress.
//
// Both files are gzip containers of their documents.
#pragma once

#include "records/filters/sigmatch.h"

constexpr const char* kSigmatchConfFile = "/vekmar/config/firewall/dpi_ips_conf.dat";
constexpr const char* kSigmatchConfTemp = "/vekmar/config/firewall/dpi_ips_conf.tmp";
constexpr const char* kSigmatchUserConfFile = "/vekmar/config/firewall/dpi_ips_user_conf.dat";
constexpr const char* kSigmatchUserConfTemp = "/vekmar/config/firewall/dpi_ips_user_conf.tmp";
// The updater keeps its download progress in the segment of this program
// file.
constexpr const char* kSigmatchUpdaterBin = "/vekmar/bin/snort";

// Packs and saves the settings (mode 0640); with `notify` set, sends
// SIGUSR1 to fwsigmatchd and to fwsigmatchd_update (a daemon without a pid
// file is skipped); then records the change under `lockNum`.  The packer's
// code, save_gz_file's code (the old file kept), or the change log's result.
int __clfwsigmatch_save_conf(const fwsigmatch_conf* conf, int lockNum, int notify);
// The same with the daemons told.
int clfwsigmatch_save_conf(const fwsigmatch_conf* conf, int lockNum);
int clfwsigmatch_save_user_conf(const fwsigmatch_user_conf* conf, int lockNum, int notify);

// Reads the settings into `conf` (variables released with
// free_snort_conf_vars).  No file: an all-zero record and 0; load_gz_file's
// other codes; otherwise the reader's result.
int clfwsigmatch_load_conf(fwsigmatch_conf* conf);
int clfwsigmatch_load_user_conf(fwsigmatch_user_conf* conf);

// SIGUSR2 (download now) or SIGHUP (cancel the running download) to
// fwsigmatchd_update: 0, or 1 when its pid file cannot be opened.
int clfwsigmatch_update_sig_now();
int clfwsigmatch_cancel_update_now();

// The download's progress as a `snort_down_status` document, a new text
// the caller frees with free() and its length.  0; 1 the updater keeps no
// segment; 2 the segment cannot be attached; 3 the packing failed.
int clfwsigmatch_update_status(char** text, int* len);
