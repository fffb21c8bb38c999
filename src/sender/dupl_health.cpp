#include "sender/dupl_health.h"

#include "sender/screen_source.h"

namespace tw {

namespace {

// How long duplication may fail before it has ever worked in this stream.
constexpr double NEVER_WORKED_GRACE = 1.5;
// Failures in a row tolerated once it has worked: a mode change or a full-screen program
// interrupts it briefly.
constexpr int WORKED_TOLERANCE = 4;

}  // namespace

bool DuplHealth::give_up(const std::exception& e) {
    const auto* os = dynamic_cast<const OsError*>(&e);
    // Not a failing system call: a fault of our own, which retrying won't mend before it works.
    if (!os) return !worked;
    if (const auto* no = dynamic_cast<const NoDuplication*>(os)) {
        if (no->kind() == NoDuplication::NOT_POSSIBLE) return true;
        // Denied after it worked: the secure desktop is showing and will go away.
        if (no->kind() == NoDuplication::DENIED && worked) return false;
    }
    if (first_failure == 0) first_failure = clock();
    ++failures;
    if (worked) return failures > WORKED_TOLERANCE;
    return clock() - first_failure >= NEVER_WORKED_GRACE;
}

void DuplHealth::success() {
    worked = true;
    failures = 0;
    first_failure = 0;
}

}  // namespace tw
