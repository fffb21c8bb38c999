#include "app/form.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace tw {

namespace {

std::string strip(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    std::size_t e = text.find_last_not_of(blanks);
    return text.substr(b, e - b + 1);
}

// A whole decimal number in the 32-bit range; `out` is left alone on failure.
bool parse_int(const std::string& text, int& out) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || end != start + text.size()) return false;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

// The number a "75 Hz" label starts with; 0 for "No limit", "Automatic" and anything else.
int hz_of(const std::string& label) {
    if (label.empty() || label[0] < '0' || label[0] > '9') return 0;
    int hz = 0;
    if (!parse_int(label.substr(0, label.find(' ')), hz)) return 0;
    return hz;
}

std::string hz_label(int hz, const char* none) {
    return hz == 0 ? none : format("%d Hz", hz);
}

template <std::size_t N>
std::string label_of(const std::array<std::pair<const char*, const char*>, N>& table,
                     const std::string& value) {
    for (const auto& [label, v] : table)
        if (value == v) return label;
    return table[0].first;
}

template <std::size_t N>
std::string value_of(const std::array<std::pair<const char*, const char*>, N>& table,
                     const std::string& label) {
    for (const auto& [l, value] : table)
        if (label == l) return value;
    return table[0].second;
}

}  // namespace

std::vector<std::string> FormState::default_match_labels() {
    std::vector<std::string> labels;
    for (const auto& [value, label] : MATCH_MODES)
        labels.push_back(label);
    return labels;
}

std::string spin_text(const std::string& text, int low, int high, int step) {
    int value = low;
    if (!parse_int(strip(text), value)) value = low;
    long long next = static_cast<long long>(value) + step;
    next = std::clamp<long long>(next, low, high);
    return std::to_string(next);
}

void load_form(FormState& state, const Settings& s) {
    Form& f = state.form;
    f.base = s.base;
    f.match = MATCH_MODES[0].second;
    for (const auto& [value, label] : MATCH_MODES)
        if (s.match == value) f.match = label;

    f.max_hz = hz_label(s.max_hz, NO_LIMIT);
    f.manual_resolution = s.manual_resolution.empty() ? KEEP_CURRENT : s.manual_resolution;
    f.manual_hz = hz_label(s.manual_hz, AUTOMATIC);
    f.prefer = label_of(PREFER_LABELS, s.prefer);
    f.codec = label_of(CODEC_LABELS, s.codec);

    f.threshold = s.threshold;
    set_text(f.toggle_key, s.toggle_key);
    set_text(f.capture_key, s.capture_key);
    set_text(f.menu_key, s.menu_key);
    f.send_menu_key = s.send_menu_key;
    f.allow_input = s.allow_input;
    f.hide_from_capture = !s.show_in_capture;
    f.fast_overlay = s.fast_overlay;
    f.encoder = s.encoder;
    f.full_colour = s.full_colour;
    f.restore = s.restore;

    f.max_width.clear();
    for (const WidthChoice& choice : state.width_choices)
        if (choice.width == s.max_width) {
            f.max_width = choice.label;
            break;
        }
    if (f.max_width.empty()) {
        // A width typed into the file stays selectable, so saving doesn't change it.
        f.max_width = format("%d wide", s.max_width);
        state.width_choices.push_back({f.max_width, s.max_width});
    }

    set_text(f.max_fps, std::to_string(s.max_fps));
    set_text(f.port, std::to_string(s.port));
    set_text(f.peer, s.peer);

    if (!state.monitor_modes.empty()) {
        update_rate_list(state, false);
        f.manual_hz = hz_label(s.manual_hz, AUTOMATIC);
    }
}

Settings read_form(const FormState& state, Settings n) {
    const Form& f = state.form;
    int max_fps = 0;
    std::string fps_text = strip(text_of(f.max_fps));
    if ((!fps_text.empty() && !parse_int(fps_text, max_fps)) ||
        !parse_int(strip(text_of(f.port)), n.port))
        throw std::invalid_argument("Max fps and Port must be whole numbers");
    n.max_fps = max_fps;

    n.base = f.base;
    n.threshold = f.threshold;
    n.send_menu_key = f.send_menu_key;
    n.allow_input = f.allow_input;
    n.fast_overlay = f.fast_overlay;
    n.full_colour = f.full_colour;
    n.restore = f.restore;
    n.show_in_capture = !f.hide_from_capture;

    n.match = MATCH_MODES[0].first;
    for (const auto& [value, label] : MATCH_MODES)
        if (f.match == label) n.match = value;
    n.prefer = value_of(PREFER_LABELS, f.prefer);
    n.codec = value_of(CODEC_LABELS, f.codec);

    n.max_hz = hz_of(f.max_hz);
    n.manual_hz = hz_of(f.manual_hz);
    n.manual_resolution = f.manual_resolution == KEEP_CURRENT ? "" : f.manual_resolution;

    n.max_width = 1920;
    for (const WidthChoice& choice : state.width_choices)
        if (choice.label == f.max_width) {
            n.max_width = choice.width;
            break;
        }

    n.toggle_key = strip(text_of(f.toggle_key));
    n.capture_key = strip(text_of(f.capture_key));
    n.menu_key = strip(text_of(f.menu_key));
    n.peer = strip(text_of(f.peer));
    n.encoder = f.encoder.empty() ? "gpu" : f.encoder;
    return n;
}

}  // namespace tw
