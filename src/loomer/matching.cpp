#include "common/log.h"
#include "common/text.h"
#include "display/display_control.h"
#include "loomer/impl.h"

namespace tw {

void Loomer::Impl::match_modes(const DisplayInfo& other, const std::string& match,
                               const std::string& prefer) {
    DisplayInfo own;
    Mode own_current;
    {
        std::lock_guard<std::mutex> lock(display_lock);
        own = offered;
        own_current = display.current;
    }
    std::optional<Mode> target;
    if (match == "resolution") {
        if (auto r = pick_common_resolution(own, other)) {
            int hz = pick_own_refresh(own, r->first, r->second);
            if (hz != 0) target = Mode{r->first, r->second, hz};
        }
    } else {
        target = pick_common_mode(own, other, prefer);
    }
    if (!target) {
        log("No resolution + refresh rate that both PCs support (within their max refresh rates) "
            "was found; leaving displays as they are");
        return;
    }
    std::string how = match == "resolution" ? "same resolution, own refresh rate"
                                            : "same resolution + refresh rate";
    log("This PC: " + fmt_mode(own_current) + " | other PC: " + fmt_mode(other.current) +
        " | matched (" + how + "): " + fmt_mode(*target));
    set_mode(*target, "matched");
}

void Loomer::Impl::set_mode(const Mode& mode, const std::string& reason) {
    std::lock_guard<std::mutex> mode_guard(mode_lock);
    if (!running) return;
    {
        std::lock_guard<std::mutex> lock(display_lock);
        if (display.current.valid() && display.current == mode) {
            log("Display already at " + fmt_mode(mode) + " (" + reason + ")");
            return;
        }
    }
    std::string text;
    if (!set_display_mode(mode, args.restore, text)) {
        log("Could not switch display: " + text);
        return;
    }
    log("Set display " + text + " (" + reason + ")");
    {
        std::lock_guard<std::mutex> lock(display_lock);
        display.current = mode;
        offered.current = mode;
    }
    std::shared_ptr<Link> current;
    {
        LinkGuard lock(*this);
        shut_video_locked();  // the stream restarts at the new size
        current = link.load();
    }
    if (current) {
        try {
            current->peer.send({{"type", "display"}, {"current", mode_to_json(mode)}});
        } catch (const std::exception&) {
        }
    }
}

void Loomer::Impl::manual_mode() {
    DisplayInfo info;
    {
        std::lock_guard<std::mutex> lock(display_lock);
        info = display;
    }
    if (!info.current.valid()) return;
    if (args.manual_resolution) {
        auto [w, h] = *args.manual_resolution;
        int hz = args.manual_hz != 0 ? args.manual_hz : pick_own_refresh(info, w, h);
        if (hz == 0) {
            log(format("Manual display mode: this monitor has no %dx%d mode; leaving it as it is",
                       w, h));
            return;
        }
        set_mode({w, h, hz}, "manual");
    } else if (args.manual_hz != 0) {
        set_mode({info.current.width, info.current.height, args.manual_hz}, "manual");
    }
}

void Loomer::Impl::restore_display() {
    std::lock_guard<std::mutex> mode_guard(mode_lock);
    Mode current;
    {
        std::lock_guard<std::mutex> lock(display_lock);
        current = display.current;
    }
    if (!args.restore || !start_mode.valid() || start_mode == current) return;
    std::string text;
    set_display_mode(start_mode, false, text);
    log("Restored display: " + text);
}

}  // namespace tw
