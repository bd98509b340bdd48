// The one wall clock of the system's time-dependent logic (session timeouts,
// expiry sweeps, rate intervals, retry pauses).  Tests move it forward
// instead of sleeping.
#pragma once

#include <ctime>

// Seconds since 1970, plus the test offset.
time_t vk_time();
// The same in milliseconds, for the logic that counts short pauses.
long long vk_time_ms();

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
