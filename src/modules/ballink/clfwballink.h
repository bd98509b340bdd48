// Link balancing settings: the named links (ballink-671.tab), the balancing
// policies and the probe timers, and what applying them means: probe-host
// routes through each link, signals to the link monitor fwuplinkd, and the
// kernel's link table (35) where each link owns a run of a 256-bit mask.
#pragma once

#include "modules/ballink/clfwballink_easy.h"
#include "records/filters/ballink.h"
#include "store/kernel/fwcarga.h"

constexpr const char* kBalLinkFile = "/vekmar/config/firewall/ballink-671.tab";
constexpr const char* kBalLinkTemp = "/vekmar/config/firewall/ballink.temp";

// The named links into a new array (released with freeBallink).  0 (also
// for a missing or unreadable file: no links); -2 an output missing; -7 the
// document does not read.
int clfwballink_load_conf(BalLink** bls, int* n_bls);

// Where the mask calculation stands: the next bit position of the policy
// being shared out and the rounding remainder carried from record to record
// (across policies and calls).  The public functions use the process-wide
// one, which the configuration daemon drives from one thread.
struct FwblMaskState {
  int next_bit = 0;
  double remainder = 0;
};

// Sum of the weights of every member of the policy.
int fwblmsk_calculate_total_weight(const group_policies* pol);
// peso / total: -2 either negative, 0 a total of 0, never above 1.
double fwblmsk_calculate_weight_percentage(int peso, int total);
// The bits a share gets, carrying the rounding remainder on.
int fwblmsk_get_mask_n_bits(double percent);
int fwblmsk_get_mask_n_bits_in(FwblMaskState* st, double percent);
// Clears the record's mask and sets `n_bits` bits from the next position
// on, never past bit 255.
void fwblmsk_set_mask_bits(fw_ballink_envio* kern_lk, int n_bits);
void fwblmsk_set_mask_bits_in(FwblMaskState* st, fw_ballink_envio* kern_lk, int n_bits);
// The masks of the records whose policy is this one: 0; -2 no policy or a
// negative weight.  The next bit position starts again at 0 afterwards.
int fwblmsk_calculate_one_pol(const group_policies* policies, fw_ballink_envio* kern_lk, int n_links);
int fwblmsk_calculate_one_pol_in(FwblMaskState* st, const group_policies* policies, fw_ballink_envio* kern_lk,
                                 int n_links);

// Rebuilds kernel table 35 from the policies and the named links: 0; -20
// the flush refused; resolution code minus 100; -10 no memory; -21 a send
// refused.
int clfwballink_update_links_kernel(const group_policies* pols, int n_pol, const BalLink* bls, int n_bls);
