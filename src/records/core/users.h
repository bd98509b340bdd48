// Administrator records and RADIUS groups.
#pragma once

#include <cstddef>

// One administrator, as the store hands it to the packer of the administrator
// list.  Stored and handed over as 84-byte records: members pack on 4-byte
// boundaries (natural alignment would give 88).
#pragma pack(push, 4)
typedef struct USER {
  char admin;  // rights
  char name[40];
  char login[15];
  char pass[16];   // MD5 digest of the password
  char pass_flag;  // how pass is to be taken; 2 for a digest
  struct USER* next;
} User_def;
#pragma pack(pop)
static_assert(sizeof(User_def) == 84);
static_assert(offsetof(User_def, login) == 41 && offsetof(User_def, pass) == 56);
static_assert(offsetof(User_def, pass_flag) == 72 && offsetof(User_def, next) == 76);

typedef struct fw_radius_user_ {
  char name[32];
  char* groups;  // owned text of the user's groups, or NULL
} fw_radius_user;

typedef struct fw_radius_group_ {
  unsigned short id;
  int nUsers;
  fw_radius_user* users;
} fw_radius_group;
