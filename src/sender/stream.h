#pragma once
// The second PC's side of the video channel: answers the main PC's offer and streams this screen.

#include <functional>
#include <mutex>
#include <string>

#include "common/channel.h"
#include "common/net.h"

namespace tw {

// What the streams of one link to the main PC remember between them: whether the user was told
// why GPU video isn't possible, and a failure of the GPU encoder, after which the link's streams
// send CPU squares. The engine keeps one for each link and hands it to every stream on it.
struct LinkStreams {
    std::mutex lock;
    bool told_why_not_gpu = false;
    std::string encoder_failed;  // the GPU encoder's error on this link, empty while none
};

// Streams this screen on a connected video channel until keep_going() turns false or the
// connection ends. Throws std::runtime_error when the offer is broken or packing fails. Without
// `link` the stream remembers nothing for the next one.
void stream_screen(Channel& channel, const std::function<bool()>& keep_going, int this_hz, bool cpu,
                   const std::string& codec_pref, bool full_colour, LinkStreams* link = nullptr);
// The same straight on a socket (no sealing): for programs that measure or test the stream.
void stream_screen(Socket sock, const std::function<bool()>& keep_going, int this_hz, bool cpu,
                   const std::string& codec_pref, bool full_colour, LinkStreams* link = nullptr);

// Band workers of the tile encoder: one per hardware thread, between 1 and 4.
int workers();
// The codec the GPU encoder can really produce, or empty.
std::string pick_codec(const std::string& pref, bool only);
bool full_colour_encodes();
std::string upper(const std::string& text);

}  // namespace tw
