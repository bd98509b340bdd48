// RADIUS groups with their users, as the documents `/data/group` (one
// group) and `/data/groups` (an array of groups).
#pragma once

#include "records/core/users.h"
#include "records/engine/recfield.h"

// The rows of one group; its release is the group's release
// (libera_radius_group).
extern const RecTable kRadiusGroupTable;

// -3 for NULL outputs, or a group with a negative `nUsers` or users counted
// but absent; a NULL group gives a NULL text, length 0 and 0.  The text is
// released with free.
int empacota_groups(char** buffer, int* bufLen, const fw_radius_group* current);

// A new group into *table (NULL for empty input).  A negative `nUsers`, or
// fewer `user` elements than it says, fails.  On failure *table is NULL.
// The group is released with libera_radius_group and free.
int desempacota_groups(const char* buffer, int nBuffer, fw_radius_group** table);

// -3 for NULL outputs, a NULL array with a count, or any group refused as
// empacota_groups refuses it; no groups give a NULL text, length 0 and 0.
int empacota_groupses(char** buffer, int* buflen, const fw_radius_group* groups, int nGroups);

// A document without any `group` fails with -5.  On any failure the outputs
// are NULL and 0.  Release each group with libera_radius_group, then the
// array with free.
int desempacota_groupses(const char* buffer, int buflen, fw_radius_group** groups, int* nGroups);
