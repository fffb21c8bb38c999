// The settings loader on arbitrary file bytes. Besides the sanitizers' checks, loading must
// - always give a record the engine accepts (the file is repaired, never refused);
// - keep every member of the right type, except the one member blamed for a record the engine
//   refused, or all of them when no single reset repairs the record (and only then);
// - blame the first member, in byte order, whose reset repairs the record;
// - say so in the log: one line per member of the wrong type, then the blamed member or the
//   defaults, nothing more; a file that is no JSON object gives the defaults with its own line;
// - read back what it would save as the same record, silently.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../tests/common/log_watch.h"
#include "common/args.h"
#include "common/settings.h"

namespace {

using tw::json;
using tw::Settings;

const std::string NOT_A_SETTINGS_FILE =
    "screen-settings.json can't be read (it isn't a settings file); using the defaults";
const std::string BAD_VALUES = "screen-settings.json has bad values; using the defaults";

std::string bad_key(const std::string& key) {
    return "screen-settings.json: \"" + key + "\" has a bad value; using the default for it";
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "settings_file_fuzz: %s\n", what);
    std::abort();
}

bool valid(const Settings& s) {
    try {
        tw::settings_to_args(s);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A settings file of this process's own, removed when it ends.
const std::string& file_path() {
    static const std::string path = [] {
        std::string pattern = std::filesystem::temp_directory_path() / "settings-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) fail("can't make a folder for the settings file");
        static std::string folder = pattern;
        std::atexit([] { std::filesystem::remove_all(folder); });
        return folder + "/screen-settings.json";
    }();
    return path;
}

// Loads `text` as the settings file; the log lines it wrote come back in `said`.
Settings load(const std::string& text, std::vector<std::string>& said) {
    std::ofstream(file_path(), std::ios::binary | std::ios::trunc) << text;
    tw::LogWatch watch;
    Settings s = tw::load_settings_from(file_path());
    said = watch.texts();
    return s;
}

// The file's members as the loader sees them: the byte-order mark dropped, null when the text
// is no JSON object.
json members(std::string text) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    json file = json::parse(text, nullptr, false);
    return file.is_object() ? file : json();
}

// `s` with member `key` set to `value`; nothing when the value has the wrong type.
std::optional<Settings> with(const Settings& s, const std::string& key, const json& value) {
    try {
        return tw::settings_from_json(json{{key, value}}, s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void check(const std::string& text) {
    std::vector<std::string> said;
    const Settings loaded = load(text, said);
    if (!valid(loaded)) fail("the loaded record is refused by the engine");

    const Settings defaults;
    const json file = members(text);
    if (file.is_null()) {
        if (!(loaded == defaults) || said != std::vector<std::string>{NOT_A_SETTINGS_FILE})
            fail("a file that is no settings object must give the defaults with its message");
        return;
    }

    // Every member of the right type applied, in byte order: what the file asks for.
    const json default_json = tw::settings_to_json(defaults);
    Settings asked = defaults;
    std::vector<std::string> expected_said, known;
    for (const auto& [key, value] : file.items()) {
        if (!default_json.contains(key)) continue;
        known.push_back(key);
        if (std::optional<Settings> s = with(asked, key, value))
            asked = *s;
        else
            expected_said.push_back(bad_key(key));
    }

    // The record the engine accepts: what was asked, else with the first key whose reset
    // repairs it put back to its default, else the defaults.
    Settings expected = defaults;
    std::string last_line = BAD_VALUES;
    if (valid(asked)) {
        expected = asked;
        last_line.clear();
    } else {
        for (const std::string& key : known) {
            Settings reset = *with(asked, key, default_json[key]);
            if (valid(reset)) {
                expected = reset;
                last_line = bad_key(key);
                break;
            }
        }
    }
    if (!last_line.empty()) expected_said.push_back(last_line);
    if (!(loaded == expected)) fail("a member of the right type was lost, or a wrong one kept");
    if (said != expected_said) fail("the log does not say what loading did");

    std::vector<std::string> said_again;
    if (!(load(tw::settings_text(loaded), said_again) == loaded) || !said_again.empty())
        fail("what loading gave does not load back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
