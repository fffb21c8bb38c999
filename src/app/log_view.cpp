#include "app/log_view.h"

#include <utility>
#include <vector>

namespace tw {

void start_log_view(LogView& view, const LogSnapshot& snap) {
    view.seen = snap.total > snap.lines.size() ? snap.total - snap.lines.size() : 0;
}

void update_log(LogView& view, const LogSnapshot& snap,
                const std::function<void(const std::string&)>& need_fonts) {
    std::vector<std::string> fresh = log_lines_since(snap, view.seen);
    view.seen = snap.total;
    if (fresh.empty()) return;
    for (std::string& line : fresh) {
        if (need_fonts) need_fonts(line);
        view.lines.push_back({std::move(line), -1});
    }
    while (view.lines.size() > LOG_VIEW_KEEP)
        view.lines.pop_front();
    view.grew = true;
}

}  // namespace tw
