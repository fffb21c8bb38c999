#pragma once
// The H.264 test streams the build makes beside the test program (tests/win/CMakeLists.txt): read
// from a file and cut into one packet per picture, as the sender sends them.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/frame.h"

namespace tw::test {

using Bytes = std::vector<std::uint8_t>;

// The file's bytes; empty when it can't be read.
inline Bytes read_file(const std::wstring& path) {
    Bytes out;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return out;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

// Each access unit starts with a delimiter (a four-byte start code, NAL type 9).
inline std::vector<Bytes> access_units(const Bytes& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
            (stream[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    starts.push_back(stream.size());
    std::vector<Bytes> units;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
        units.emplace_back(stream.begin() + starts[k], stream.begin() + starts[k + 1]);
    return units;
}

// `relative` to the folder of the running program.
inline std::wstring beside_program(const std::wstring& relative) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p = path;
    return p.substr(0, p.find_last_of(L"\\/")) + L"\\" + relative;
}

// How many bytes of a decoded NV12 picture differ from `want` (tightly packed NV12, the chroma
// rows after the luma).
inline int nv12_differences(const HostBuf& got, const std::uint8_t* want, int width, int height) {
    int wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            wrong += got.y[static_cast<std::size_t>(y) * got.y_pitch + x] !=
                     want[static_cast<std::size_t>(y) * width + x];
    const std::uint8_t* want_uv = want + static_cast<std::size_t>(width) * height;
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width; ++x)
            wrong += got.uv[static_cast<std::size_t>(y) * got.uv_pitch + x] !=
                     want_uv[static_cast<std::size_t>(y) * width + x];
    return wrong;
}

}  // namespace tw::test
