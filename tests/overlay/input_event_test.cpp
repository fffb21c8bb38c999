// The reading rules every reader of input events follows, and the held list.
#include "overlay/input_event.h"

#include <string>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(InputEvent, FlagsAreTrueForNonEmptyValues) {
    struct Case {
        const char* value;  // JSON for the member; null pointer: no member
        bool flag;
    } cases[] = {
        {"true", true},   {"false", false}, {"1", true},         {"0", false},
        {"-3", true},     {"0.0", false},   {"0.5", true},       {"\"\"", false},
        {"\"no\"", true}, {"{}", false},    {"{\"a\":0}", true}, {"[]", false},
        {"[0]", true},    {"null", false},  {nullptr, false},    {"18446744073709551615", true},
    };
    for (const Case& c : cases) {
        json event = json::object();
        if (c.value) event["f"] = json::parse(c.value);
        EXPECT_EQ(ev_flag(event, "f"), c.flag) << (c.value ? c.value : "absent");
    }
    // Members are looked up only in objects.
    EXPECT_FALSE(ev_flag(json::array({true}), "f"));
    EXPECT_FALSE(ev_flag(json("f"), "f"));
}

TEST(InputEvent, IntegersByTheReadingRules) {
    struct Case {
        const char* value;
        std::int64_t number;
    } cases[] = {
        {"true", 1},
        {"false", 0},
        {"42", 42},
        {"-42", -42},
        {"3.9", 3},
        {"-3.9", -3},
        {"9e18", 9000000000000000000},
        {"9.5e18", 0},
        {"-9.5e18", 0},
        {"1e300", 0},
        {"\"120\"", 120},
        {"\"-120 and more\"", -120},
        {"\"x120\"", 0},
        {"\"\"", 0},
        {"\"99999999999999999999\"", 0},
        {"[5]", 0},
        {"{\"v\":5}", 0},
        {"null", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        json event = json::object();
        if (c.value) event["n"] = json::parse(c.value);
        EXPECT_EQ(ev_int(event, "n"), c.number) << (c.value ? c.value : "absent");
    }
}

TEST(InputEvent, KindAndNumbers) {
    EXPECT_EQ(ev_kind(json::parse(R"({"kind":"key"})")), "key");
    EXPECT_EQ(ev_kind(json::parse(R"({"kind":7})")), "");
    EXPECT_EQ(ev_kind(json::parse(R"({})")), "");
    EXPECT_EQ(ev_kind(json::parse(R"(["kind"])")), "");
    EXPECT_EQ(ev_number(json::parse(R"({"x":0.25})"), "x"), 0.25);
    EXPECT_EQ(ev_number(json::parse(R"({"x":true})"), "x"), 1.0);
    EXPECT_EQ(ev_number(json::parse(R"({"x":"0.5"})"), "x"), 0.0);
    EXPECT_EQ(ev_number(json::parse(R"({"x":-7})"), "x"), -7.0);
}

TEST(InputEvent, HeldIdentity) {
    auto id = [](const char* text) { return held_id(json::parse(text)); };
    // Keys are told apart by their low bytes and the extended flag; "up" does not count.
    EXPECT_EQ(id(R"({"kind":"key","vk":65,"scan":30,"ext":false,"up":false})"),
              id(R"({"kind":"key","vk":321,"scan":286,"up":true})"));
    EXPECT_NE(id(R"({"kind":"key","vk":65,"scan":30})"),
              id(R"({"kind":"key","vk":65,"scan":30,"ext":true})"));
    EXPECT_NE(id(R"({"kind":"key","vk":65,"scan":30})"), id(R"({"kind":"key","vk":66,"scan":30})"));
    // Buttons by name and extra-button number; position and state do not count.
    EXPECT_EQ(id(R"({"kind":"button","button":"left","down":true,"x":0.1})"),
              id(R"({"kind":"button","button":"left","down":false,"x":0.9})"));
    EXPECT_NE(id(R"({"kind":"button","button":"x","xbutton":1})"),
              id(R"({"kind":"button","button":"x","xbutton":2})"));
    EXPECT_NE(id(R"({"kind":"button","button":"left"})"), id(R"({"kind":"button"})"));
    EXPECT_EQ(id(R"({"kind":"button"})").button, "null");
    EXPECT_EQ(id(R"({"kind":"button","button":"left"})").button, "\"left\"");
    // A key and a button never share an id.
    EXPECT_NE(id(R"({"kind":"key","vk":1})"), id(R"({"kind":"button","xbutton":1})"));
}

TEST(InputEvent, HeldListKeepsOneEntryPerIdInPressOrder) {
    const json a = json::parse(R"({"kind":"key","vk":65,"scan":30,"up":false})");
    const json a_again = json::parse(R"({"kind":"key","vk":65,"scan":30,"up":false,"n":2})");
    const json left = json::parse(R"({"kind":"button","button":"left","down":true})");
    const json b = json::parse(R"({"kind":"key","vk":66,"scan":48,"up":false})");
    HeldList list;
    held_set(list, held_id(a), a);
    held_set(list, held_id(left), left);
    held_set(list, held_id(b), b);
    held_set(list, held_id(a_again), a_again);  // a repeat refreshes, in place
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].second, a_again);
    EXPECT_EQ(list[1].second, left);
    EXPECT_EQ(list[2].second, b);

    held_pop(list, held_id(left));
    held_pop(list, held_id(json::parse(R"({"kind":"key","vk":67})")));  // never held
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].second, a_again);
    EXPECT_EQ(list[1].second, b);
}

TEST(InputEvent, ReleasedEvents) {
    EXPECT_EQ(released(json::parse(R"({"kind":"key","vk":65,"up":false})")),
              json::parse(R"({"kind":"key","vk":65,"up":true})"));
    EXPECT_EQ(released(json::parse(R"({"kind":"button","button":"x","xbutton":2,"down":true})")),
              json::parse(R"({"kind":"button","button":"x","xbutton":2,"down":false})"));
}

}  // namespace
}  // namespace tw
