// The RADIUS group documents as tables: one group, and a list of groups
// whose items hold exactly the single group's elements.
#include "records/system/radius_group.h"

namespace {

// A user's group names with their byte size; a size without readable data
// leaves the user with no names rather than failing the group.
constexpr RecListSpec kUserGroups{"groups_length", RL_DATA_ALWAYS | RL_BAD_DATA_EMPTY};

constexpr RecField kRadiusUserRows[] = {
    RF_TEXT(fw_radius_user, name, "name", RF_REQ),
    RF_ENTLIST(fw_radius_user, groups, "groups", RF_REQ, kUserGroups),
};
constexpr RecTable kRadiusUserTable = REC_TABLE(fw_radius_user, kRadiusUserRows);

constexpr RecRepeatSpec kRadiusUsers{.elem = &kRadiusUserTable,
                                     .store = RS_ARRAY,
                                     .count_off = REC_OFF(fw_radius_group, nUsers),
                                     .count_kind = REC_KIND(fw_radius_group, nUsers)};

constexpr RecField kRadiusGroupRows[] = {
    RF_NUM(fw_radius_group, id, "id", RF_REQ, 0),
    RF_NUM(fw_radius_group, nUsers, "nUsers", RF_REQ, 0),
    RF_REPEAT(fw_radius_group, users, "users/user", 0, kRadiusUsers),
};

}  // namespace

const RecTable kRadiusGroupTable = REC_TABLE(fw_radius_group, kRadiusGroupRows);

namespace {

constexpr RecDocSpec kOneGroupDoc{.collection = "group", .rows = &kRadiusGroupTable, .flags = RD_INDENTED};
constexpr RecDocSpec kGroupListDoc{.collection = "groups",
                                   .item = "group",
                                   .rows = &kRadiusGroupTable,
                                   .flags = RD_NO_COUNT | RD_ITEMS_REQUIRED | RD_INDENTED};

// A group whose count does not describe its users would be written as a
// document that no reader takes back.
bool users_unsound(const fw_radius_group& g) { return g.nUsers < 0 || (g.nUsers > 0 && g.users == nullptr); }

}  // namespace

int empacota_groups(char** buffer, int* bufLen, const fw_radius_group* current) {
  if (buffer == nullptr || bufLen == nullptr) return REC_INVALID_PARAMETER;
  *buffer = nullptr;
  *bufLen = 0;
  if (current == nullptr) return REC_OK;
  if (users_unsound(*current)) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kOneGroupDoc, buffer, bufLen, current);
}

int desempacota_groups(const char* buffer, int nBuffer, fw_radius_group** table) {
  if (table == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int rc = rec_unpack_one_new(&kOneGroupDoc, buffer, nBuffer, &out);
  *table = static_cast<fw_radius_group*>(out);
  return rc;
}

int empacota_groupses(char** buffer, int* buflen, const fw_radius_group* groups, int nGroups) {
  if (buffer == nullptr || buflen == nullptr) return REC_INVALID_PARAMETER;
  *buffer = nullptr;
  *buflen = 0;
  if (groups == nullptr && nGroups != 0) return REC_INVALID_PARAMETER;
  for (int i = 0; i < nGroups; i++)
    if (users_unsound(groups[i])) return REC_INVALID_PARAMETER;
  return rec_pack(&kGroupListDoc, buffer, buflen, groups, nGroups, nullptr);
}

int desempacota_groupses(const char* buffer, int buflen, fw_radius_group** groups, int* nGroups) {
  if (groups == nullptr || nGroups == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int rc = rec_unpack(&kGroupListDoc, buffer, buflen, &out, nGroups, nullptr);
  *groups = static_cast<fw_radius_group*>(out);
  return rc;
}
