#pragma once
// What the reader fuzzers share on the reader's side: the input as the connection the reader
// takes its bytes from, and the reader's verdict on the next piece of it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "receiver/frame_reader.h"
#include "sender/video_format.h"

namespace tw::fuzz {

// The input as a connection: exact reads, false once fewer bytes are left than asked for.
class ConnectionBytes {
  public:
    ConnectionBytes(const std::uint8_t* data, std::size_t size)
        : read_exact([this, data, size](void* buffer, std::size_t n) {
              if (n > size - at_) return false;
              std::memcpy(buffer, data + at_, n);
              at_ += n;
              return true;
          }) {}
    ConnectionBytes(const ConnectionBytes&) = delete;
    ConnectionBytes& operator=(const ConnectionBytes&) = delete;

    // Bytes taken so far.
    std::size_t at() const { return at_; }

    const ReadExact read_exact;

  private:
    std::size_t at_ = 0;
};

// A reader's verdict on the next piece: read whole, the connection ended, or one of its two
// refusals; `unknown_error` for any other message, which no reader may give.
enum class Verdict { read, ended, different_version, bad_frame, unknown_error };

// Runs `read` (true when it read a whole piece, false when the connection ended) and names the
// refusal it threw.
template <class Read>
Verdict verdict_of(Read read) {
    try {
        return read() ? Verdict::read : Verdict::ended;
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what == DIFFERENT_VERSION) return Verdict::different_version;
        if (what == "bad frame") return Verdict::bad_frame;
        return Verdict::unknown_error;
    }
}

}  // namespace tw::fuzz
