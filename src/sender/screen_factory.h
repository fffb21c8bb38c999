#pragma once
// The headless PC's screen: its owner chooses what the screen shows.

#include <functional>
#include <memory>

#include "sender/screen_source.h"

namespace tw {

// Makes a fresh source for each stream; without a factory the screen shows the built-in scene.
using ScreenFactory = std::function<std::shared_ptr<ScreenSource>()>;
void set_screen_factory(ScreenFactory factory);

}  // namespace tw
