// The one wall clock of the system's time-dependent logic (session timeouts,
// expiry sweeps, rate intervals).  Tests move it forward instead of sleeping.
#pragma once

#include <ctime>

// Seconds since 1970, plus the test offset.
time_t vk_time();

// Moves the clock by `seconds` (cumulative); vk_clock_reset() undoes it.
void vk_clock_advance(long seconds);
void vk_clock_reset();
