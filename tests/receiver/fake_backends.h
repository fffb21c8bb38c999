#pragma once
// Decoder back ends that decode nothing: each payload's first byte becomes a flat grey NV12
// picture of the packet's size, and a script says when making, opening or decoding fails.

#include <memory>
#include <mutex>
#include <string>

#include "receiver/frame.h"
#include "receiver/video_decoder.h"

namespace tw::test {

struct BackendScript {
    std::string make_error;    // the maker throws this
    std::string open_error;    // open() throws this
    std::string decode_error;  // decode() throws this as a DecodeError...
    bool decode_data = false;  // ...with this `data`
    int good_decodes = 0;      // ...after this many pictures came out fine
    std::string text;          // its decoding_text()
    // What happened.
    int made = 0, destroyed = 0, opened = 0, decoded = 0, pictures = 0;
    int last_width = -1, last_height = -1;
};

class FakeBackend : public VideoBackend {
  public:
    FakeBackend(BackendScript& script, HostPool& pool) : script_(script), pool_(pool) {
        ++script_.made;
    }
    ~FakeBackend() override { ++script_.destroyed; }
    void open(int width, int height) override {
        if (!script_.open_error.empty()) throw std::runtime_error(script_.open_error);
        ++script_.opened;
        script_.last_width = width;
        script_.last_height = height;
    }
    void decode(const std::uint8_t* data, std::size_t size, int width, int height,
                Frame& frame) override {
        ++script_.decoded;
        if (!script_.decode_error.empty() && script_.pictures >= script_.good_decodes)
            throw DecodeError(script_.decode_error, script_.decode_data);
        if (size == 0) return;
        ++script_.pictures;
        frame.reset();
        frame.host = pool_.take();
        frame.host->shape(width, height);
        std::fill(frame.host->y.begin(), frame.host->y.end(), data[0]);
        std::fill(frame.host->uv.begin(), frame.host->uv.end(), 128);
        frame.width = width;
        frame.height = height;
    }
    std::string decoding_text() const override { return script_.text; }

  private:
    BackendScript& script_;
    HostPool& pool_;
};

inline BackendMaker fake_maker(BackendScript& script, HostPool& pool) {
    return [&script, &pool]() -> std::unique_ptr<VideoBackend> {
        if (!script.make_error.empty()) throw std::runtime_error(script.make_error);
        return std::make_unique<FakeBackend>(script, pool);
    };
}

}  // namespace tw::test
