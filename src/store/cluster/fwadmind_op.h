// The cluster getters that every part of the system asks whether and how the
// appliance is clustered, and the hand-over of the type to the kernel module.
#pragma once

// The stored cluster type in *type: 0 whenever the file is missing, cannot be
// read or holds no type.  0, or -1 when `type` is null.
int fw_admind_get_cluster(char* type);

// Sends the stored cluster type to the kernel module as its cluster
// parameter (a 32-bit value): the getter's error or the send's result.
int fw_admind_carrega_cluster_kernel();
