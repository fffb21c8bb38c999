#pragma once
// The Log page's copy of the program's log: the newest lines, each with its wrapped height once
// the page has measured it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/log.h"

namespace tw {

// The view keeps more lines than the log itself, so that a busy minute stays readable.
inline constexpr std::size_t LOG_VIEW_KEEP = 1000;

struct LogViewLine {
    std::string text;
    float height = -1;  // wrapped height on the page; negative until measured
};

struct LogView {
    std::deque<LogViewLine> lines;  // oldest first
    std::uint64_t seen = 0;         // the log's total count of lines already taken in
    bool grew = false;              // set when lines were added; the page clears it
};

// Starts the view so that its first update shows everything `snap` still holds.
void start_log_view(LogView& view, const LogSnapshot& snap);

// Takes in the lines logged since the last update, dropping the oldest beyond LOG_VIEW_KEEP.
// `need_fonts` is shown every new line, so that names in other scripts can be drawn.
void update_log(LogView& view, const LogSnapshot& snap,
                const std::function<void(const std::string&)>& need_fonts = {});

}  // namespace tw
