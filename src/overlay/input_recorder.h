#pragma once
// The headless PC's input: records what would be sent, and keeps the lock keys' toggle state.

#include <functional>
#include <vector>

#include "overlay/injector.h"

namespace tw {

// Every record sent so far, oldest first.
std::vector<InputRecord> recorded_input();
void clear_recorded_input();
// Called with each batch as it is sent (after it is recorded); an empty function removes it.
void set_input_listener(std::function<void(const std::vector<InputRecord>&)> listener);
// The JSON line form of one record.
json input_record_json(const InputRecord& r);

}  // namespace tw
