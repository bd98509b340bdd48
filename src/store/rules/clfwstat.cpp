/*
 * Keeps the statistics table, a 32-bit last number followed by raw Stat records. Reading goes from
 * fw_recebe_stat through clfw_parse_stat, which checks the size and ends every text field before a
 * caller sees it. Saving checks each counter against the entity table, writes the file, records
 * the change and then signals the daemon, in that order. The usage checks read the table back to
 * tell whether an entity is still counted with.
 */
#include "store/rules/clfwstat.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/rules/rulesave.h"

namespace {

constexpr size_t kMaxFileBytes = 64u << 20;
constexpr vku8 kCollected = 1;

// The counters a record really holds, whatever its count says.
int counters_of(const Stat& s) { return s.n_counters < STAT_MAX_COUNTERS ? s.n_counters : int{STAT_MAX_COUNTERS}; }

// Stops at the first zero byte or at the field's end, because records handed to fw_grava_stat have
// not necessarily passed through terminate.
std::string counter_name(const Stat& s, int i) {
  return std::string(s.counters[i], strnlen(s.counters[i], STAT_COUNTER_SIZE));
}

void terminate(Stat* s) {
  s->name[STAT_NAME_SIZE - 1] = '\0';
  for (auto& c : s->counters) c[STAT_COUNTER_SIZE - 1] = '\0';
}

}  // namespace

int clfw_parse_stat(const void* data, size_t len, Stat** stats, int* count, vku32* last_num) {
  *stats = nullptr;
  *count = 0;
  if (last_num != nullptr) *last_num = 0;
  VkCursor c(data, len);
  vku32 last = 0;
  // The bytes after the number must divide evenly into records: 4 bytes alone give no records and
  // success, one byte more gives 1.
  if (!c.get_u32(&last) || c.left() % sizeof(Stat) != 0) return 1;
  const size_t n = c.left() / sizeof(Stat);
  if (n > 0) {
    *stats = static_cast<Stat*>(std::calloc(n, sizeof(Stat)));
    if (*stats == nullptr) return 1;
    for (size_t i = 0; i < n; i++) {
      c.get(&(*stats)[i]);
      terminate(&(*stats)[i]);
    }
  }
  *count = static_cast<int>(n);
  if (last_num != nullptr) *last_num = last;
  return 0;
}

int fw_recebe_stat(Stat** stats, int* count, vku32* last_num) {
  *stats = nullptr;
  *count = 0;
  if (last_num != nullptr) *last_num = 0;
  std::string bytes;
  if (int rc = vk_read_bounded(vk_root_path(kStatFile), kMaxFileBytes, &bytes); rc != 0)
    return rc == -1 && errno == ENOENT ? 0 : 1;
  return clfw_parse_stat(bytes.data(), bytes.size(), stats, count, last_num);
}

int fw_grava_stat(const Stat* stats, int count, vku32 last_num, int lockNum) {
  if (count < 0 || (stats == nullptr && count > 0)) return 1;
  Entity* table = nullptr;
  int n = 0;
  const bool have_table = fw_recebe_entity(&table, &n) == 0;
  std::string data(reinterpret_cast<const char*>(&last_num), sizeof last_num);
  for (int i = 0; i < count; i++) {
    Stat s = stats[i];
    if (s.interval <= 0) s.interval = 1;
    // One missing counter is enough to clear the bit. Without a readable table nothing can be
    // called missing, so the loop does not run.
    for (int k = 0; k < counters_of(s) && have_table; k++)
      if (fw_procura_entity_bin(table, n, counter_name(s, k).c_str()) == nullptr) s.flags &= ~kCollected;
    data.append(reinterpret_cast<const char*>(&s), sizeof s);
  }
  fw_destroy_ents(table, n);
  if (clfw_save_table(kStatFile, kStatTemp, data, 0640, true) != 0) return 1;
  // The new file is already in place here, so a result of 2 means saved but not recorded, and the
  // daemon is not signalled.
  if (confl_conf_changed_ex(CONFL_STAT, static_cast<vku32>(lockNum), -1) != 0) return 2;
  send_signal(vk_pid_file_path("fweventd").c_str(), SIGUSR1);
  return 0;
}

int fw_check_counters_ents(const Stat* s, const Entity* e) {
  const std::string name(e->name, strnlen(e->name, ENT_NAME_SIZE));
  for (int k = 0; k < counters_of(*s); k++)
    if (counter_name(*s, k) == name) return 1;
  return 0;
}

int fw_check_stat_ents(const Entity* e) {
  if (e == nullptr || e->name[0] == '\0') return 0;
  Stat* stats = nullptr;
  int n = 0;
  // Definitions that cannot be read may well count with it: the entity stays.
  if (fw_recebe_stat(&stats, &n, nullptr) != 0) return 1;
  int used = 0;
  // Stops at the first statistic that uses the entity.
  for (int i = 0; i < n && used == 0; i++) used = fw_check_counters_ents(&stats[i], e);
  std::free(stats);
  return used;
}
