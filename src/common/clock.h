#pragma once
// Clocks in seconds, precise sleep and thread priority hints.

#include <cstdint>

namespace tw {

// Seconds on the high-resolution monotonic counter; arbitrary origin. The time base of every
// timestamp that travels between the PCs.
double now();
// The same reading, used for local timeouts and intervals.
double monotonic();

// Sleeps about `seconds`; returns at once for 0 or less.
void precise_sleep(double seconds);

// The relative due time, in 100 ns units (negative), that precise_sleep arms its timer with.
std::int64_t sleep_due_time(double seconds);

// Leaves the process priority alone; the stream sessions call it when they start.
void favour_process();
// Raises the calling thread: above normal when `moderate`, else time-critical.
void favour_thread(bool moderate);

}  // namespace tw
