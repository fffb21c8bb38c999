#include "common/args.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/keyboard.h"
#include "common/text.h"

namespace tw {

namespace {

struct Choice {
    const char* key;
    std::vector<const char*> values;
};

const std::vector<Choice>& choices() {
    static const std::vector<Choice> table = {
        {"match", {"full", "resolution", "manual", "off"}},
        {"encoder", {"gpu", "cpu"}},
        {"codec", {"auto", "hevc", "h264"}},
        {"prefer", {"resolution", "refresh"}},
    };
    return table;
}

const std::string& choice_value(const Settings& s, const std::string& key) {
    if (key == "match") return s.match;
    if (key == "encoder") return s.encoder;
    if (key == "codec") return s.codec;
    return s.prefer;
}

std::string without_spaces_lower(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim_blanks(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    std::size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

std::optional<Key> function_key(const std::string& text) {
    if (text.size() < 2 || text.size() > 3 || (text[0] != 'F' && text[0] != 'f')) return {};
    int n = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return {};
        n = n * 10 + (text[i] - '0');
    }
    if (n < 1 || n > 24) return {};
    return Key{static_cast<std::uint32_t>(111 + n), 0, "F" + std::to_string(n)};
}

bool whole_int(const std::string& part, int& out) {
    try {
        std::size_t used = 0;
        out = std::stoi(part, &used);
        return used == part.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<Key> parse_key(const std::string& text) {
    if (text.empty()) throw std::invalid_argument("no key given: use a key like F8, or none");
    std::string norm = without_spaces_lower(text);
    if (norm == "none") return std::nullopt;
    if (auto f = function_key(text)) return f;
    for (const NamedKey& k : NAMED_KEYS) {
        if (norm != k.name) continue;
        std::string name = norm == "pageup" ? "PageUp" : norm;
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        return Key{k.vk, 0, name};
    }
    std::wstring wide = widen(text);
    if (wide.size() == 1) {
        std::uint16_t scan = key_for_char(static_cast<char16_t>(wide[0]));
        if (scan != 0xFFFF) {
            std::uint32_t shift = scan >> 8, mods = 0;
            if (shift & 1) mods |= MOD_SHIFT_BIT;
            if (shift & 2) mods |= MOD_CONTROL_BIT;
            if (shift & 4) mods |= MOD_ALT_BIT;
            return Key{static_cast<std::uint32_t>(scan & 0xFF), mods, text};
        }
    }
    throw std::invalid_argument(
        "use a function key like F8, a key name like Insert / Home / Delete, a single key like ', "
        "or none");
}

bool is_extended_vk(std::uint32_t vk) {
    static const std::set<std::uint32_t> extended = {0x2D, 0x2E, 0x24, 0x23, 0x21, 0x22,
                                                     0x25, 0x26, 0x27, 0x28, 0x2C};
    return extended.count(vk) != 0;
}

std::optional<std::pair<int, int>> parse_resolution(const std::string& text) {
    std::string norm = without_spaces_lower(text);
    if (norm.empty()) return std::nullopt;
    std::size_t x = norm.find('x');
    int w = 0, h = 0;
    if (x == std::string::npos || !whole_int(norm.substr(0, x), w) ||
        !whole_int(norm.substr(x + 1), h))
        throw std::invalid_argument("Resolution must look like 1920x1080, not '" + text + "'");
    return std::make_pair(w, h);
}

bool is_auto_match(const std::string& match) {
    return match == "full" || match == "resolution";
}

Args settings_to_args(const Settings& s) {
    Args a;
    try {
        a.toggle_key = parse_key(s.toggle_key);
        a.capture_key = parse_key(s.capture_key);
        a.menu_key = parse_key(s.menu_key);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Hotkey: ") + e.what());
    }
    const std::optional<Key>* keys[] = {&a.toggle_key, &a.capture_key, &a.menu_key};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (*keys[i] && *keys[j] && (*keys[i])->vk == (*keys[j])->vk &&
                (*keys[i])->mods == (*keys[j])->mods)
                throw std::invalid_argument(
                    "The overlay key, the hide-from-OBS key and the menu key must all be "
                    "different");

    for (const Choice& c : choices()) {
        const std::string& v = choice_value(s, c.key);
        if (std::find(c.values.begin(), c.values.end(), v) != c.values.end()) continue;
        std::string msg = std::string(c.key) + " must be one of: ";
        for (std::size_t i = 0; i < c.values.size(); ++i)
            msg += (i ? ", " : "") + std::string(c.values[i]);
        throw std::invalid_argument(msg);
    }
    if (static_cast<long long>(s.port) < 1024 || s.port > 65533)
        throw std::invalid_argument(
            "Port must be between 1024 and 65533 (Twinloom uses it and the next two)");

    a.base = s.base;
    a.peer = trim_blanks(s.peer);
    a.send_menu_key = s.send_menu_key;
    a.allow_input = s.allow_input;
    a.threshold = std::clamp(s.threshold, 0, 254);
    a.match = s.match;
    a.max_hz = std::max(0, s.max_hz);
    a.manual_resolution = parse_resolution(s.manual_resolution);
    a.manual_hz = std::max(0, s.manual_hz);
    a.show_in_capture = s.show_in_capture;
    a.fast_overlay = s.fast_overlay;
    a.max_fps = std::max(0, s.max_fps);
    a.max_width = std::max(0, s.max_width);
    a.quality = std::clamp(s.quality, 1, 100);
    a.prefer = s.prefer;
    a.cpu = s.encoder == "cpu";
    a.full_colour = s.full_colour;
    a.codec = s.codec;
    a.restore = s.restore;
    a.port = s.port;
    return a;
}

}  // namespace tw
