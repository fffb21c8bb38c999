#include "app/status_texts.h"

#include <vector>

#include "app/separator.h"
#include "common/text.h"
#include "display/mode.h"

namespace tw {

namespace {

std::string known_or_dash(double value, const char* fmt) {
    return value >= 0 ? format(fmt, value) : "-";
}

void set_engine_lines(StatusTexts& t, const StatusInput& in) {
    t.this_pc_line = t.other_pc_line = "-";
    if (!in.engine_state.empty()) {
        t.status_text = in.engine_state;
        t.status_colour = STATUS_ORANGE;
    } else if (in.engine) {
        const Status& s = *in.engine;
        bool linked = !s.other.empty();
        t.status_text = linked ? "Connected" : "Looking for the other PC...";
        t.status_colour = linked ? STATUS_GREEN : STATUS_ORANGE;
        t.this_pc_line = s.name + ITEM_SEPARATOR + fmt_mode(s.mode);
        t.other_pc_line =
            linked ? s.other + ITEM_SEPARATOR + fmt_mode(s.other_mode) : "not connected yet";
    } else if (!in.start_error.empty()) {
        t.status_text = "Error - see the Log tab";
        t.status_colour = STATUS_RED;
    } else {
        t.status_text = "Stopped";
        t.status_colour = STATUS_GREY;
    }
}

std::string role_words(const std::string& role) {
    if (role == "base") return "the MAIN screen (the other PC's picture is drawn on top)";
    if (role == "overlay") return "the SECOND screen (drawn on top of the main PC)";
    return "-";
}

void set_live_figures(StatusTexts& t, const std::string& role, const StatusInput& in) {
    bool main_pc = role == "base";
    const StreamLive& slot = main_pc ? in.live.receiving : in.live.sending;
    bool counts = !role.empty() && slot.active && in.now - slot.updated < LIVE_FRESH_SECONDS;
    if (!counts) {
        t.fps_text = t.delay_text = t.wiggle_text = "-";
        t.live_line =
            role.empty() ? "" : "waiting for frames (has anything on the second screen changed?)";
        return;
    }

    t.fps_text = format("%.0f", slot.fps);
    bool screen_shown = main_pc && slot.screen_ms >= 0;
    if (!main_pc)
        t.delay_text = "-";
    else if (screen_shown)
        t.delay_text = format("%.1f", slot.screen_ms);
    else
        t.delay_text = known_or_dash(slot.delay_ms, "%.1f");
    t.wiggle_text = screen_shown ? format("%.1f", slot.screen_wiggle_ms)
                                 : known_or_dash(slot.delay_wiggle_ms, "%.1f");

    std::string line;
    if (main_pc) {
        line = in.live.codec + ITEM_SEPARATOR + format("%.1f Mbit/s", slot.mbit_per_s) +
               ITEM_SEPARATOR;
        if (screen_shown && slot.delay_ms >= 0)
            line += format("handed to Windows after %.1f ms", slot.delay_ms) + ITEM_SEPARATOR;
        line += format("drawing %.0f%% busy", slot.busy_percent);
    } else {
        if (slot.changes_per_s >= 0)
            line = format("screen changes %.0f/s", slot.changes_per_s) + ITEM_SEPARATOR;
        line += in.live.codec + ITEM_SEPARATOR + format("encoder %.0f%% busy", slot.busy_percent) +
                ITEM_SEPARATOR + "delay and wiggle show on the main PC";
    }
    t.live_line = line;
}

void set_overlay_lines(StatusTexts& t, const std::string& role, const StatusInput& in) {
    if (in.control_mode)
        t.control_line = "Control mode ON: your mouse and keyboard are controlling the second PC";
    else
        t.control_line = role == "base" ? "Control mode off" : "(used on the main PC)";

    if (role == "overlay") {
        t.overlay_line = t.capture_line = "switches it on the main PC";
        return;
    }
    t.overlay_line = std::string("Overlay is ") + (in.overlay_hidden ? "OFF" : "ON");
    t.capture_line =
        in.hidden_from_capture ? "Hidden from OBS / Discord" : "Visible to OBS / Discord";
}

}  // namespace

void update_status(StatusTexts& t, const StatusInput& in,
                   const std::function<void(const std::string&)>& need_fonts) {
    t.run_label = in.engine ? "Stop" : "Start";
    t.run_enabled = in.engine_state.empty();
    set_engine_lines(t, in);

    std::string role = in.engine ? in.engine->role : "";
    t.role_line = role_words(role);
    set_live_figures(t, role, in);
    set_overlay_lines(t, role, in);

    if (need_fonts) {
        need_fonts(t.this_pc_line);
        need_fonts(t.other_pc_line);
    }
}

std::string hotkey_hints(const Args& args,
                         const std::function<bool(char letter)>& ctrl_alt_types_character) {
    std::vector<std::string> items;
    if (args.menu_key) items.push_back(args.menu_key->name + " menu + control mode");
    if (args.toggle_key) items.push_back(args.toggle_key->name + " overlay on/off");
    if (args.capture_key) items.push_back(args.capture_key->name + " hide from OBS");
    struct Fixed {
        char letter;
        const char* text;
    };
    for (Fixed f : {Fixed{'S', "Ctrl+Alt+S swap"}, Fixed{'B', "Ctrl+Alt+B make this PC main"},
                    Fixed{'Q', "Ctrl+Alt+Q quit"}})
        if (!ctrl_alt_types_character(f.letter)) items.push_back(f.text);

    std::string line = "Hotkeys:  ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) line += ITEM_SEPARATOR;
        line += items[i];
    }
    return line;
}

}  // namespace tw
