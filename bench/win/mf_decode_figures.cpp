// Median milliseconds per picture of Media Foundation's H.264 decoding into host NV12, at 720p and
// 1080p, on the test streams the Windows tests are built with (one packet per picture, fed round
// and round: the first picture is a key frame). Under Wine the decoder is GStreamer's; on the
// shared machine the figures are rough.
//
// Usage: mf_decode_figures [FOLDER]  (default: the test streams of this build folder)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/stats.h"
#include "common/text.h"
#include "median_ms.h"
#include "receiver/frame.h"
#include "receiver/mf_backend_win.h"
#include "../../tests/win/test_streams.h"

namespace tw {
namespace {

using test::access_units;
using test::Bytes;
using test::read_file;

std::wstring default_folder() {
    return test::beside_program(L"..\\..\\tests\\win\\video");
}

void figure(const std::wstring& folder, int width, int height) {
    const std::string name = format("%dx%d", width, height);
    std::vector<Bytes> packets = access_units(read_file(folder + L"\\" + widen(name) + L".h264"));
    if (packets.empty()) {
        std::printf("%s: no test stream in %s\n", name.c_str(), narrow(folder).c_str());
        return;
    }
    HostPool pool;
    std::unique_ptr<VideoBackend> mf = make_mf_backend("h264", pool);
    mf->open(width, height);
    std::size_t next = 0;
    int pictures = 0;
    double ms = median_ms(
        [&] {
            Frame frame;
            const Bytes& p = packets[next++ % packets.size()];
            mf->decode(p.data(), p.size(), width, height, frame);
            pictures += frame.has_picture();
        },
        120);
    std::printf(
        "Media Foundation H.264 decode %s to host NV12: %.2f ms per picture (%d pictures "
        "from %zu packets)\n",
        name.c_str(), ms, pictures, next);
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
    using namespace tw;
    try {
        std::wstring folder = argc > 1 ? widen(argv[1]) : default_folder();
        figure(folder, 1280, 720);
        figure(folder, 1920, 1080);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
