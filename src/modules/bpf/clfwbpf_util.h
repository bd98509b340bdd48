// Pieces shared by the units of the application filter and the IDS: the
// entity table, entity-name lists resolved to addresses and one address
// pair sent to the kernel.
#pragma once

#include <vector>

#include "modules/bpf/clfwbpf.h"

// A name that is no host or network entity (or whose address does not read).
constexpr int CLFWBPF_NOT_ADDRESS = -11;
// The kernel refused a pair.
constexpr int CLFWBPF_REFUSED = -15;

// The entity table, released with it.
struct ClfwbpfEntities {
  Entity* ents = nullptr;
  int n = 0;
  ClfwbpfEntities() = default;
  ClfwbpfEntities(const ClfwbpfEntities&) = delete;
  ClfwbpfEntities& operator=(const ClfwbpfEntities&) = delete;
  ~ClfwbpfEntities();
  bool load();
};

// The addresses of a name list, groups replaced by their members, in list
// order; `masked` ANDs each address with its mask.  A host has the mask
// 255.255.255.255.  0 (a null or empty list: none); fw_expande_ents's code;
// CLFWBPF_NOT_ADDRESS.
int clfwbpf_expand_nets(const char* names, const Entity* ents, int n_ents, std::vector<clfwbpf_net>* out, bool masked);

// One pair to `table` under `prof_id`: 0 or CLFWBPF_REFUSED.
int clfwbpf_send_pair(const clfwbpf_net& src, const clfwbpf_net& dst, vku32 prof_id, int table);
