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

namespace tw {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::wstring default_folder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p = path;
    return p.substr(0, p.find_last_of(L"\\/")) + L"\\..\\..\\tests\\win\\video";
}

Bytes read_file(const std::wstring& path) {
    Bytes out;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return out;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

// The stream cut at its access-unit delimiters, one picture each.
std::vector<Bytes> access_units(const Bytes& s) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 4 < s.size(); ++i)
        if (!s[i] && !s[i + 1] && !s[i + 2] && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
            at.push_back(i);
    at.push_back(s.size());
    std::vector<Bytes> units;
    for (std::size_t k = 0; k + 1 < at.size(); ++k)
        units.emplace_back(s.begin() + at[k], s.begin() + at[k + 1]);
    return units;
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
