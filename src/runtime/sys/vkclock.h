// The one wall clock of the system's time-dependent logic (session timeouts,
// expiry sweeps, rate intervals, retry pauses).  Tests move it forward
// instead of sleeping.
#pragma once

#include <ctime>

// Seconds since 1970, plus the test offset.
time_t vk_time();
// The same in milliseconds, for the logic that counts short pauses.
long long vk_time_ms();
// The same in microseconds, for event loops that keep time as gettimeofday
// does.
long long vk_time_us();

// A daemon under test runs in a process of its own, out of reach of
// vk_clock_advance().  When the environment variable VEKMAR_CLOCK_FILE names
// a file, the whole seconds written at its start are added to this process's
// clock on every reading, so a test moves a running daemon's clock by
// rewriting that file.  Unset (as on the appliance), nothing is read.
constexpr const char* VK_CLOCK_FILE_ENV = "VEKMAR_CLOCK_FILE";

// Moves the clock by `seconds` (cumulative); vk_clock_reset() undoes it and
// makes pauses real again.
void vk_clock_advance(long seconds);
void vk_clock_reset();

// Pauses the calling thread for `ms` milliseconds.  With virtual pauses on
// (tests), it moves the clock by that much instead and returns at once, so a
// retry loop that waits out a busy peer runs at full speed against a peer
// that reads the same clock.  Meanwhile real time does not move the clock:
// only pauses and vk_clock_advance() do, so a test counts retries exactly.
void vk_pause_ms(long ms);
void vk_clock_virtual_pauses(bool on);
