#include "app/log_view.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

// What the log holds after `total` lines, "line 1" to "line <total>": the newest LOG_KEEP.
LogSnapshot log_after(std::uint64_t total) {
    LogSnapshot snap;
    snap.total = total;
    std::uint64_t first = total > LOG_KEEP ? total - LOG_KEEP + 1 : 1;
    for (std::uint64_t i = first; i <= total; ++i)
        snap.lines.push_back("line " + std::to_string(i));
    return snap;
}

std::vector<std::string> texts(const LogView& view) {
    std::vector<std::string> out;
    for (const LogViewLine& line : view.lines)
        out.push_back(line.text);
    return out;
}

TEST(LogView, FirstUpdateShowsWhatTheLogStillHolds) {
    LogView view;
    start_log_view(view, log_after(700));
    std::vector<std::string> offered;
    update_log(view, log_after(703), [&](const std::string& text) { offered.push_back(text); });
    ASSERT_EQ(view.lines.size(), LOG_KEEP);
    EXPECT_EQ(view.lines.front().text, "line 204");
    EXPECT_EQ(view.lines.back().text, "line 703");
    EXPECT_EQ(offered, texts(view));
    EXPECT_TRUE(view.grew);
    for (const LogViewLine& line : view.lines)
        EXPECT_LT(line.height, 0);
}

TEST(LogView, TakesOnlyNewLinesAndGrowsOnlyWithThem) {
    LogView view;
    start_log_view(view, log_after(0));
    update_log(view, log_after(3));
    EXPECT_EQ(texts(view), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
    view.lines.front().height = 18;
    view.grew = false;

    update_log(view, log_after(3));
    EXPECT_FALSE(view.grew);
    EXPECT_EQ(view.lines.size(), 3u);

    update_log(view, log_after(5));
    EXPECT_TRUE(view.grew);
    EXPECT_EQ(texts(view),
              (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5"}));
    EXPECT_EQ(view.lines.front().height, 18);
    EXPECT_EQ(view.seen, 5u);
}

// The view keeps twice what the log keeps; lines the log dropped between two updates are gone
// from both.
TEST(LogView, KeepsTheNewestThousandLines) {
    LogView view;
    start_log_view(view, log_after(0));
    for (std::uint64_t total : {250, 500, 750, 1000, 1200})
        update_log(view, log_after(total));
    ASSERT_EQ(view.lines.size(), LOG_VIEW_KEEP);
    EXPECT_EQ(view.lines.front().text, "line 201");
    EXPECT_EQ(view.lines.back().text, "line 1200");

    update_log(view, log_after(2000));
    ASSERT_EQ(view.lines.size(), LOG_VIEW_KEEP);
    EXPECT_EQ(view.lines[499].text, "line 1200");
    EXPECT_EQ(view.lines[500].text, "line 1501");
    EXPECT_EQ(view.lines.back().text, "line 2000");
}

TEST(LogView, FollowsTheProgramsLog) {
    LogView view;
    start_log_view(view, log_snapshot());
    log("Looking for the other PC on the network...");
    update_log(view, log_snapshot());
    ASSERT_FALSE(view.lines.empty());
    const std::string& last = view.lines.back().text;
    EXPECT_TRUE(last.ends_with("  Looking for the other PC on the network...")) << last;
}

}  // namespace
}  // namespace tw
