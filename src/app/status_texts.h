#pragma once
// The texts of the Overview page: the engine's state, both PCs, the live stream figures, the
// overlay switches and the hotkey hint line.

#include <functional>
#include <optional>
#include <string>

#include "common/args.h"
#include "common/stats.h"
#include "loomer/loomer.h"

namespace tw {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Colours of the status light.
inline constexpr Rgb STATUS_GREY{160, 159, 154};
inline constexpr Rgb STATUS_ORANGE{210, 153, 34};
inline constexpr Rgb STATUS_GREEN{63, 185, 80};
inline constexpr Rgb STATUS_RED{248, 81, 73};

struct StatusTexts {
    std::string run_label = "Start";
    bool run_enabled = true;
    std::string status_text = "Stopped";
    Rgb status_colour = STATUS_GREY;
    std::string role_line = "-";
    std::string this_pc_line = "-";
    std::string other_pc_line = "-";
    std::string fps_text = "-";
    std::string delay_text = "-";
    std::string wiggle_text = "-";
    std::string live_line;
    std::string overlay_line;
    std::string capture_line;
    std::string control_line;
    std::string hotkeys_line;
};

// What the texts are made from, gathered by the window each time.
struct StatusInput {
    std::string engine_state;      // empty, "Starting..." or "Stopping..."
    std::optional<Status> engine;  // the running engine's status record; none without an engine
    std::string start_error;       // why the last start failed, empty when it didn't
    LiveStatus live;               // live_snapshot()
    double now = 0;                // monotonic(), the clock of the live slots' `updated`
    bool control_mode = false;     // the overlay's interactive flag
    bool overlay_hidden = false;   // the overlay's hidden flag (the user's on/off switch)
    bool hidden_from_capture = false;
};

// Live figures older than this are shown as "-".
inline constexpr double LIVE_FRESH_SECONDS = 3.0;

// Refreshes every text but the hotkey line. `need_fonts` is shown the texts that may hold names
// in other scripts, so that their fonts can be loaded.
void update_status(StatusTexts& texts, const StatusInput& in,
                   const std::function<void(const std::string&)>& need_fonts = {});

// The hotkey hint line for the keys of `args`. A Ctrl+Alt letter that types a character on the
// keyboard layout is not registered, so `ctrl_alt_types_character` leaves it out of the line.
std::string hotkey_hints(const Args& args,
                         const std::function<bool(char letter)>& ctrl_alt_types_character);

}  // namespace tw
