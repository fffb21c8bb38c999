#pragma once
// How the second PC answers the main PC's offer, and how it paces its packets.

#include <functional>
#include <string>

#include "common/json_util.h"

namespace tw {

struct StreamDecision {
    json reply;           // the reply line
    std::string problem;  // non-empty: the stream is refused for this reason
    bool gpu = false;
    std::string codec;
    bool full_colour = false;
};

using PickCodec = std::function<std::string(const std::string& pref, bool only)>;

// Decides between CPU squares, GPU video and a refusal, logging what the user should hear.
StreamDecision decide_stream(const json& offer, bool cpu, const std::string& codec_pref,
                             bool full_colour, const PickCodec& pick,
                             const std::function<bool()>& full_colour_ok);

struct Pacing {
    double interval = 0;  // seconds between packets, 0 = none
    int fps = 0;          // the rate the GPU encoder is told
};

// From the offer's "max_fps" (F) and "refresh" (R) and this PC's rate (H); logs the notes.
Pacing decide_pacing(int max_fps, int main_hz, int this_hz);

}  // namespace tw
