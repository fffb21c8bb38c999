#pragma once
// The NVIDIA hardware video encoder on a Direct3D 11 device (Windows only).

#include <d3d11.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nvlibs/nvlibs.h"
#include "sender/gpu_capture.h"
#include "sender/gpu_encoder.h"

namespace tw {

// The encoder's function list, made once per process; null with the reason in `error` when this
// PC has no usable encoder library.
const NV_ENCODE_API_FUNCTION_LIST* nvenc_api(std::string* error = nullptr);

// The device that hosts encoder sessions (shared, a new reference), or null with the reason.
ComPtr<ID3D11Device> nvidia_device(std::string& reason);

// Opens an encoder session on `device`; throws NvencError.
void* open_session(const NV_ENCODE_API_FUNCTION_LIST& list, ID3D11Device* device);
bool session_supports(const NV_ENCODE_API_FUNCTION_LIST& list, void* session, const GUID& codec);

// The two environment settings, read once per process.
int strips();
int frame_cap_kb();

// One encoder session bound to a set of input textures: one picture in, one picture out.
class Encoder {
  public:
    Encoder();
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Opens a session for `textures` (all width x height, in `format`). A failure closes what it
    // opened and throws NvencError.
    void open_with(ID3D11Device* device, const std::string& codec, int width, int height,
                   PixFmt format, int fps, std::span<ID3D11Texture2D* const> textures, bool strips);
    // Appends the picture of texture `index` to `out` after its first `offset` bytes (which it
    // makes exactly `offset` long first). An encoder that wants more input appends nothing.
    void encode(int index, std::vector<std::uint8_t>& out, std::size_t offset);
    void close();
    bool is_open() const;
    // Throws NvencError "<what> failed (NVENC error N[: driver text])" for a failing status.
    void check(NVENCSTATUS status, const char* what) const;

    int current_qp() const;
    int base_qp() const;

    bool full_colour = false;    // HEVC 4:4:4 requested
    bool strips_failed = false;  // split encoding failed once: don't try it again

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw
