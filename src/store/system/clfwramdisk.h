// The size of the ramdisk the appliance mounts at boot: one line
// "RAMDISK_SIZE=<kilobytes>" in /vekmar/config/etc/ramdisk.config.  The
// interface speaks megabytes.  Nothing is signalled: the size takes effect
// at the next boot.
#pragma once

constexpr const char* FW_RAMDISK_FILE = "/vekmar/config/etc/ramdisk.config";

// The size in megabytes; 32 when the file does not exist; -1 when it cannot
// be read or its first line holds no number (or one too large) after "=".
int fw_recebe_ramdisk();

// Writes the size (megabytes x 1024) through a temporary file renamed over
// the old one and records the change under `lockNum`.  0; -1 a negative size,
// one whose kilobytes do not fit, or the file cannot be written; -2 the
// change cannot be recorded.
int fw_grava_ramdisk(int megabytes, int lockNum);
