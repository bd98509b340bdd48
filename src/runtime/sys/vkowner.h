// Ownership of files and identity of the running process, by user and group
// name.  Names are looked up with the reentrant database calls, so several
// threads may call these at once; changing the identity affects every thread.
#pragma once

#include <sys/types.h>

#include <vector>

// Looks a name up in the user or group database: 0 and the id, 1 when the
// name is unknown (or absent).
int vk_lookup_uid(const char* user, uid_t* uid);
int vk_lookup_gid(const char* group, gid_t* gid);

// The groups `user` belongs to, `gid` among them, from the group database;
// empty when the lookup fails.
std::vector<gid_t> vk_user_groups(const char* user, gid_t gid);

// Gives `path` to `user` and `group`; a null or empty name leaves that id as
// it is.  0 done; 1 a name unknown (the file is left alone); -1 the change
// failed.
int fw_chown(const char* path, const char* user, const char* group);

// Drops the process for good to `user` and `group`: the supplementary groups
// become the user's, then the real, effective and saved group ids, then the
// user ids.  0 done; 1 a name unknown or a change failed.
int fw_setugid(const char* user, const char* group);

// Changes only the effective ids (and the supplementary groups to the user's),
// so a process started as root can switch back later with ("root", "root").
// 0 done; 1 a name unknown or a change failed.
int fw_seteugid(const char* user, const char* group);

// Sets the process's real, effective and saved group id.  0 done; 1 the name
// unknown or the change failed.
int fw_setgid(const char* group);
