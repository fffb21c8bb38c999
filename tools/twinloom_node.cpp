// twinloom-node: one engine running as a headless PC, so that two PCs can run on one machine.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/text.h"
#include "display/display_control.h"
#include "display/monitor.h"
#include "images.h"
#include "sender/scene.h"
#include "sender/screen_factory.h"
#include "loomer/loomer.h"
#include "overlay/input_recorder.h"
#include "overlay/overlay.h"
#include "trust/trust.h"

namespace tw {
namespace {

// Set from the signal handler, which may run on any of the process's threads: a lock-free
// atomic is safe there and seen by the main loop's thread.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
    g_signalled.store(true);
}

constexpr const char* USAGE =
    "usage: twinloom-node [OPTION]...\n"
    "  --settings FILE                 read the settings from FILE, not the settings folder\n"
    "  --name NAME                     this PC's name (the host name when not given)\n"
    "  --display WxH@HZ[,WxH@HZ...]    the monitor's modes; the first is the current one\n"
    "  --run SECONDS                   stop after this many seconds (default: until a signal)\n"
    "  --hotkey ID@[EVENT+]SECONDS     press hotkey ID that long into the run, or after EVENT\n"
    "                                  (connected: the link came up; shown: the other PC's\n"
    "                                  picture first showed here); repeatable\n"
    "  --input-log FILE                append every input record the second PC replays\n"
    "  --screen scene|FILE|FOLDER      what the screen shows: the animated scene, a picture,\n"
    "                                  or a folder of pictures\n"
    "  --desktop IMAGE                 the main PC's own desktop under the overlay\n"
    "  --snapshot FILE                 write what the screen shows to FILE (PNG)\n"
    "  --snapshot-at [EVENT+]SECONDS|@UNIXTIME\n"
    "                                  when to take the snapshot (default: when stopping)\n"
    "  --input-script FILE             play mouse and keyboard messages into control mode\n"
    "  --data FOLDER                   keep this PC's identity and paired PCs in FOLDER (default:\n"
    "                                  the settings file's folder)\n"
    "  --pair CODE                     pair on the first link with a PC given the same code\n"
    "  -h, --help                      show this text\n";

// What a time may count from: the start of the run, the link to the other PC coming up, or the
// other PC's first picture shown here. A test that acts on an event and not at a fixed second
// acts on it also on a slow machine.
enum class Event { start, connected, shown };

struct When {
    Event from = Event::start;
    double seconds = 0;
};

// When each event happened, in seconds into the run; none yet when it has not.
struct EventTimes {
    std::optional<double> connected, shown;

    std::optional<double> due(const When& w) const {
        std::optional<double> from = w.from == Event::start       ? std::optional<double>(0)
                                     : w.from == Event::connected ? connected
                                                                  : shown;
        if (!from) return std::nullopt;
        return *from + w.seconds;
    }
};

struct Options {
    std::optional<std::string> settings_file;
    std::string name;
    DisplayInfo display{{1920, 1080, 60}, {{1920, 1080, 60}}};
    double run_seconds = -1;
    std::vector<std::pair<int, When>> hotkeys;
    std::string input_log;
    std::string screen = "scene";
    std::string desktop;
    std::string snapshot;
    // When to take the snapshot: after an event, or (when snapshot_at_unix is set) at a Unix
    // time, so that two nodes can take theirs at the same moment; none: when the node stops.
    std::optional<When> snapshot_at;
    double snapshot_unix = 0;
    bool snapshot_at_unix = false;
    std::string input_script;
    // Where this PC's identity and paired PCs are kept: the settings file's folder by default.
    std::string data_folder;
    std::string pair_code;
    bool help = false;
};

struct BadArgs {
    std::string why;
};

std::optional<Mode> parse_mode(const std::string& text) {
    int w = 0, h = 0, hz = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%dx%d@%d%c", &w, &h, &hz, &tail) != 3 || w <= 0 || h <= 0 ||
        hz <= 0)
        return std::nullopt;
    return Mode{w, h, hz};
}

double parse_seconds(const std::string& text, const char* what) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 0))
        throw BadArgs{std::string("bad ") + what + ": " + text};
    return v;
}

// "SECONDS" into the run, or "connected+SECONDS" / "shown+SECONDS" after that event.
When parse_when(const std::string& text, const char* what) {
    static const std::pair<const char*, Event> EVENTS[] = {{"connected+", Event::connected},
                                                           {"shown+", Event::shown}};
    for (const auto& [prefix, event] : EVENTS) {
        std::string p = prefix;
        if (text.compare(0, p.size(), p) == 0)
            return {event, parse_seconds(text.substr(p.size()), what)};
    }
    return {Event::start, parse_seconds(text, what)};
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw BadArgs{arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        } else if (arg == "--settings") {
            o.settings_file = value();
        } else if (arg == "--name") {
            o.name = value();
        } else if (arg == "--display") {
            std::string list = value();
            DisplayInfo d;
            std::size_t start = 0;
            while (start <= list.size()) {
                std::size_t comma = list.find(',', start);
                std::string item = list.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                std::optional<Mode> m = parse_mode(item);
                if (!m) throw BadArgs{"bad display mode: " + item};
                if (d.modes.empty()) d.current = *m;
                d.modes.push_back(*m);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            o.display = d;
        } else if (arg == "--run") {
            o.run_seconds = parse_seconds(value(), "--run");
        } else if (arg == "--hotkey") {
            std::string v = value();
            std::size_t at = v.find('@');
            char* end = nullptr;
            long id = std::strtol(v.c_str(), &end, 10);
            if (at == std::string::npos || end != v.c_str() + at || at == 0)
                throw BadArgs{"bad hotkey: " + v};
            o.hotkeys.emplace_back(static_cast<int>(id), parse_when(v.substr(at + 1), "--hotkey"));
        } else if (arg == "--input-log") {
            o.input_log = value();
        } else if (arg == "--screen") {
            o.screen = value();
        } else if (arg == "--desktop") {
            o.desktop = value();
        } else if (arg == "--snapshot") {
            o.snapshot = value();
        } else if (arg == "--snapshot-at") {
            std::string v = value();
            o.snapshot_at_unix = !v.empty() && v[0] == '@';
            if (o.snapshot_at_unix)
                o.snapshot_unix = parse_seconds(v.substr(1), "--snapshot-at");
            else
                o.snapshot_at = parse_when(v, "--snapshot-at");
        } else if (arg == "--input-script") {
            o.input_script = value();
        } else if (arg == "--data") {
            o.data_folder = value();
        } else if (arg == "--pair") {
            std::optional<std::string> code = clean_code(value());
            if (!code) throw BadArgs{"--pair needs a 6-digit code"};
            o.pair_code = *code;
        } else {
            throw BadArgs{"unknown option: " + arg};
        }
    }
    return o;
}

// The role this PC had last as far as the node knows: polled from the engine, and "overlay" as
// soon as a stream starts capturing the screen, which only the overlay does, so that even a role
// shorter than one round of the node's loop is seen.
std::mutex g_role_lock;
std::string g_last_role;

void note_role(const std::string& role) {
    std::lock_guard<std::mutex> lock(g_role_lock);
    g_last_role = role;
}

std::string last_role() {
    std::lock_guard<std::mutex> lock(g_role_lock);
    return g_last_role;
}

// The screen a stream captures: the built-in scene, or pictures placed on a black screen of the
// display's size, one per frame, looping (a still screen is a list of one).
class NodeScreen : public PacedSource {
  public:
    explicit NodeScreen(std::shared_ptr<const std::vector<Image>> pictures)
        : pictures_(std::move(pictures)) {}

  protected:
    const Image& picture(std::uint64_t n, int width, int height) override {
        if (!pictures_) return scene_.frame(n, width, height);
        std::size_t i = static_cast<std::size_t>(n % pictures_->size());
        auto key = std::make_tuple(i, width, height);
        auto it = placed_.find(key);
        if (it == placed_.end())
            it = placed_.emplace(key, place_on_screen((*pictures_)[i], width, height)).first;
        return it->second;
    }

  private:
    std::shared_ptr<const std::vector<Image>> pictures_;
    std::map<std::tuple<std::size_t, int, int>, Image> placed_;
    Scene scene_;
};

// The pictures of --screen: none for the built-in scene.
std::shared_ptr<const std::vector<Image>> load_screen(const std::string& screen) {
    if (screen == "scene") return nullptr;
    auto pictures = std::make_shared<std::vector<Image>>();
    std::error_code ec;
    if (std::filesystem::is_directory(screen, ec)) {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(screen, ec)) {
            std::string ext = entry.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
            if (ext == ".png") files.push_back(entry.path().string());
        }
        std::sort(files.begin(), files.end());
        if (files.empty()) throw std::runtime_error("no PNG files in " + screen);
        for (const std::string& f : files)
            pictures->push_back(load_image(f));
    } else {
        pictures->push_back(load_image(screen));
    }
    return pictures;
}

// What this PC's screen source shows now: the picture a stream captures at this moment.
Image own_screen(const std::shared_ptr<const std::vector<Image>>& pictures, const Mode& m) {
    std::uint64_t n = PacedSource::frame_at(now(), m.hz);
    if (!pictures) return Scene().frame(n, m.width, m.height);
    return place_on_screen((*pictures)[n % pictures->size()], m.width, m.height);
}

// The desktop under the overlay at the display's size, made ahead of a snapshot: drawing a
// full-size desktop can take longer than a frame, and the overlay's picture is taken only once
// the desktop is ready.
class Desktop {
  public:
    explicit Desktop(std::optional<Image> picture) : picture_(std::move(picture)) {}

    const Image& at(const Mode& m) {
        if (m.width != made_.width || m.height != made_.height)
            made_ = picture_ ? place_on_screen(*picture_, m.width, m.height)
                             : grey_desktop(m.width, m.height);
        return made_;
    }

  private:
    std::optional<Image> picture_;
    Image made_;
};

// What this PC's monitor shows now, given the last role it had ("base", "overlay" or none yet).
// The second PC shows the screen it captures and sends, also once the link is gone, so that a
// snapshot taken as the node stops still shows what it was streaming; any other PC shows its
// desktop with the overlay on top.
Image screen_now(const std::string& role, const Overlay& overlay,
                 const std::shared_ptr<const std::vector<Image>>& pictures, Desktop& desktop) {
    Mode m = get_display_info().current;
    if (role == "overlay") return own_screen(pictures, m);
    return overlay.composite(desktop.at(m));
}

// One line of an input script: a mouse or keyboard message for the overlay's window, due `at`.
struct ScriptedInput {
    When at;
    InputMessage message;
};

// Reads an input script: one JSON object per line, such as
// {"at": 2.5, "message": "key_down", "vk": 65, "scan": 30} or
// {"at": "shown+1", "message": "button_down", "button": "left", "x": 100, "y": 200}.
std::vector<ScriptedInput> load_input_script(const std::string& path) {
    static const std::map<std::string, InputMessage::Kind> KINDS = {
        {"move", InputMessage::mouse_move},     {"button_down", InputMessage::button_down},
        {"button_up", InputMessage::button_up}, {"wheel", InputMessage::wheel},
        {"hwheel", InputMessage::hwheel},       {"key_down", InputMessage::key_down},
        {"key_up", InputMessage::key_up},       {"char", InputMessage::character},
    };
    std::ifstream in(path);
    if (!in) throw std::runtime_error("can't read " + path);
    std::vector<ScriptedInput> out;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json j = json::parse(line, nullptr, false);
        auto kind = KINDS.find(
            j.is_object() && j["message"].is_string() ? j["message"].get<std::string>() : "");
        const std::string at = j.is_object() && j["at"].is_number()   ? j["at"].dump()
                               : j.is_object() && j["at"].is_string() ? j["at"].get<std::string>()
                                                                      : "";
        ScriptedInput s;
        try {
            if (kind == KINDS.end()) throw BadArgs{};
            s.at = parse_when(at, "at");
        } catch (const BadArgs&) {
            throw std::runtime_error(format("can't decode line %d of %s", number, path.c_str()));
        }
        s.message.kind = kind->second;
        s.message.x = j.value("x", 0);
        s.message.y = j.value("y", 0);
        s.message.button = j.value("button", std::string("left"));
        s.message.xbutton = j.value("xbutton", 0);
        s.message.delta = j.value("delta", 0);
        s.message.vk = j.value("vk", 0u);
        s.message.scan = j.value("scan", 0u);
        s.message.ext = j.value("ext", false);
        out.push_back(s);
    }
    return out;
}

int run(const Options& o) {
    set_monitor(o.display);
    std::shared_ptr<const std::vector<Image>> screen;
    std::optional<Image> desktop_picture;
    std::vector<ScriptedInput> script;
    try {
        if (!o.input_script.empty()) script = load_input_script(o.input_script);
        screen = load_screen(o.screen);
        if (!o.desktop.empty()) desktop_picture = load_image(o.desktop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twinloom-node: %s\n", e.what());
        return 2;
    }
    set_screen_factory([screen] {
        note_role("overlay");
        return std::make_shared<NodeScreen>(screen);
    });
    Settings settings = o.settings_file ? load_settings_from(*o.settings_file) : load_settings();
    Args args;
    try {
        args = settings_to_args(settings);
    } catch (const std::exception& e) {
        log(std::string("Can't start: ") + e.what());
        return 1;
    }

    std::mutex input_log_lock;
    std::ofstream input_log;
    if (!o.input_log.empty()) {
        input_log.open(o.input_log, std::ios::app);
        if (!input_log) {
            std::fprintf(stderr, "can't write %s\n", o.input_log.c_str());
            return 2;
        }
        set_input_listener([&](const std::vector<InputRecord>& records) {
            std::lock_guard<std::mutex> lock(input_log_lock);
            for (const InputRecord& r : records)
                input_log << input_record_json(r).dump() << "\n";
            input_log.flush();
        });
    }

    Overlay overlay;
    overlay.create(!settings.show_in_capture, settings.fast_overlay);
    int status = 0;
    {
        std::string folder = o.data_folder;
        if (folder.empty())
            folder = o.settings_file
                         ? std::filesystem::absolute(*o.settings_file).parent_path().string()
                         : config_folder();
        auto trust = std::make_shared<Trust>(folder);
        // Two nodes given the same code pair on their first link.
        if (!o.pair_code.empty()) trust->hold_code(o.pair_code, "");
        Loomer engine(args, overlay, o.name, trust);
        try {
            engine.start();
        } catch (const std::exception& e) {
            log(
                format("Couldn't open network ports %d-%d. Is Twinloom already running in another "
                       "window? (%s)",
                       args.port, args.port + 2, e.what()));
            status = 1;
        }
        if (status == 0) {
            // For scripts and tests: the id this run's announcements carry.
            std::printf("engine id %llu\n", static_cast<unsigned long long>(engine.id()));
            std::fflush(stdout);
            std::vector<std::pair<int, When>> pending = o.hotkeys;
            // This thread takes the snapshot; at the receiver's priority it gets the overlay's
            // lock on time on a busy machine instead of waiting while frames keep coming.
            favour_thread(true);
            double started = monotonic();
            bool snapshot_taken = o.snapshot.empty();
            std::optional<When> snapshot_at = o.snapshot_at;
            if (o.snapshot_at_unix) {
                double unix_now = std::chrono::duration<double>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
                snapshot_at = When{Event::start, std::max(0.0, o.snapshot_unix - unix_now)};
            }
            EventTimes events;
            // Seconds into the run the snapshot is due, once its event has come; below 0: not yet.
            auto snapshot_due = [&] {
                if (snapshot_taken || !snapshot_at) return -1.0;
                return events.due(*snapshot_at).value_or(-1.0);
            };
            bool quitting = false;
            Desktop desktop(desktop_picture);
            auto take_snapshot = [&] {
                snapshot_taken = true;
                std::string role = engine.status().role;
                try {
                    save_png(o.snapshot, screen_now(role.empty() ? last_role() : role, overlay,
                                                    screen, desktop));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "twinloom-node: %s\n", e.what());
                    status = 2;
                }
            };
            while (!g_signalled && !quitting) {
                double t = monotonic() - started;
                Status now_status = engine.status();
                if (!now_status.role.empty()) note_role(now_status.role);
                if (!events.connected && !now_status.other.empty()) events.connected = t;
                if (!events.shown && overlay.shown && overlay.has_picture()) events.shown = t;
                if (!snapshot_taken) desktop.at(get_display_info().current);
                if (double due = snapshot_due(); due >= 0 && t >= due) take_snapshot();
                if (o.run_seconds >= 0 && t >= o.run_seconds) break;
                auto is_due = [&](const When& w) {
                    std::optional<double> due = events.due(w);
                    return due && *due <= t;
                };
                for (auto it = pending.begin(); it != pending.end();) {
                    if (!is_due(it->second)) {
                        ++it;
                        continue;
                    }
                    int id = it->first;
                    it = pending.erase(it);
                    if (id == 4)
                        quitting = true;
                    else
                        engine.on_hotkey(id);
                }
                // The window hands mouse and keyboard messages to the overlay only in control mode.
                for (auto it = script.begin(); it != script.end();) {
                    if (!is_due(it->at)) {
                        ++it;
                        continue;
                    }
                    if (overlay.interactive) overlay.handle_input(it->message);
                    it = script.erase(it);
                }
                if (engine.quit_requested()) quitting = true;
                overlay.housekeeping();
                // A snapshot due sooner than the next round is taken on time, not up to a round
                // late: two nodes asked for the same moment show the same frame.
                double pause = 0.03;
                if (double due = snapshot_due(); due >= 0)
                    pause = std::clamp(due - (monotonic() - started), 0.0, pause);
                precise_sleep(pause);
            }
            // Taken before the engine stops: stopping ends the stream and clears the overlay.
            if (!snapshot_taken) take_snapshot();
            engine.stop();
        }
    }
    overlay.destroy();
    set_input_listener(nullptr);
    return status;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
    std::signal(SIGINT, tw::on_signal);
    std::signal(SIGTERM, tw::on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    tw::Options options;
    try {
        options = tw::parse_options(argc, argv);
    } catch (const tw::BadArgs& e) {
        std::fprintf(stderr, "twinloom-node: %s\n%s", e.why.c_str(), tw::USAGE);
        return 2;
    }
    if (options.help) {
        std::fputs(tw::USAGE, stdout);
        return 0;
    }
    int status = tw::run(options);
    // For figures scripts: how much memory the whole run needed at its worst (kilobytes here).
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        tw::log(tw::format("Peak memory: %.0f MB", static_cast<double>(usage.ru_maxrss) / 1024));
    tw::log_mirror_flush(2.0);  // standard output is written behind the log; let it catch up
    return status;
}
