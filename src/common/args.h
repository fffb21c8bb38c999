#pragma once
// The engine's argument record, hotkey names and resolutions, built from the user's settings.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/settings.h"

namespace tw {

inline constexpr std::uint32_t MOD_ALT_BIT = 1;
inline constexpr std::uint32_t MOD_CONTROL_BIT = 2;
inline constexpr std::uint32_t MOD_SHIFT_BIT = 4;

struct Key {
    std::uint32_t vk = 0;
    std::uint32_t mods = 0;  // as RegisterHotKey takes them
    std::string name;
    bool operator==(const Key&) const = default;
};

struct Args {
    bool base = false;
    std::string peer;
    int threshold = 20;
    std::optional<Key> toggle_key;
    std::optional<Key> capture_key;
    std::optional<Key> menu_key;
    bool send_menu_key = true;
    bool allow_input = true;
    std::string match = "full";
    int max_hz = 0;
    std::optional<std::pair<int, int>> manual_resolution;
    int manual_hz = 0;
    bool show_in_capture = false;
    bool fast_overlay = true;
    int max_fps = 0;
    int max_width = 1920;
    int quality = 80;
    std::string prefer = "resolution";
    bool cpu = false;
    bool full_colour = false;
    std::string codec = "auto";
    bool restore = false;
    int port = 47800;
};

struct NamedKey {
    const char* name;
    std::uint32_t vk;
};
inline constexpr NamedKey NAMED_KEYS[] = {
    {"insert", 45},      {"delete", 46},   {"home", 36},  {"end", 35},
    {"pageup", 33},      {"pagedown", 34}, {"pause", 19}, {"scrolllock", 145},
    {"printscreen", 44}, {"capslock", 20}, {"tab", 9},
};

// Throws std::invalid_argument with a message for the user.
Args settings_to_args(const Settings& s);
// No key for "none"; throws std::invalid_argument for a name that is not a key.
std::optional<Key> parse_key(const std::string& text);
bool is_extended_vk(std::uint32_t vk);
// None for an empty text; throws std::invalid_argument for anything but WIDTHxHEIGHT.
std::optional<std::pair<int, int>> parse_resolution(const std::string& text);
// True for the matching choices under which both PCs switch their displays together.
bool is_auto_match(const std::string& match);

}  // namespace tw
