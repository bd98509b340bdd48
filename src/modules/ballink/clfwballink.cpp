#include "modules/ballink/clfwballink.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "records/filters/ballink_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/kernel/fwclcarg.h"

int clfwballink_load_conf(BalLink** bls, int* n_bls) {
  if (bls == nullptr || n_bls == nullptr) return -2;
  *bls = nullptr;
  *n_bls = 0;
  char* text = nullptr;
  int len = 0;
  if (load_gz_file(vk_root_path(kBalLinkFile).c_str(), &text, &len) != 0) return 0;
  const int rc = len > 0 ? desempacota_ballink(text, len, bls, n_bls) : 0;
  std::free(text);
  return rc == 0 ? 0 : -7;
}

namespace {

constexpr int kTableLinks = 35;
constexpr int kMaskBits = 256;

FwblMaskState g_mask_state;

bool in_policy(const fw_ballink_envio& k, const group_policies& p) {
  return std::strncmp(k.policy, p.name, sizeof k.policy) == 0;
}

}  // namespace

int fwblmsk_calculate_total_weight(const group_policies* pol) {
  int total = 0;
  if (pol == nullptr) return 0;
  for (const links_weights* m = pol->links.first; m != nullptr; m = m->next) total += m->weight;
  return total;
}

double fwblmsk_calculate_weight_percentage(int peso, int total) {
  if (peso < 0 || total < 0) return -2;
  if (total == 0) return 0;
  const double share = static_cast<double>(peso) / total;
  return share > 1 ? 1 : share;
}

int fwblmsk_get_mask_n_bits_in(FwblMaskState* st, double percent) {
  const double bits = kMaskBits * percent;
  const int whole = static_cast<int>(bits);
  const double sum = st->remainder + (bits - whole);
  if (sum > 0.5) {
    st->remainder = sum - 1;
    return whole + 1;
  }
  st->remainder = sum;
  return whole;
}
int fwblmsk_get_mask_n_bits(double percent) { return fwblmsk_get_mask_n_bits_in(&g_mask_state, percent); }

void fwblmsk_set_mask_bits_in(FwblMaskState* st, fw_ballink_envio* kern_lk, int n_bits) {
  std::memset(kern_lk->resp_mask, 0, sizeof kern_lk->resp_mask);
  for (int i = 0; i < n_bits && st->next_bit < kMaskBits; i++, st->next_bit++)
    kern_lk->resp_mask[st->next_bit / 8] |= static_cast<vku8>(1u << (st->next_bit % 8));
}
void fwblmsk_set_mask_bits(fw_ballink_envio* kern_lk, int n_bits) {
  fwblmsk_set_mask_bits_in(&g_mask_state, kern_lk, n_bits);
}

int fwblmsk_calculate_one_pol_in(FwblMaskState* st, const group_policies* policies, fw_ballink_envio* kern_lk,
                                 int n_links) {
  if (policies == nullptr) return -2;
  const int total = fwblmsk_calculate_total_weight(policies);
  int rc = 0;
  for (int i = 0; i < n_links && kern_lk != nullptr && rc == 0; i++) {
    if (!in_policy(kern_lk[i], *policies)) continue;
    const double share = fwblmsk_calculate_weight_percentage(static_cast<vki32>(kern_lk[i].peso), total);
    if (share < 0) {
      rc = -2;
      break;
    }
    fwblmsk_set_mask_bits_in(st, &kern_lk[i], fwblmsk_get_mask_n_bits_in(st, share));
  }
  st->next_bit = 0;
  return rc;
}
int fwblmsk_calculate_one_pol(const group_policies* policies, fw_ballink_envio* kern_lk, int n_links) {
  return fwblmsk_calculate_one_pol_in(&g_mask_state, policies, kern_lk, n_links);
}

int clfwballink_update_links_kernel(const group_policies* pols, int n_pol, const BalLink* bls, int n_bls) {
  if (fw_flush_tabela(kTableLinks) != 0) return -20;
  BalLinkEasy* easy = nullptr;
  int n = 0;
  if (const int c = link_2_easylink(&easy, &n, bls, n_bls); c != 0) return c - 100;
  std::vector<fw_ballink_envio> kern;
  try {
    kern.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    clfwballink_free_easy(&easy, &n);
    return -10;
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    fw_ballink_envio& k = kern[static_cast<size_t>(i)];
    k = fw_ballink_envio{};
    k.ip_check[0] = easy[i].lke_ip_check_1;
    k.ip_check[1] = easy[i].lke_ip_check_2;
    k.ip_check[2] = easy[i].lke_ip_check_3;
    k.subnet_ip = easy[i].lke_subnet_ip;
    k.subnet_mask = easy[i].lke_subnet_mask;
    k.type = static_cast<vku32>(easy[i].type);
    k.peso = 1;
    names.emplace_back(easy[i].lke_name, strnlen(easy[i].lke_name, sizeof easy[i].lke_name));
  }
  clfwballink_free_easy(&easy, &n);
  const int count = static_cast<int>(kern.size());
  for (int p = 0; p < n_pol && pols != nullptr; p++) {
    const group_policies& pol = pols[p];
    for (int i = 0; i < count; i++) {
      for (const links_weights* m = pol.links.first; m != nullptr; m = m->next) {
        if (std::strncmp(names[static_cast<size_t>(i)].c_str(), m->link_name, sizeof m->link_name) != 0) continue;
        fw_ballink_envio& k = kern[static_cast<size_t>(i)];
        std::memcpy(k.policy, pol.name, sizeof k.policy);
        k.policy[sizeof k.policy - 1] = 0;
        k.peso = static_cast<vku32>(m->weight);
        break;
      }
    }
    fwblmsk_calculate_one_pol(&pol, kern.data(), count);
    for (const fw_ballink_envio& k : kern)
      if (in_policy(k, pol) && fw_envia_ballink(&k) != 0) return -21;
  }
  for (const fw_ballink_envio& k : kern)
    if (k.policy[0] == 0 && fw_envia_ballink(&k) != 0) return -21;
  return 0;
}
