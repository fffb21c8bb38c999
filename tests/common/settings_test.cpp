/*
 * Runs the real functions that find, load, repair and save the settings file against a throwaway
 * folder under /tmp. The fixture points XDG_CONFIG_HOME at that folder, so config_path(),
 * load_settings() and save_settings() meet the same file that the tests write and read directly.
 * Load tests compare the returned record and the exact log lines, so a LogWatch has to exist
 * before the load it observes. Save tests also look at the old file's bytes and the folder's
 * entries after a failure. The environment and the file size limit belong to the whole process, so
 * scope guards put them back.
 */
#include "common/settings.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_watch.h"

namespace tw {

// Shows a record as its JSON in failure messages.
[[maybe_unused]] static void PrintTo(const Settings& s, std::ostream* os) {
    *os << settings_to_json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

namespace fs = std::filesystem;

// The default record with some members changed.
Settings changed(const std::function<void(Settings&)>& change) {
    Settings s;
    change(s);
    return s;
}

// Logged when the text as a whole can't be used. No key is named, because no member was taken from
// it.
const std::string NOT_A_SETTINGS_FILE =
    "screen-settings.json can't be read (it isn't a settings file); using the defaults";
// Logged when the members could be read but putting back one key at a time doesn't give a valid
// record.
const std::string BAD_VALUES = "screen-settings.json has bad values; using the defaults";

// The line that loading logs for one key it put back to its default. Several bad keys give several
// such lines.
std::string bad_key(const std::string& key) {
    return "screen-settings.json: \"" + key + "\" has a bad value; using the default for it";
}

// Saves an environment variable when built and restores it when destroyed. set() and unset()
// change the real environment of the process in between.
class ScopedEnv {
  public:
    explicit ScopedEnv(const char* name) : name_(name) {
        // The text is copied because the pointer from getenv may no longer hold the old value
        // after setenv.
        if (const char* old = std::getenv(name)) old_ = old;
    }
    ~ScopedEnv() {
        // A variable that did not exist is removed again, which code using getenv can tell apart
        // from one set to an empty text.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // The 1 lets setenv overwrite a value that is already there.
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

  private:
    // Only the pointer is kept, so the name must outlive the guard. The fixture passes string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Each test gets its own empty settings root.
class SettingsFile : public ::testing::Test {
  protected:
    // A failed ASSERT here makes the framework skip the test body, but TearDown still runs.
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/twinloom-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        xdg_.set(root_);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Spelled out here rather than taken from config_path(), so that the tests check that function
    // against an independent path.
    std::string folder() const { return root_ + "/Twinloom"; }
    std::string file() const { return folder() + "/screen-settings.json"; }

    // Creates the folder itself, because a test may call this before anything has called
    // config_path(). The stream is a temporary that closes at the end of its statement, so the
    // text is on disk before the next load.
    void write(const std::string& text) const {
        fs::create_directories(folder());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // Gives an empty string when the file can't be opened, so a missing file shows up as a
    // mismatch in the comparison.
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Lists whatever is in the folder, so a temporary left behind by a save is seen too. Directory
    // order is unspecified, hence the sort.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root_;
    // As members, the guards take the old values before SetUp runs and restore them after TearDown
    // has finished.
    ScopedEnv xdg_{"XDG_CONFIG_HOME"};
    // Saved for each test, though only the fallback test changes it.
    ScopedEnv home_{"HOME"};
};

// The exact bytes of a saved default record: two-space indent, keys in byte order and no newline
// at the end. A new member or a changed default has to be entered here, and a new member also
// changes the count of 23 further down.
const char* const DEFAULTS_TEXT = R"({
  "allow_input": true,
  "base": false,
  "capture_key": "F9",
  "codec": "auto",
  "encoder": "gpu",
  "fast_overlay": true,
  "full_colour": false,
  "manual_hz": 0,
  "manual_resolution": "",
  "match": "full",
  "max_fps": 0,
  "max_hz": 0,
  "max_width": 1920,
  "menu_key": "Insert",
  "peer": "",
  "port": 47800,
  "prefer": "resolution",
  "quality": 80,
  "restore": false,
  "send_menu_key": true,
  "show_in_capture": false,
  "threshold": 20,
  "toggle_key": "F8"
})";

// SetUp leaves the root empty, so the folder found afterwards was made by config_path() itself.
// Asking for the path has that side effect.
TEST_F(SettingsFile, ConfigPathIsUnderTheConfigFolderAndCreatesIt) {
    EXPECT_EQ(config_path(), file());
    EXPECT_TRUE(fs::is_directory(folder()));
}

// A relative XDG_CONFIG_HOME is passed over, and the path is then built from HOME and ".config".
TEST_F(SettingsFile, ConfigPathFallsBackToHomeWithoutAnAbsoluteXdgFolder) {
    // Kept under root_ because config_path() creates folders: this way TearDown removes them and
    // the user's real home is not touched. "home/user" does not exist yet, so the missing parents
    // must be made as well.
    home_.set(root_ + "/home/user");
    const std::string want = root_ + "/home/user/.config/Twinloom/screen-settings.json";
    for (const char* xdg : {"relative/config", ""}) {
        xdg_.set(xdg);
        EXPECT_EQ(config_path(), want) << "XDG_CONFIG_HOME='" << xdg << "'";
    }
    xdg_.unset();
    EXPECT_EQ(config_path(), want);
    EXPECT_TRUE(fs::is_directory(root_ + "/home/user/.config/Twinloom"));
}

// A missing file is the normal first start, so it is not worth a message. Loading makes the folder
// but does not write a file with the defaults.
TEST_F(SettingsFile, NoFileGivesTheDefaultsSilently) {
    LogWatch watch;
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_TRUE(watch.texts().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::is_directory(folder()));
}

// Loading repairs in two stages. Members of the wrong type keep their default first, each with a
// message. If the record is still not valid, the file's keys are put back one at a time until one
// reset makes it valid, else the whole record falls back. With {"port": "x", "toggle_key": "F9"},
// port becomes 47800 by its type, then F9 collides with capture_key and toggle_key returns to F8.
TEST_F(SettingsFile, LoadRepairsWhatItCan) {
    struct Case {
        std::string text;
        Settings want;
        // Compared in order and in full, so an empty list means the load must be silent.
        std::vector<std::string> messages;
    } cases[] = {
        {"{}", {}, {}},
        {R"({"unknown": 1, "other": [1, 2]})", {}, {}},
        {R"({"port": "47800", "threshold": 30})",
         changed([](Settings& s) { s.threshold = 30; }),
         {bad_key("port")}},
        // Members of the wrong type each keep their default, in key order, and the rest apply.
        {R"({"port": "x", "peer": null, "base": 1, "match": ["full"], "quality": 3})",
         changed([](Settings& s) { s.quality = 3; }),
         {bad_key("base"), bad_key("match"), bad_key("peer"), bad_key("port")}},
        // A value the engine rejects: putting that one key back makes the record valid.
        {R"({"port": 80, "threshold": 30, "peer": "10.0.0.2"})",
         changed([](Settings& s) {
             s.peer = "10.0.0.2";
             s.threshold = 30;
         }),
         {bad_key("port")}},
        {R"({"match": "sometimes", "threshold": 7})",
         changed([](Settings& s) { s.threshold = 7; }),
         {bad_key("match")}},
        {R"({"match": "manual", "manual_resolution": "big"})",
         changed([](Settings& s) { s.match = "manual"; }),
         {bad_key("manual_resolution")}},
        // Keys the record does not know are never blamed.
        {R"({"aaa": 2, "port": 80, "threshold": 7, "zzz": 1})",
         changed([](Settings& s) { s.threshold = 7; }),
         {bad_key("port")}},
        // Collides with the default capture key; only the file's own keys are tried.
        {R"({"toggle_key": "F9"})", {}, {bad_key("toggle_key")}},
        // "capture_key" comes first in byte order, and resetting it is enough.
        {R"({"toggle_key": "F8", "capture_key": "F8", "menu_key": "Home"})",
         changed([](Settings& s) { s.menu_key = "Home"; }),
         {bad_key("capture_key")}},
        // A wrong type, then a collision the reset has to fix.
        {R"({"port": "x", "toggle_key": "F9"})", {}, {bad_key("port"), bad_key("toggle_key")}},
        // Two bad values: no single reset helps, so nothing from the file is kept.
        {R"({"port": 80, "match": "sometimes", "threshold": 30})", {}, {BAD_VALUES}},
        // Ranges are the engine's business; the record keeps what the file says.
        {R"({"quality": 500, "threshold": -3})",
         changed([](Settings& s) {
             s.threshold = -3;
             s.quality = 500;
         }),
         {}},
        {R"({"threshold": 5, "threshold": 6})", changed([](Settings& s) { s.threshold = 6; }), {}},
        {"\xEF\xBB\xBF{\"threshold\": 33}", changed([](Settings& s) { s.threshold = 33; }), {}},
        {"{\"peer\": \"B\xC3\xBCro\"}", changed([](Settings& s) { s.peer = "B\xC3\xBCro"; }), {}},
        {R"({"peer": "B\u00fcro"})", changed([](Settings& s) { s.peer = "B\xC3\xBCro"; }), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        // Built anew for each case, so that messages from earlier cases don't count.
        LogWatch watch;
        EXPECT_EQ(load_settings(), c.want);
        EXPECT_EQ(watch.texts(), c.messages);
        // Repairs happen only in memory. The user's text stays as it was, even after a bad value
        // was replaced.
        EXPECT_EQ(read(), c.text) << "loading wrote the file";
    }
}

// The parser is strict: text after the object, comments, trailing commas and cut-off input are
// refused. The refusal covers the whole file, so the readable threshold of 5 in two of these texts
// is not applied.
TEST_F(SettingsFile, WhatIsNotOneJsonObjectGivesTheDefaults) {
    for (const char* text :
         {"[1, 2]", "42", "", "null", "\"text\"", "{} x", "{\"port\": 47800} {}", "// note\n{}",
          "{\"threshold\": 5,}", "{\"threshold\": 5", "\xEF\xBB\xBF",
          // Text that is not UTF-8 could never be saved again.
          "{\"peer\": \"\xFF\"}"}) {
        SCOPED_TRACE(text);
        write(text);
        LogWatch watch;
        EXPECT_EQ(load_settings(), Settings{});
        EXPECT_EQ(watch.texts(), std::vector<std::string>{NOT_A_SETTINGS_FILE});
    }
}

// The result depends on how the number is written. Fractions are cut towards zero, whole numbers
// outside the int range keep their low 32 bits, and floating-point numbers outside it stop at the
// nearest limit. So 2147483648, which is 2^31, turns into INT_MIN, while 1e20 turns into INT_MAX.
// Booleans count as 1 and 0, although a number is refused where a boolean is wanted.
TEST_F(SettingsFile, NumbersBecomeInts) {
    struct Case {
        const char* value;
        int want;
    } cases[] = {
        {"20.9", 20},
        {"-20.9", -20},
        {"true", 1},
        {"false", 0},
        {"4294967301", 5},  // 2^32 + 5 keeps its low 32 bits
        {"-4294967297", -1},
        {"18446744073709551615", -1},
        {"2147483648", INT_MIN},
        {"1e20", INT_MAX},
        {"-1e20", INT_MIN},
        {"1.5e3", 1500},
    };
    for (const Case& c : cases) {
        // The value goes in without quotes, so the parser itself decides whether it is an integer,
        // a floating-point number or a boolean.
        write(std::string("{\"threshold\": ") + c.value + "}");
        LogWatch watch;
        EXPECT_EQ(load_settings().threshold, c.want) << c.value;
        // None of these conversions counts as a bad value, so nothing is logged.
        EXPECT_TRUE(watch.texts().empty()) << c.value;
    }
}

TEST(SettingsFromJson, StoresKnownMembersIntoTheBase) {
    Settings base;
    base.peer = "10.0.0.3";
    Settings got = settings_from_json(json::parse(R"({"threshold": 5, "unknown": true})"), base);
    EXPECT_EQ(got, changed([](Settings& s) {
                  s.peer = "10.0.0.3";
                  s.threshold = 5;
              }));

    for (const char* text : {"[]", "null", "5", "\"x\""})
        EXPECT_THROW(
            {
                try {
                    // EXPECT_THROW sees only the type of an exception, so the inner try checks its
                    // text. An exception of another type passes the inner catch and fails the
                    // outer check.
                    settings_from_json(json::parse(text), base);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "settings must be a JSON object");
                    // Without this the exception would end here and EXPECT_THROW would report that
                    // nothing was thrown.
                    throw;
                }
            },
            std::invalid_argument)
            << text;
}

// Here a wrong type throws, where load_settings() gives a default and a message instead. A caller
// that uses settings_from_json() directly has to catch json::type_error.
TEST(SettingsFromJson, WrongTypesAreTypeErrors) {
    struct Case {
        const char* member;
        // Only part of the message: the JSON library puts its own exception name and number in
        // front, so the check searches for this text.
        const char* error;
    } cases[] = {
        {R"({"base": 1})", "type must be boolean, but is number"},
        {R"({"restore": "true"})", "type must be boolean, but is string"},
        {R"({"peer": 5})", "type must be string, but is number"},
        {R"({"peer": null})", "type must be string, but is null"},
        {R"({"toggle_key": false})", "type must be string, but is boolean"},
        {R"({"threshold": "20"})", "type must be number, but is string"},
        {R"({"port": {}})", "type must be number, but is object"},
        {R"({"port": []})", "type must be number, but is array"},
        {R"({"quality": null})", "type must be number, but is null"},
    };
    for (const Case& c : cases) {
        try {
            settings_from_json(json::parse(c.member), Settings{});
            // Reached only when nothing was thrown, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << c.member << " was accepted";
        } catch (const json::type_error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.error), std::string::npos) << c.member << ": " << what;
        }
    }
}

TEST_F(SettingsFile, SavingTheDefaultsWritesEveryMemberInKeyOrder) {
    // A marker text that shows whether save_settings() wrote to the string. A successful save
    // leaves it alone.
    std::string error = "untouched";
    ASSERT_TRUE(save_settings(Settings{}, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(read(), DEFAULTS_TEXT);
    // The temporary file must be gone once the save has succeeded.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"screen-settings.json"});

    LogWatch watch;
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_TRUE(watch.texts().empty());
}

// The first save puts a file in place, so the second has to replace one. In the second record each
// member differs from its default, so one that is lost in writing or reading shows up as a
// mismatch.
TEST_F(SettingsFile, SaveReplacesTheFileAndLoadsBackEqual) {
    ASSERT_TRUE(save_settings(changed([](Settings& s) { s.threshold = 1; }), nullptr));
    // Designated initialisers must follow the order in which Settings declares its members. The
    // values must also form a valid record: with match "manual", for example, a manual_resolution
    // that isn't a size would be reset on loading.
    const Settings s{
        .base = true,
        .peer = "B\xC3\xBCro \"PC\"",
        .threshold = -3,
        .toggle_key = "Page Up",
        .capture_key = "none",
        .menu_key = "'",
        .send_menu_key = false,
        .allow_input = false,
        .match = "manual",
        .max_hz = 144,
        .manual_resolution = "2560x1440",
        .manual_hz = 120,
        .prefer = "refresh",
        .show_in_capture = true,
        .fast_overlay = false,
        .encoder = "cpu",
        .codec = "hevc",
        .full_colour = true,
        .max_fps = 30,
        .max_width = 0,
        .quality = 500,
        .restore = true,
        .port = 50000,
    };
    ASSERT_TRUE(save_settings(s, nullptr));
    std::string text = read();
    // Non-ASCII text is written as it is, not escaped.
    EXPECT_NE(text.find("\"peer\": \"B\xC3\xBCro \\\"PC\\\"\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
    // One key for each member, so this number changes whenever a member is added or removed.
    EXPECT_EQ(json::parse(text).size(), 23u);

    LogWatch watch;
    EXPECT_EQ(load_settings(), s);
    EXPECT_TRUE(watch.texts().empty());
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"screen-settings.json"});
}

// Such text makes save_settings() throw instead of returning false, so checking the result is not
// enough for a caller. The exception leaves the old file whole and no temporary behind.
TEST_F(SettingsFile, TextThatIsNotUtf8CannotBeSaved) {
    ASSERT_TRUE(save_settings(Settings{}, nullptr));
    Settings bad;
    // A lone E9 byte opens a longer UTF-8 sequence that never continues, so the text is not valid
    // UTF-8.
    bad.peer = "caf\xE9";
    std::string error = "untouched";
    EXPECT_THROW(save_settings(bad, &error), json::type_error);
    EXPECT_EQ(read(), DEFAULTS_TEXT);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"screen-settings.json"});
}

TEST_F(SettingsFile, SaveIntoAFolderThatCannotBeMadeReportsThePath) {
    // A plain file where the settings folder should be.
    std::ofstream(root_ + "/Twinloom") << "not a folder";
    std::string error;
    EXPECT_FALSE(save_settings(Settings{}, &error));
    // The message names the settings file itself, whichever step of the save failed to open
    // something.
    EXPECT_EQ(error, "can't write " + root_ + "/Twinloom/screen-settings.json");
    // The error pointer may be null on failure as well as on success.
    EXPECT_FALSE(save_settings(Settings{}, nullptr));

    LogWatch watch;
    // A path that leads through a plain file is treated like a missing file: defaults and no
    // message.
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_TRUE(watch.texts().empty());
}

TEST_F(SettingsFile, SaveThatCannotCreateItsTemporaryKeepsTheOldFile) {
    ASSERT_TRUE(save_settings(Settings{}, nullptr));
    // The save writes "screen-settings.json.tmp" first; a folder of that name is in the way.
    ASSERT_TRUE(fs::create_directory(file() + ".tmp"));
    std::string error;
    // Opening the temporary fails before the real file is touched, so the old contents are still
    // complete.
    EXPECT_FALSE(save_settings(changed([](Settings& s) { s.threshold = 9; }), &error));
    EXPECT_EQ(error, "can't write " + file());
    EXPECT_EQ(read(), DEFAULTS_TEXT);
}

// Lets files grow to at most `bytes` while it lives. The signal the kernel sends for a larger
// write is ignored, so the write fails instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        // Ignored before the limit is lowered, so there is no moment in which a write could end
        // the process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit changes. The hard limit keeps its old value, which lets an ordinary
        // process raise the soft one again afterwards.
        rlimit lower = old_limit_;
        lower.rlim_cur = bytes;
        // The result is stored because the object still has to be built to restore things later.
        // The test asks ok() before it relies on the limit.
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    // Undone in reverse order: the limit goes back first, while the signal is still ignored.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit old_limit_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

// Saves under a limit of 16 bytes, far less than a settings text needs. The temporary can be
// created, but writing it fails.
TEST_F(SettingsFile, FailedWriteKeepsTheOldFileAndReportsFailure) {
    ASSERT_TRUE(save_settings(changed([](Settings& s) { s.peer = "10.0.0.9"; }), nullptr));
    const std::string before = read();
    std::string error = "untouched";
    // saved starts as true, so a save that never ran can't pass for one that failed. Both results
    // are carried out of the block and checked once the limit is gone.
    bool limited = false, saved = true;
    {
        // Nothing may print while the limit holds: output to a file would fail too.
        FileSizeLimit limit(16);
        limited = limit.ok();
        if (limited)
            saved = save_settings(changed([](Settings& s) { s.peer = "10.0.0.10"; }), &error);
    }
    ASSERT_TRUE(limited);
    EXPECT_FALSE(saved);
    // Unlike a file that can't be opened, a failed write leaves the error string as it was. A
    // caller must go by the return value.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(read(), before);
    // The partly written temporary has been removed.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"screen-settings.json"});

    // Nothing is left in the way of the next save.
    ASSERT_TRUE(save_settings(changed([](Settings& s) { s.peer = "10.0.0.10"; }), nullptr));
    EXPECT_EQ(load_settings().peer, "10.0.0.10");
}

}  // namespace
}  // namespace tw
