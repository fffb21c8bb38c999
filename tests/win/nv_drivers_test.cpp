// The NVIDIA driver libraries as the program finds them: each variant of the driver doubles runs
// in a process of its own, because the libraries are loaded once per process.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log_watch.h"
#include "common/loopback_pair.h"
#include "common/json_util.h"
#include "common/text.h"
#include "nvdoubles/double_stats.h"
#include "win/nv_child.h"
#include "win/start_process.h"
#include "nvlibs/nvlibs.h"
#include "overlay/overlay.h"
#include "overlay/overlay_seam_win.h"
#include "receiver/receive.h"
#include "sender/nvenc.h"
#include "sender/stream.h"
#include "sender/video_format.h"

namespace tw {
namespace {

using test::stats_of;

constexpr DWORD CHILD_TIMEOUT_MS = 120000;

std::wstring folder_of_program() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p = path;
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring system_folder() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

const wchar_t* const DRIVER_NAMES[] = {L"nvcuda.dll", L"nvcuvid.dll", L"nvEncodeAPI64.dll"};

// Copies the doubles into the system folder under the driver's names ({built name, name}), and
// takes every driver library out of it again when it goes.
class InstalledDoubles {
  public:
    explicit InstalledDoubles(const std::vector<std::pair<std::wstring, std::wstring>>& files) {
        remove_all();
        for (const auto& [built, name] : files) {
            std::wstring from = folder_of_program() + L"\\" + built;
            std::wstring to = system_folder() + L"\\" + name;
            ok_ = ok_ && CopyFileW(from.c_str(), to.c_str(), FALSE);
        }
    }
    ~InstalledDoubles() { remove_all(); }
    bool ok() const { return ok_; }

  private:
    static void remove_all() {
        for (const wchar_t* name : DRIVER_NAMES)
            DeleteFileW((system_folder() + L"\\" + name).c_str());
    }
    bool ok_ = true;
};

// Runs this program's test `NvDriverChild.<test>` in a new process with TW_NV_DOUBLE = `variant`;
// its exit code, or -1 when it couldn't run or didn't end in time.
int run_child(const std::string& test, const std::string& variant) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command =
        L"\"" + std::wstring(exe) + L"\" --gtest_filter=NvDriverChild." + widen(test);
    SetEnvironmentVariableW(L"TW_NV_CHILD", widen(test).c_str());
    SetEnvironmentVariableW(L"TW_NV_DOUBLE", widen(variant).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = test::start_process(exe, command, TRUE, si, pi);
    SetEnvironmentVariableW(L"TW_NV_CHILD", nullptr);
    SetEnvironmentVariableW(L"TW_NV_DOUBLE", nullptr);
    if (!started) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(pi.hProcess, CHILD_TIMEOUT_MS) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

const std::pair<std::wstring, std::wstring> CUDA{L"nvcuda.dll", L"nvcuda.dll"};
const std::pair<std::wstring, std::wstring> CUDA_LACKING{L"nvcuda_lacking.dll", L"nvcuda.dll"};
const std::pair<std::wstring, std::wstring> CUVID{L"nvcuvid.dll", L"nvcuvid.dll"};
const std::pair<std::wstring, std::wstring> NVENC{L"nvEncodeAPI64.dll", L"nvEncodeAPI64.dll"};

struct Variant {
    const char* test;     // NvDriverChild.<test>
    const char* doubles;  // TW_NV_DOUBLE
    std::vector<std::pair<std::wstring, std::wstring>> files;
};

TEST(NvDrivers, EachDriverVariantInAProcessOfItsOwn) {
    const Variant variants[] = {
        {"Complete", "", {CUDA, CUVID, NVENC}},
        {"EncoderBusy", "busy", {CUDA, CUVID, NVENC}},
        {"EncoderAlwaysBusy", "always_busy", {CUDA, CUVID, NVENC}},
        {"CudaLackingAnEntry", "", {CUDA_LACKING, CUVID, NVENC}},
        {"EncoderDriverTooOld", "old_driver", {CUDA, CUVID, NVENC}},
        {"EncoderOpenFails", "failing_open", {CUDA, CUVID, NVENC}},
        {"NoDriverButPlantedBesideTheProgram", "", {}},
        {"StreamsGpuVideoOverLoopback", "", {CUDA, CUVID, NVENC}},
        {"OverlayTakesFramesFromTheCard", "", {CUDA, CUVID, NVENC}},
        // Without the video decoder library, so that Media Foundation decodes the real video.
        {"GpuVideoFromSenderToOverlay", "", {CUDA, NVENC}},
        {"GpuVideoFromSenderToOverlayOnTheCard", "", {CUDA, CUVID, NVENC}},
        {"NvdecPicturesToMemory", "", {CUDA, CUVID}},
        {"NvdecPicturesStayOnTheCard", "", {CUDA, CUVID}},
        {"NvdecFailsBeforeItsFirstPicture", "decoder_fails", {CUDA, CUVID}},
        {"NvdecWithoutHevc", "no_hevc", {CUDA, CUVID}},
        {"NvdecWithoutCapabilities", "no_caps", {CUDA, CUVID}},
    };
    for (const Variant& v : variants) {
        InstalledDoubles installed(v.files);
        ASSERT_TRUE(installed.ok()) << v.test << ": the doubles could not be installed";
        EXPECT_EQ(run_child(v.test, v.doubles), 0) << v.test;
    }
}

D3DDevice any_device() {
    return create_device(nullptr);
}

ComPtr<ID3D11Texture2D> patterned_texture(ID3D11Device* device, int w, int h) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
            p[3] = 255;
        }
    D3D11_TEXTURE2D_DESC desc =
        texture_desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
    D3D11_SUBRESOURCE_DATA data{pixels.data(), static_cast<UINT>(w * 4), 0};
    ComPtr<ID3D11Texture2D> t;
    check_hr(device->CreateTexture2D(&desc, &data, t.put()), "CreateTexture2D");
    return t;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& s, std::size_t from) {
    std::vector<int> types;
    for (std::size_t i = from; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(s[i + 3] & 31);
    return types;
}

TEST(NvDriverChild, Complete) {
    CHILD_ONLY();
    ASSERT_NE(cuda_fn(), nullptr);
    ASSERT_NE(cuvid_fn(), nullptr);
    ASSERT_NE(nvenc_fn(), nullptr);
    EXPECT_EQ(cuvid_fn()->cuvidGetDecoderCaps != nullptr, true);

    // Two devices on one adapter share one CUDA object.
    D3DDevice a = any_device(), b = any_device();
    Cuda* cuda = Cuda::for_d3d_device(a.device.get());
    ASSERT_NE(cuda, nullptr);
    EXPECT_EQ(Cuda::for_d3d_device(b.device.get()), cuda);
    EXPECT_EQ(Cuda::for_d3d_device(nullptr), nullptr);

    NvDoubleStats& cu = stats_of(L"nvcuda.dll");
    std::vector<ComPtr<ID3D11Texture2D>> textures;
    std::vector<CUgraphicsResource> resources;
    for (int i = 0; i < 6; ++i) {
        textures.push_back(patterned_texture(a.device.get(), 16, 16));
        resources.push_back(cuda->register_texture(textures.back().get()));
    }
    std::vector<Cuda::Plane> planes(6, Cuda::Plane{0x1000, 64, 64, 16});
    {
        Cuda::Scope scope(*cuda);
        // Six planes, but only four textures can be mapped at once: four copies.
        cuda->copy_textures(resources, planes, true, false);
        EXPECT_EQ(cu.last_mapped, 4u);
        EXPECT_EQ(cu.copies, 4);
        EXPECT_EQ(cu.synchronised, 0);
        // Nothing to map: an empty map and unmap, and the synchronisation asked for.
        cuda->copy_textures({}, planes, false, true);
        EXPECT_EQ(cu.last_mapped, 0u);
        EXPECT_EQ(cu.copies, 4);
        EXPECT_EQ(cu.synchronised, 1);
        EXPECT_EQ(cu.maps, cu.unmaps);
    }
    EXPECT_EQ(cu.contexts_pushed, 1);
    EXPECT_EQ(cu.contexts_popped, 1);
    cuda->unregister(nullptr);
    EXPECT_EQ(cu.resources_unregistered, 0);
    for (CUgraphicsResource r : resources)
        cuda->unregister(r);
    EXPECT_EQ(cu.resources_unregistered, 6);

    // The encoder double makes H.264 only: HEVC is refused and its session closed.
    std::string reason;
    ComPtr<ID3D11Device> nv = nvidia_device(reason);
    ASSERT_TRUE(nv) << reason;
    NvDoubleStats& enc = stats_of(L"nvEncodeAPI64.dll");
    ComPtr<ID3D11Texture2D> picture = patterned_texture(nv.get(), 256, 256);
    ID3D11Texture2D* inputs[] = {picture.get()};
    Encoder encoder;
    try {
        encoder.open_with(nv.get(), "hevc", 256, 256, PIX_BGRA, 60, inputs, true);
        ADD_FAILURE() << "HEVC opened";
    } catch (const NvencError& e) {
        EXPECT_STREQ(e.what(), "HEVC isn't supported by this NVIDIA GPU");
    }
    EXPECT_FALSE(encoder.is_open());
    EXPECT_EQ(enc.sessions_opened, enc.sessions_destroyed);

    // H.264 never splits the picture; the first picture is an IDR with its parameter sets, the
    // next ones are not.
    encoder.open_with(nv.get(), "h264", 256, 256, PIX_BGRA, 60, inputs, false);
    ASSERT_TRUE(encoder.is_open());
    EXPECT_EQ(enc.split_mode, 0u);
    EXPECT_EQ(encoder.base_qp(), 20);
    std::vector<std::uint8_t> out = {9, 9, 9, 9, 9};
    encoder.encode(0, out, 40);
    ASSERT_GT(out.size(), 40u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[39], 0);
    EXPECT_EQ(nal_types(out, 40), (std::vector<int>{7, 8, 5}));
    // A 256 x 256 lossless picture is about 98 KiB: the first picture is left alone, the second
    // raises the QP against the 64 KiB cap at once.
    EXPECT_EQ(encoder.current_qp(), 20);
    std::size_t size = out.size() - 40;
    encoder.encode(0, out, 40);
    EXPECT_EQ(nal_types(out, 40), (std::vector<int>{1}));
    int expected = std::min(
        40, 20 + static_cast<int>(std::ceil(6 * std::log2((out.size() - 40) / (64.0 * 1024)))));
    EXPECT_GT(size, 64u * 1024);
    EXPECT_EQ(encoder.current_qp(), expected);
    EXPECT_EQ(enc.last_qp, static_cast<unsigned>(expected));
    EXPECT_EQ(enc.idr_pictures, 1);
    EXPECT_THROW(encoder.encode(1, out, 40), NvencError);
    encoder.close();
    EXPECT_EQ(enc.resources_in_use, 0);
    EXPECT_EQ(enc.sessions_opened, enc.sessions_destroyed);

    // The stream's codec check finds what the GPU can make.
    LogWatch watch;
    EXPECT_EQ(pick_codec("auto", false), "h264");
    EXPECT_EQ(pick_codec("hevc", true), "");
    EXPECT_TRUE(
        has(watch.texts(), "NVIDIA encoder check: HEVC isn't supported by this NVIDIA GPU"));
}

// An H.264 encoder on the NVIDIA device for one small patterned picture.
struct SmallEncoder {
    SmallEncoder() : nv(nvidia_device(reason)) {
        if (!nv) return;
        picture = patterned_texture(nv.get(), 64, 32);
        ID3D11Texture2D* inputs[] = {picture.get()};
        encoder.open_with(nv.get(), "h264", 64, 32, PIX_BGRA, 60, inputs, false);
    }
    std::string reason;
    ComPtr<ID3D11Device> nv;
    ComPtr<ID3D11Texture2D> picture;
    Encoder encoder;
};

TEST(NvDriverChild, EncoderBusy) {
    CHILD_ONLY();
    SmallEncoder small;
    ASSERT_TRUE(small.nv) << small.reason;
    Encoder& encoder = small.encoder;
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 2; ++i) {
        encoder.encode(0, out, 0);
        EXPECT_FALSE(out.empty());
    }
    EXPECT_EQ(stats_of(L"nvEncodeAPI64.dll").busy_answers, 6);
    EXPECT_EQ(stats_of(L"nvEncodeAPI64.dll").pictures, 2);
}

TEST(NvDriverChild, EncoderAlwaysBusy) {
    CHILD_ONLY();
    SmallEncoder small;
    ASSERT_TRUE(small.nv) << small.reason;
    Encoder& encoder = small.encoder;
    std::vector<std::uint8_t> out;
    try {
        encoder.encode(0, out, 0);
        ADD_FAILURE() << "a busy encoder gave a picture";
    } catch (const NvencError& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind(
                format("nvEncEncodePicture failed (NVENC error %d", NV_ENC_ERR_ENCODER_BUSY), 0),
            0u)
            << e.what();
    }
    // One try and fifty more.
    EXPECT_EQ(stats_of(L"nvEncodeAPI64.dll").busy_answers, 51);
    // A busy encoder can be tested: the stream's check reports it once.
    LogWatch watch;
    EXPECT_EQ(pick_codec("h264", true), "");
    EXPECT_EQ(pick_codec("h264", true), "");
    auto lines = watch.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("NVIDIA encoder check: nvEncEncodePicture failed",
                                               0) == 0;
                            }),
              1);
}

TEST(NvDriverChild, CudaLackingAnEntry) {
    CHILD_ONLY();
    // The library is there, but a driver without one required entry has no CUDA paths at all...
    ASSERT_NE(GetFileAttributesW((system_folder() + L"\\nvcuda.dll").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(cuda_fn(), nullptr);
    D3DDevice d = any_device();
    EXPECT_EQ(Cuda::for_d3d_device(d.device.get()), nullptr);
    // ...while the decoder and encoder tables, and GPU encoding, don't depend on it.
    EXPECT_NE(cuvid_fn(), nullptr);
    EXPECT_NE(nvenc_fn(), nullptr);
    EXPECT_EQ(pick_codec("auto", false), "h264");
}

TEST(NvDriverChild, EncoderDriverTooOld) {
    CHILD_ONLY();
    EXPECT_NE(nvenc_fn(), nullptr);
    std::string error;
    EXPECT_EQ(nvenc_api(&error), nullptr);
    EXPECT_EQ(error, "the NVIDIA driver is too old (encoder API 12.0, needs 12.1)");
    std::string reason;
    EXPECT_FALSE(nvidia_device(reason));
    EXPECT_EQ(reason, error);
    LogWatch watch;
    EXPECT_EQ(pick_codec("auto", false), "");
    EXPECT_TRUE(has(watch.texts(), "NVIDIA encoder check: " + error));
    // The CUDA side is a driver matter of its own and stays.
    EXPECT_NE(cuda_fn(), nullptr);
}

TEST(NvDriverChild, EncoderOpenFails) {
    CHILD_ONLY();
    std::string reason;
    EXPECT_FALSE(nvidia_device(reason));
    std::string expected =
        format("nvEncOpenEncodeSessionEx failed (NVENC error %d)", NV_ENC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(reason, expected);
    // The half-made sessions were destroyed.
    NvDoubleStats& enc = stats_of(L"nvEncodeAPI64.dll");
    EXPECT_GT(enc.sessions_opened, 0);
    EXPECT_EQ(enc.sessions_opened, enc.sessions_destroyed);

    D3DDevice d = any_device();
    ComPtr<ID3D11Texture2D> picture = patterned_texture(d.device.get(), 64, 32);
    ID3D11Texture2D* inputs[] = {picture.get()};
    Encoder encoder;
    try {
        encoder.open_with(d.device.get(), "h264", 64, 32, PIX_BGRA, 60, inputs, false);
        ADD_FAILURE() << "the encoder opened";
    } catch (const NvencError& e) {
        EXPECT_EQ(e.what(), expected);
    }
    EXPECT_FALSE(encoder.is_open());
    std::vector<std::uint8_t> out;
    EXPECT_THROW(encoder.encode(0, out, 0), NvencError);
    EXPECT_NE(cuda_fn(), nullptr);
}

TEST(NvDriverChild, NoDriverButPlantedBesideTheProgram) {
    CHILD_ONLY();
    // The doubles sit beside this program under the drivers' names; only the system folder counts.
    ASSERT_NE(GetFileAttributesW((folder_of_program() + L"\\nvcuda.dll").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(cuda_fn(), nullptr);
    EXPECT_EQ(cuvid_fn(), nullptr);
    EXPECT_EQ(nvenc_fn(), nullptr);
    for (const wchar_t* name : DRIVER_NAMES)
        EXPECT_EQ(GetModuleHandleW(name), nullptr) << narrow(name);
    std::string error;
    EXPECT_EQ(nvenc_api(&error), nullptr);
    EXPECT_EQ(error, "the NVIDIA encoder library (nvEncodeAPI64.dll) isn't installed");
    D3DDevice d = any_device();
    EXPECT_EQ(Cuda::for_d3d_device(d.device.get()), nullptr);
    EXPECT_EQ(pick_codec("auto", false), "");
}

TEST(NvDriverChild, StreamsGpuVideoOverLoopback) {
    CHILD_ONLY();
    // Under Wine there is no desktop duplication: the GDI copy goes through memory to the
    // encoder, and the session thread packs what it publishes.
    net_init();
    test::LoopbackPair link;
    ASSERT_TRUE(link.ok());
    LogWatch watch;
    std::atomic<bool> go{true};
    std::function<bool()> keep_going = [&] { return go.load(); };
    std::string error;
    std::thread sender([&] {
        try {
            stream_screen(link.second, keep_going, 60, false, "auto", false);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    struct Stop {
        std::atomic<bool>& go;
        std::thread& t;
        ~Stop() {
            go = false;
            if (t.joinable()) t.join();
        }
    } stop{go, sender};

    ASSERT_TRUE(
        send_line(link.main, json{{"gpu_ok", true}, {"codecs", {"h264"}}, {"refresh", 60}}));
    set_timeouts(link.main, 20000);
    std::string reply;
    ASSERT_TRUE(recv_line(link.main, reply));
    EXPECT_EQ(parse_json(reply), (json{{"mode", "gpu"}, {"codec", "h264"}}));

    std::uint32_t last_seq = 0;
    for (int packet = 0; packet < 3; ++packet) {
        std::uint8_t head[VIDEO_HEADER_SIZE];
        ASSERT_TRUE(recv_exact(link.main, head, sizeof head)) << "packet " << packet;
        VideoHeader h;
        ASSERT_TRUE(read_video_header(head, h));
        EXPECT_EQ(h.seq, last_seq + 1);
        last_seq = h.seq;
        EXPECT_EQ(h.width % 2, 0);
        EXPECT_EQ(h.height % 2, 0);
        EXPECT_EQ(h.width, GetSystemMetrics(SM_CXSCREEN) & ~1);
        EXPECT_LE(h.encode_start, h.encode_end);
        std::vector<std::uint8_t> payload(h.payload_size);
        ASSERT_TRUE(recv_exact(link.main, payload.data(), payload.size()));
        // A lossless picture of the whole screen: 1.5 bytes a pixel and more.
        EXPECT_GE(payload.size(), std::size_t{h.width} * h.height * 3 / 2);
        const std::vector<int> expected_nals =
            packet == 0 ? std::vector<int>{7, 8, 5} : std::vector<int>{1};
        EXPECT_EQ(nal_types(payload, 0), expected_nals);
        std::uint8_t ack = 1;
        ASSERT_TRUE(send_all(link.main, &ack, 1));
    }
    go = false;
    sender.join();
    EXPECT_EQ(error, "");
    auto lines = watch.texts();
    EXPECT_TRUE(has(lines,
                    "Streaming this screen with the NVIDIA GPU encoder (NVENC, H264) "
                    "(threshold 20, every new frame)"));
    EXPECT_TRUE(has(lines,
                    "Fast capture unavailable (desktop duplication didn't work); using "
                    "slower fallback capture"));
}

TEST(NvDriverChild, OverlayTakesFramesFromTheCard) {
    CHILD_ONLY();
    const std::string refused = "the overlay can't take frames from the graphics card";
    NvDoubleStats* cu = nullptr;
    {
        // The GDI overlay that Wine gets has no textures to copy into.
        Overlay gdi;
        gdi.create(false, false);
        EXPECT_EQ(gdi.gpu_frames_cuda(), nullptr);
        EXPECT_THROW(gdi.draw_nv12_cuda(0x1000, 64, 0x2000, 64, 64, 32, 20), CudaError);
        gdi.destroy();
    }
    test::Direct3DUnderWine direct3d;
    Overlay overlay;
    overlay.create(false, false);
    ASSERT_NE(overlay.gpu_frames_cuda(), nullptr) << "no CUDA for the Direct3D overlay";
    cu = &stats_of(L"nvcuda.dll");
    overlay.draw_nv12_cuda(0x1000, 64, 0x2000, 64, 64, 32, 20);
    EXPECT_EQ(cu->resources_registered, 2);
    EXPECT_EQ(cu->last_mapped, 2u);
    EXPECT_EQ(cu->copies, 2);
    // Same size again: the registrations are kept.
    overlay.draw_nv12_cuda(0x1000, 64, 0x2000, 64, 64, 32, 20);
    EXPECT_EQ(cu->resources_registered, 2);
    // Three full planes: the luma texture is shared, U and V are new.
    overlay.draw_yuv444_cuda(0x1000, 0x2000, 0x3000, 64, 64, 32, 20);
    EXPECT_EQ(cu->resources_registered, 4);
    EXPECT_EQ(cu->last_mapped, 3u);
    EXPECT_EQ(cu->copies, 7);
    EXPECT_EQ(cu->contexts_pushed, cu->contexts_popped);
    // A new size registers the new textures and lets go of the old.
    overlay.draw_nv12_cuda(0x1000, 128, 0x2000, 128, 128, 64, 20);
    EXPECT_EQ(cu->resources_registered, 6);
    EXPECT_EQ(cu->resources_unregistered, 2);

    // Bad sizes are refused and count against the path until it is barred.
    for (int i = 0; i < 3; ++i) {
        try {
            overlay.draw_nv12_cuda(0x1000, 64, 0x2000, 64, 63, 32, 20);
            ADD_FAILURE() << "an odd width was drawn";
        } catch (const CudaError& e) {
            EXPECT_EQ(e.what(), refused);
        }
    }
    EXPECT_EQ(overlay.gpu_frames_cuda(), nullptr);
    overlay.destroy();
    EXPECT_EQ(cu->resources_unregistered, cu->resources_registered);
}

// Both PCs' sessions in one program: this screen, converted and encoded by the encoder double,
// goes over loopback, is decoded and drawn on the overlay; the lines logged are returned.
std::vector<std::string> stream_to_overlay() {
    net_init();
    test::LoopbackPair link;
    EXPECT_TRUE(link.ok());
    if (!link.ok()) return {};
    Overlay overlay;
    overlay.create(false, false);
    LogWatch watch;
    std::atomic<bool> go{true};
    std::function<bool()> keep_going = [&] { return go.load(); };
    std::string send_error, receive_error;
    std::thread sender([&] {
        try {
            stream_screen(link.second, keep_going, 60, false, "auto", false);
        } catch (const std::exception& e) {
            send_error = e.what();
        }
    });
    std::thread receiver([&] {
        try {
            receive_screen(
                link.main, overlay, json{{"refresh", 60}},
                [] { return std::optional<double>(0.0); }, keep_going);
        } catch (const std::exception& e) {
            receive_error = e.what();
        }
    });
    struct Stop {
        std::atomic<bool>& go;
        std::thread& a;
        std::thread& b;
        ~Stop() {
            go = false;
            if (a.joinable()) a.join();
            if (b.joinable()) b.join();
        }
    } stop{go, sender, receiver};

    // The statistics line of the receiving side comes once pictures are shown.
    auto received = [&] {
        for (const std::string& l : watch.texts())
            if (l.rfind("[receiving", 0) == 0 && l.find(" 0 fps") == std::string::npos) return true;
        return false;
    };
    double end = monotonic() + 90;
    while (!(overlay.has_picture() && received()) && monotonic() < end && send_error.empty() &&
           receive_error.empty())
        precise_sleep(0.05);
    EXPECT_TRUE(overlay.has_picture()) << "nothing was drawn";
    EXPECT_TRUE(received()) << "the receiving side never counted a picture";
    go = false;
    sender.join();
    receiver.join();
    EXPECT_EQ(send_error, "");
    EXPECT_EQ(receive_error, "");
    for (const std::string& l : watch.texts())
        if (l.rfind("[receiving", 0) == 0 || l.rfind("[sending", 0) == 0)
            std::printf("figure: %s\n", l.c_str());
    overlay.destroy();
    return watch.texts();
}

// Without the video decoder library Media Foundation decodes the real video into memory.
TEST(NvDriverChild, GpuVideoFromSenderToOverlay) {
    CHILD_ONLY();
    auto lines = stream_to_overlay();
    EXPECT_TRUE(has(lines, "Decoding with Windows Media Foundation (Media Foundation decoder)"));
}

// With it, and an overlay drawn by Direct3D, NVDEC's pictures stay on the card and reach the
// overlay through CUDA. (The decoder double makes its own pictures; the path is what is shown.)
TEST(NvDriverChild, GpuVideoFromSenderToOverlayOnTheCard) {
    CHILD_ONLY();
    test::Direct3DUnderWine direct3d;
    auto lines = stream_to_overlay();
    EXPECT_TRUE(has(lines, "Decoding on the GPU (NVIDIA NVDEC, frames stay on the graphics card)"));
    NvDoubleStats& cu = stats_of(L"nvcuda.dll");
    NvDoubleStats& dec = stats_of(L"nvcuvid.dll");
    EXPECT_GT(dec.frames_mapped, 0);
    EXPECT_EQ(dec.frames_mapped, dec.frames_unmapped);
    EXPECT_EQ(dec.decoders_created, dec.decoders_destroyed);
    EXPECT_EQ(dec.calls_without_context, 0);
    EXPECT_EQ(cu.contexts_pushed, cu.contexts_popped);
}

}  // namespace
}  // namespace tw
