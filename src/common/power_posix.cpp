#include "common/power.h"

namespace tw {

// A headless PC has no display to keep on and no power policy of its own.
StayAwake::StayAwake() = default;
StayAwake::~StayAwake() = default;

}  // namespace tw
