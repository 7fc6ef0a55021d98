// Helper threads kept for the short bulk loops of the local stores and of the feed's bar lists. Starting a
// thread costs 25 us, as much as half of what it would save on a 1 MB record build (45 us on two cores,
// 100 us on one); these are started once and then woken.
//
// A job is cut into parts that the calling thread and the woken helpers claim one at a time, so the caller
// finishes alone when no helper gets a core in time (a busy machine, another job running) and a job never
// waits for a helper that has not started on it. Helpers are started on first use, at most three and fewer
// than the cores; a forked child starts its own. After a job a helper watches for the next one for 100 us
// before it sleeps.
#pragma once

#include <cstddef>
#include <functional>

namespace bw::core::depot {

// Runs part(0) .. part(parts - 1), each exactly once, on the calling thread and on up to `helpers` kept
// threads; returns when all have run. `part` must not throw.
void run_parts(std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)> &part);

}  // namespace bw::core::depot
