#include <windows.h>

#include <algorithm>

#include "display/display_control.h"

namespace tw {

DisplayInfo get_display_info() {
    DisplayInfo info;
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm))
        info.current = {static_cast<int>(dm.dmPelsWidth), static_cast<int>(dm.dmPelsHeight),
                        static_cast<int>(dm.dmDisplayFrequency)};
    for (DWORD i = 0;; ++i) {
        DEVMODEW m{};
        m.dmSize = sizeof m;
        if (!EnumDisplaySettingsW(nullptr, i, &m)) break;
        if (m.dmBitsPerPel != 32) continue;
        if (m.dmDisplayFlags & DM_INTERLACED) continue;
        if (m.dmDisplayFrequency <= 1) continue;
        Mode mode{static_cast<int>(m.dmPelsWidth), static_cast<int>(m.dmPelsHeight),
                  static_cast<int>(m.dmDisplayFrequency)};
        if (std::find(info.modes.begin(), info.modes.end(), mode) == info.modes.end())
            info.modes.push_back(mode);
    }
    return info;
}

bool set_display_mode(const Mode& mode, bool temporary, std::string& text) {
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm);
    dm.dmPelsWidth = static_cast<DWORD>(mode.width);
    dm.dmPelsHeight = static_cast<DWORD>(mode.height);
    dm.dmDisplayFrequency = static_cast<DWORD>(mode.hz);
    dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
    LONG code = ChangeDisplaySettingsExW(nullptr, &dm, nullptr, temporary ? 0 : CDS_UPDATEREGISTRY,
                                         nullptr);
    text = display_change_report(mode, code);
    return code >= 0;
}

}  // namespace tw
