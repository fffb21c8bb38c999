// twinloom-node: one engine running as a headless PC, so that two PCs can run on one machine.
#include <algorithm>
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

namespace tw {
namespace {

volatile std::sig_atomic_t g_signalled = 0;

void on_signal(int) {
    g_signalled = 1;
}

constexpr const char* USAGE =
    "usage: twinloom-node [--settings FILE] [--name NAME] [--display WxH@HZ[,WxH@HZ...]] "
    "[--run SECONDS] [--hotkey ID@SECONDS]... [--input-log FILE] [--screen scene|FILE|FOLDER] "
    "[--desktop IMAGE] [--snapshot FILE] [--input-script FILE]";

struct Options {
    std::optional<std::string> settings_file;
    std::string name;
    DisplayInfo display{{1920, 1080, 60}, {{1920, 1080, 60}}};
    double run_seconds = -1;
    std::vector<std::pair<int, double>> hotkeys;
    std::string input_log;
    std::string screen = "scene";
    std::string desktop;
    std::string snapshot;
    std::string input_script;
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

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw BadArgs{arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--settings") {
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
            o.hotkeys.emplace_back(static_cast<int>(id),
                                   parse_seconds(v.substr(at + 1), "--hotkey"));
        } else if (arg == "--input-log") {
            o.input_log = value();
        } else if (arg == "--screen") {
            o.screen = value();
        } else if (arg == "--desktop") {
            o.desktop = value();
        } else if (arg == "--snapshot") {
            o.snapshot = value();
        } else if (arg == "--input-script") {
            o.input_script = value();
        } else {
            throw BadArgs{"unknown option: " + arg};
        }
    }
    return o;
}

// Pictures placed on a black screen of the display's size, one per frame, looping; a still
// screen is a list of one.
class PicturesSource : public PacedSource {
  public:
    explicit PicturesSource(std::shared_ptr<const std::vector<Image>> pictures)
        : pictures_(std::move(pictures)) {}

  protected:
    const Image& picture(std::uint64_t n, int width, int height) override {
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

// What this PC's own screen shows now.
Image own_screen(const std::shared_ptr<const std::vector<Image>>& pictures, const Mode& m) {
    std::uint64_t n = PacedSource::frame_at(now(), m.hz);
    if (!pictures) return Scene().frame(n, m.width, m.height);
    return place_on_screen((*pictures)[n % pictures->size()], m.width, m.height);
}

// One line of an input script: a mouse or keyboard message for the overlay's window, due `at`
// seconds after the start.
struct ScriptedInput {
    double at = 0;
    InputMessage message;
};

// Reads an input script: one JSON object per line, such as
// {"at": 2.5, "message": "key_down", "vk": 65, "scan": 30} or
// {"at": 3, "message": "button_down", "button": "left", "x": 100, "y": 200}.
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
        if (kind == KINDS.end() || !j["at"].is_number())
            throw std::runtime_error(format("can't decode line %d of %s", number, path.c_str()));
        ScriptedInput s;
        s.at = j["at"].get<double>();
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
    if (screen) set_screen_factory([screen] { return std::make_shared<PicturesSource>(screen); });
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
        Loomer engine(args, overlay, o.name);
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
            std::vector<std::pair<int, double>> pending = o.hotkeys;
            double started = monotonic();
            bool quitting = false;
            while (!g_signalled && !quitting) {
                double t = monotonic() - started;
                if (o.run_seconds >= 0 && t >= o.run_seconds) break;
                for (auto it = pending.begin(); it != pending.end();) {
                    if (it->second > t) {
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
                    if (it->at > t) {
                        ++it;
                        continue;
                    }
                    if (overlay.interactive) overlay.handle_input(it->message);
                    it = script.erase(it);
                }
                if (engine.quit_requested()) quitting = true;
                overlay.housekeeping();
                precise_sleep(0.03);
            }
            if (!o.snapshot.empty()) {
                // Taken before the engine stops: stopping ends the stream and clears the overlay.
                Mode m = get_display_info().current;
                Image shot;
                if (engine.status().role == "overlay") {
                    shot = own_screen(screen, m);
                } else {
                    Image desktop = desktop_picture
                                        ? place_on_screen(*desktop_picture, m.width, m.height)
                                        : grey_desktop(m.width, m.height);
                    shot = overlay.composite(desktop);
                }
                try {
                    save_png(o.snapshot, shot);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "twinloom-node: %s\n", e.what());
                    status = 2;
                }
            }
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
        std::fprintf(stderr, "twinloom-node: %s\n%s\n", e.why.c_str(), tw::USAGE);
        return 2;
    }
    int status = tw::run(options);
    tw::log_mirror_flush(2.0);  // standard output is written behind the log; let it catch up
    return status;
}
