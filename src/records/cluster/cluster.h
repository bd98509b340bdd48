// The cluster-type document `/data/global`: the one number that says whether
// and how the appliance is clustered.  The configuration daemon exchanges it
// with the administration client, and the cluster configuration file holds
// it inside its gzip container.
#pragma once

// Packs the cluster-type byte: the text in *buffer (released with
// RecDoc::_xmlFree) and its length.  REC_INVALID_PARAMETER when any argument
// is null; otherwise 0 or the toolkit's error.
int empacota_cluster_conf(char** buffer, int* t_buffer, const char* type);

// Reads the cluster type into a new byte that the caller frees with free().
// No text, length 0 or a text that begins with a zero byte stand for no
// cluster: a byte of 0 and 0.  A document without `type`, or with one that is
// not a number or does not fit a byte, also gives 0.  A text that does not
// parse gives its error with *p_type null; REC_OUT_OF_MEMORY when the byte
// cannot be allocated; REC_INVALID_PARAMETER when `p_type` is null.
int desempacota_cluster_conf(const char* buffer, int t_buffer, char** p_type);
