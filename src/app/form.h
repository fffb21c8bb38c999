#pragma once
// The settings page's form and the choice lists behind its dropdowns: filled from a Settings
// record, read back into one, and fitted to this monitor's display modes.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "common/text.h"
#include "display/mode.h"

namespace tw {

// A fixed text buffer that a text field edits in place; always holds a terminating zero.
template <std::size_t N>
using TextField = std::array<char, N>;

// Stores as much of `text` as fits, never half a UTF-8 character.
template <std::size_t N>
void set_text(TextField<N>& field, const std::string& text) {
    std::string fitted = cut_bytes(text, N - 1);
    field.fill('\0');
    fitted.copy(field.data(), fitted.size());
}

template <std::size_t N>
std::string text_of(const TextField<N>& field) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0')
        ++n;
    return std::string(field.data(), n);
}

// Dropdown label first, setting value second.
inline constexpr std::array<std::pair<const char*, const char*>, 2> PREFER_LABELS = {{
    {"Biggest resolution", "resolution"},
    {"Highest refresh rate", "refresh"},
}};
inline constexpr std::array<std::pair<const char*, const char*>, 3> CODEC_LABELS = {{
    {"Automatic (HEVC if possible)", "auto"},
    {"HEVC (H.265)", "hevc"},
    {"H.264", "h264"},
}};

inline constexpr const char* NO_LIMIT = "No limit";
inline constexpr const char* KEEP_CURRENT = "Keep the current one";
inline constexpr const char* AUTOMATIC = "Automatic";

// What the settings page edits. Dropdowns hold the chosen label; typed numbers stay text until
// they are read back.
struct Form {
    bool base = false;
    std::string match;
    std::string max_hz;
    std::string manual_resolution;
    std::string manual_hz;
    std::string prefer;
    int threshold = 0;
    TextField<32> toggle_key{};
    TextField<32> capture_key{};
    TextField<32> menu_key{};
    bool send_menu_key = false;
    bool allow_input = false;
    bool hide_from_capture = false;  // the inverse of show_in_capture
    bool fast_overlay = false;
    std::string encoder;  // "gpu" or "cpu"
    std::string codec;
    std::string max_width;
    bool full_colour = false;
    TextField<16> max_fps{};
    TextField<16> port{};
    TextField<128> peer{};
    bool restore = false;
};

struct WidthChoice {
    std::string label;
    int width = 0;
};

// The form with its choice lists and what they were made from.
struct FormState {
    Form form;
    std::vector<std::string> match_labels = default_match_labels();
    std::vector<WidthChoice> width_choices = {
        {"Full size", 0},
        {"1920 wide (1080p)", 1920},
        {"1600 wide", 1600},
        {"1280 wide (720p)", 1280},
    };
    std::vector<std::string> max_hz_choices;
    std::vector<std::string> resolution_choices;
    std::vector<std::string> manual_hz_choices;
    Mode monitor_mode;
    std::vector<Mode> monitor_modes;
    std::string monitor_line = "Reading this monitor's modes...";

    static std::vector<std::string> default_match_labels();
};

// Fills the form from `s`; a stream width the list lacks is added to it.
void load_form(FormState& state, const Settings& s);

// `current` with the form's choices stored into it (members without a control keep their
// values). Throws std::invalid_argument "Max fps and Port must be whole numbers" when those
// fields don't hold whole numbers. Does not validate the result: that is settings_to_args' job.
Settings read_form(const FormState& state, Settings current);

// Rebuilds the refresh-rate list for the resolution chosen in the form. With `reset` a chosen
// rate the list lacks becomes "Automatic"; without, it is kept by adding it to the list.
void update_rate_list(FormState& state, bool reset);

// A spin button's click on a number field: the text read as a whole number (unreadable text
// counts as `low`), moved by `step` and kept within low..high, as decimal text.
std::string spin_text(const std::string& text, int low, int high, int step);

// Stores this monitor's description and rebuilds the lists that depend on it.
void fill_display_lists(FormState& state, const DisplayInfo& info);

// This monitor's description for fill_display_lists, read by `reader`; when that throws, the
// failure is logged and an empty description returned. Meant for a background thread.
DisplayInfo read_display_modes(const std::function<DisplayInfo()>& reader);

}  // namespace tw
