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

constexpr const char* kBalPoliciesFile = "/vekmar/config/firewall/ballink_policies.tab";
constexpr const char* kBalPoliciesTemp = "/vekmar/config/firewall/ballink_policies.temp";
constexpr const char* kBalProbeFile = "/vekmar/config/firewall/ballink_probe_param.tab";
constexpr const char* kBalProbeTemp = "/vekmar/config/firewall/ballink_probe.temp";
constexpr const char* kBalLinkBackup = "/vekmar/config/firewall/ballink.bkp";
constexpr const char* kBalLinkEasyBackup = "/vekmar/config/firewall/ballink_easy.bkp";

// Bits of clfwballink_save_conf's `opt`.
enum : int {
  BALLINK_KEEP_FILES = 1,  // the files stay as they are
  BALLINK_NO_SIGNAL = 2,   // the link monitor is not told
  BALLINK_NO_ROUTES = 4,   // no probe routes are added
};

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
int clfwballink_update_links_kernel_in(FwblMaskState* st, const group_policies* pols, int n_pol, const BalLink* bls,
                                       int n_bls);

// Saves and applies the named links: the old probe routes removed, both
// files written (unless BALLINK_KEEP_FILES), the probe routes added and the
// link monitor sent SIGHUP.  0; -1 `opt` outside 0 to 7; backing up the
// files: -401 a file not opened, -402 its backup not created, -403 not
// copied; a failed write of the named links (-3 pack, -4 save, -5 the change
// log) plus the refresh's code minus 100, a failed resolution likewise minus
// 300 (both files are then restored as they were and reapplied); the probe
// routes' code minus 200 (-221: the system refused a route, errno telling
// why, EHOSTUNREACH for a gateway out of reach).
int clfwballink_save_conf(const BalLink* bls, int n_bls, int opt, int lockNum);
// Reloads the named links and applies them without touching the files: 0;
// the load's code minus 100; the apply's code minus 200.
int clfwballink_refresh();
// Host routes sending each link's probe hosts out through the link's
// gateway (a probe inside the link's network only when the link's type is
// not 0).  0; resolution code minus 100; -5 a link without a usable first
// probe; a refused route's library code minus 10.
int clfwballink_update_routes(const BalLink* bls, int n_bls);
// Sends `signal` to fwuplinkd: 0 also when it has no pid file or no number
// in it; otherwise send_signal_to's result.
int avisa_uplinkd(int signal);

// 0 (a file that cannot be opened: no policies); load_gz_file's code; the
// reader's.  Released with libera_balpolicies.
int clfwballink_load_policies(group_policies** policies_conf, int* n_policies);
// The packer's code; the save's code (nothing recorded then); otherwise the
// change log's result.
int clfwballink_save_policies(const group_policies* policies_conf, int n_policies, int lockNum);
// 0 with the built-in timers (5, 3, 3, 5) when the file cannot be read;
// otherwise the reader's result.
int clfwballink_load_probe_param(probe_parameters* probe_config);
// The packer's code; the save's code; otherwise fwuplinkd is sent SIGALRM
// and the change log's result is returned.
int clfwballink_save_probe_param(const probe_parameters* probe_config, int lockNum);
