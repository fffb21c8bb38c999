#pragma once
// Collects the log entries written after the watch was made, without their time stamps.

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"

namespace tw {

class LogWatch {
  public:
    LogWatch() : seen_(log_snapshot().total) {}

    // The texts logged since construction, oldest first; the "HH:MM:SS  " stamp is cut off.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const std::string& line : log_lines_since(log_snapshot(), seen_))
            out.push_back(line.size() >= STAMP ? line.substr(STAMP) : line);
        return out;
    }

  private:
    static constexpr std::size_t STAMP = 10;
    std::uint64_t seen_;
};

}  // namespace tw
