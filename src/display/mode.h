#pragma once
// Display modes and monitors, their JSON forms, and the choice of a mode both PCs can show.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw {

struct Mode {
    int width = 0;
    int height = 0;
    int hz = 0;

    bool valid() const { return width > 0 && height > 0; }
    std::int64_t area() const { return static_cast<std::int64_t>(width) * height; }
    bool operator==(const Mode&) const = default;
    bool operator<(const Mode& o) const {
        return std::tie(width, height, hz) < std::tie(o.width, o.height, o.hz);
    }
};

struct DisplayInfo {
    Mode current;
    std::vector<Mode> modes;  // each once, in the order the system listed them
    bool operator==(const DisplayInfo&) const = default;
};

nlohmann::json mode_to_json(const Mode& m);
Mode mode_from_json(const nlohmann::json& j);
nlohmann::json display_to_json(const DisplayInfo& info);
DisplayInfo display_from_json(const nlohmann::json& j);
std::string fmt_mode(const Mode& m);

std::optional<std::pair<int, int>> pick_common_resolution(const DisplayInfo& a,
                                                          const DisplayInfo& b);
// This monitor's refresh rate for a resolution: the current one if offered, else the highest
// below it, else the lowest. 0 when the resolution is not offered.
int pick_own_refresh(const DisplayInfo& info, int width, int height);
std::optional<Mode> pick_common_mode(const DisplayInfo& a, const DisplayInfo& b,
                                     const std::string& prefer);

}  // namespace tw
