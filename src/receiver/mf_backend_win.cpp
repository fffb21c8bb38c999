/*
 * Decodes video packets to NV12 pictures in host memory through a Media Foundation decoder
 * transform. Opening walks the decoders Windows lists until one accepts the input and output
 * types; each packet is then wrapped in a sample, fed in, and the output drained and copied into a
 * pooled buffer. Choosing the output type also fixes the picture size, the stride and who
 * allocates output samples, and draining and copying rely on those values, so they are renewed
 * whenever the stream changes. A successful open must come before the first decode.
 */
#include "receiver/mf_backend_win.h"

#include <mferror.h>
#include <strmif.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/com_ptr.h"
#include "common/text.h"
#include "receiver/mfplat_win.h"

namespace tw {

namespace {

// CODECAPI_AVLowLatencyMode, which is also the transform attribute of the same meaning.
constexpr GUID LOW_LATENCY = {
    0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
// ICodecAPI's interface id; the import library that would carry it is not linked.
constexpr IID CODEC_API = {
    0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
// Synchronous transforms only: decode() and drain() call the transform directly and never wait for
// the events an asynchronous one needs. Sorting matters because open() takes the first decoder
// that works.
constexpr UINT32 ENUM_FLAGS =
    MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER;
constexpr LONGLONG FRAME_TIME = 41667;  // 100 ns units; decoders want some time on each sample
// Bounds drain() when a transform keeps reporting stream changes or empty outputs; on reaching the
// limit it returns without an error.
constexpr int MAX_DRAIN_PASSES = 64;
// A failure code, so result() reports an error and the destructor of MfStarted skips MFShutdown.
constexpr HRESULT NOT_LOADED = static_cast<HRESULT>(0x8007007E);

// `fmt` must hold exactly one %lX-style specifier, which the cast to unsigned long matches.
std::string hr_text(const char* fmt, HRESULT hr) {
    return format(fmt, static_cast<unsigned long>(hr));
}

// Media Foundation started for the life of the object.
class MfStarted {
  public:
    MfStarted() {
        const MfPlat& mf = mfplat();
        result_ = mf.loaded ? mf.MFStartup(MF_VERSION_WIN7, MFSTARTUP_LITE) : NOT_LOADED;
    }
    ~MfStarted() {
        // Only a successful MFStartup may be balanced by MFShutdown; this test also avoids calling
        // into a library that didn't load.
        if (SUCCEEDED(result_)) mfplat().MFShutdown();
    }
    MfStarted(const MfStarted&) = delete;
    MfStarted& operator=(const MfStarted&) = delete;
    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

// Runs `fn` when the scope ends.
template <class F>
class AtEnd {
  public:
    explicit AtEnd(F fn) : fn_(std::move(fn)) {}
    // Runs during exception unwinding too, so `fn_` must not throw.
    ~AtEnd() { fn_(); }
    // A copy would run `fn_` twice.
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;

  private:
    F fn_;
};

class MfBackend final : public VideoBackend {
  public:
    MfBackend(const GUID& subtype, const char* codec_name, HostPool& pool)
        : subtype_(subtype), codec_name_(codec_name), pool_(pool) {
        if (!mfplat().loaded) throw std::runtime_error("no Media Foundation on this Windows");
        // Throwing here skips ~MfBackend, but the members already built are still destroyed.
        if (FAILED(started_.result()))
            throw std::runtime_error(
                hr_text("Media Foundation didn't start (error 0x%08lX)", started_.result()));
    }
    // Runs before the members are destroyed, so Media Foundation is still started while the
    // transform is told to stop.
    ~MfBackend() override { close_transform(); }

    void open(int width, int height) override;
    void decode(const std::uint8_t* data, std::size_t size, int width, int height,
                Frame& frame) override;
    std::string decoding_text() const override {
        return "Decoding with Windows Media Foundation (" + name_ + ")";
    }

  private:
    void start_transform(ComPtr<IMFActivate> activation, int width, int height);
    void close_transform();
    void set_output_type();
    void drain(int width, int height, Frame& frame);
    void copy_picture(IMFSample* sample, int width, int height, Frame& frame);

    GUID subtype_;
    // Only the pointer is kept, so the text must outlive the backend; make_mf_backend passes
    // literals.
    const char* codec_name_;
    HostPool& pool_;
    // Declaration order matters from here on: members are destroyed in reverse, so the COM
    // pointers below are released before `started_` shuts Media Foundation down, and `com_` goes
    // after both.
    ComApartment com_;
    MfStarted started_;
    // Kept as long as the transform, because close_transform() needs it for ShutdownObject.
    ComPtr<IMFActivate> activate_;
    ComPtr<IMFTransform> transform_;
    // Output sample reused for every picture, with `buffer_` as its storage; both are null when
    // the transform provides its own samples.
    ComPtr<IMFSample> sample_;
    ComPtr<IMFMediaBuffer> buffer_;
    bool provides_samples_ = false;
    // The decoder's own picture size, which may include padding rows and columns. Zero means not
    // known yet, and drain() then drops the output.
    int out_width_ = 0;
    int out_height_ = 0;
    int stride_ = 0;
    // Packets wrapped since open(), used only to give each one a later timestamp.
    std::uint64_t count_ = 0;
    std::string name_ = "Media Foundation decoder";
};

// Tries the listed decoders in order and keeps the first that starts. If none does, the error
// thrown is that of the last one tried.
void MfBackend::open(int width, int height) {
    close_transform();
    count_ = 0;
    const MfPlat& mf = mfplat();
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, subtype_};
    MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_NV12};
    IMFActivate** list = nullptr;
    UINT32 count = 0;
    HRESULT hr = mf.MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, ENUM_FLAGS, &in, &out, &list, &count);
    // Every listed object is released, whichever one is used.
    std::vector<ComPtr<IMFActivate>> activations(SUCCEEDED(hr) ? count : 0);
    // Each pointer arrives with a reference of its own, which the ComPtr takes over without adding
    // another.
    for (std::size_t i = 0; i < activations.size(); ++i)
        *activations[i].put() = list[i];
    // Frees the array alone, not the objects in it, so it has to follow the loop that reads it.
    CoTaskMemFree(list);
    if (activations.empty())
        throw std::runtime_error(format("Windows has no %s video decoder", codec_name_));

    std::string last_error;
    for (ComPtr<IMFActivate>& activation : activations) {
        if (!activation) continue;
        try {
            start_transform(std::move(activation), width, height);
            return;
        } catch (const std::exception& e) {
            last_error = e.what();
            // The failed attempt may have left `activate_`, and perhaps `transform_`, set; the
            // next candidate must start from nothing.
            close_transform();
        }
    }
    throw std::runtime_error(last_error.empty() ? format("no %s video decoder works", codec_name_)
                                                : last_error);
}

// The transform stays in a local until its input type is accepted. A failure before that leaves
// `transform_` null, so close_transform() sends no end-of-stream messages to a decoder that never
// began.
void MfBackend::start_transform(ComPtr<IMFActivate> activation, int width, int height) {
    ComPtr<IMFTransform> transform;
    activate_ = std::move(activation);
    HRESULT hr = activate_->ActivateObject(__uuidof(IMFTransform), transform.put_void());
    if (FAILED(hr))
        throw std::runtime_error(hr_text("the video decoder didn't start (error 0x%08lX)", hr));

    // Reset first, so that a decoder without a friendly name doesn't show the name of the
    // candidate before it.
    name_ = "Media Foundation decoder";
    LPWSTR friendly = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(activate_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length)) &&
        friendly) {
        name_ = narrow(std::wstring(friendly, length));
        CoTaskMemFree(friendly);
    }

    // Low latency: a picture comes out of the packet that carries it. Not every decoder listens.
    ComPtr<IMFAttributes> attributes;
    // Low latency is asked for both as an attribute and through ICodecAPI, as decoders differ in
    // which they support. Failures are ignored because decoding works without it.
    if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes)
        attributes->SetUINT32(LOW_LATENCY, TRUE);
    ComPtr<ICodecAPI> codec_api;
    if (SUCCEEDED(transform->QueryInterface(CODEC_API, codec_api.put_void()))) {
        VARIANT on;
        VariantInit(&on);
        on.vt = VT_BOOL;
        on.boolVal = VARIANT_TRUE;
        codec_api->SetValue(&LOW_LATENCY, &on);
    }

    ComPtr<IMFMediaType> type;
    if (FAILED(mfplat().MFCreateMediaType(type.put())))
        throw std::runtime_error("out of memory for the video decoder");
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype_);
    // Width goes in the high 32 bits and height in the low: 1920x1080 becomes 0x0000078000000438.
    // An unknown size is left out.
    if (width > 0 && height > 0)
        type->SetUINT64(MF_MT_FRAME_SIZE,
                        (static_cast<UINT64>(width) << 32) | static_cast<UINT32>(height));
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    hr = transform->SetInputType(0, type.get(), 0);
    if (FAILED(hr))
        throw std::runtime_error(format("%s can't decode this video (error 0x%08lX)", name_.c_str(),
                                        static_cast<unsigned long>(hr)));

    transform_ = std::move(transform);
    // Comes after the input type, on which the output types a decoder offers depend.
    set_output_type();
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
}

// Copes with a transform that is open, half started or absent, so open(), its error path and the
// destructor can all call it.
void MfBackend::close_transform() {
    if (transform_) {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    }
    sample_.reset();
    buffer_.reset();
    transform_.reset();
    // ShutdownObject comes after our own references to the transform are gone, and before the
    // activation object is released.
    if (activate_) activate_->ShutdownObject();
    activate_.reset();
}

// Picks the first NV12 type on offer and derives the layout and the output sample from it. Runs at
// start and again on each stream change.
void MfBackend::set_output_type() {
    ComPtr<IMFMediaType> nv12;
    for (DWORD i = 0;; ++i) {
        ComPtr<IMFMediaType> type;
        // Failure is also how the list ends, so running out of types lands here.
        if (FAILED(transform_->GetOutputAvailableType(0, i, type.put())))
            throw DecodeError("the video decoder has no NV12 output");
        GUID subtype{};
        if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
            nv12 = std::move(type);
            break;
        }
    }
    HRESULT hr = transform_->SetOutputType(0, nv12.get(), 0);
    if (FAILED(hr))
        throw DecodeError(hr_text("the video decoder refused NV12 output (error 0x%08lX)", hr));

    UINT64 size = 0;
    if (FAILED(nv12->GetUINT64(MF_MT_FRAME_SIZE, &size))) size = 0;
    out_width_ = static_cast<int>(size >> 32);
    out_height_ = static_cast<int>(size & 0xFFFFFFFF);
    UINT32 stride = 0;
    // The attribute is a signed stride stored unsigned. A missing or negative one falls back to
    // the width: -1920 reads as 4294965376, fails the sign test and leaves 1920, while 2048 for a
    // width of 1920 is kept.
    stride_ = out_width_;
    if (SUCCEEDED(nv12->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) &&
        static_cast<INT32>(stride) >= 0)
        stride_ = std::max(out_width_, static_cast<int>(stride));

    MFT_OUTPUT_STREAM_INFO info{};
    hr = transform_->GetOutputStreamInfo(0, &info);
    if (FAILED(hr)) throw DecodeError(hr_text("the video decoder failed (error 0x%08lX)", hr));
    provides_samples_ = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                         MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // The old buffer may be too small for the new format, so it is never carried over.
    sample_.reset();
    buffer_.reset();
    if (provides_samples_) return;
    // NV12 takes one and a half bytes per pixel: stride 1920 by 1088 rows gives 3133440 bytes,
    // used unless the transform asks for more. The 1 keeps the size above zero while the
    // dimensions are unknown.
    const DWORD bytes = std::max<DWORD>(
        {info.cbSize, 1, static_cast<DWORD>(out_height_) * static_cast<DWORD>(stride_) * 3 / 2});
    // The transform states a byte count but the allocator wants it less one: 16 becomes 15, and 0
    // stays 0.
    const DWORD alignment = info.cbAlignment ? info.cbAlignment - 1 : 0;
    const MfPlat& mf = mfplat();
    if (FAILED(mf.MFCreateAlignedMemoryBuffer(bytes, alignment, buffer_.put())) ||
        FAILED(mf.MFCreateSample(sample_.put())) || FAILED(sample_->AddBuffer(buffer_.get())))
        throw DecodeError("out of memory for the video decoder");
}

// Feeds one packet and collects what comes out. `frame` keeps its old content when the decoder
// yields no picture.
void MfBackend::decode(const std::uint8_t* data, std::size_t size, int width, int height,
                       Frame& frame) {
    if (!transform_) throw DecodeError("the video decoder isn't open");
    if (size == 0) return;
    const MfPlat& mf = mfplat();
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFSample> sample;
    if (FAILED(mf.MFCreateMemoryBuffer(static_cast<DWORD>(size), buffer.put())) ||
        FAILED(mf.MFCreateSample(sample.put())))
        throw DecodeError("out of memory for the video decoder");
    BYTE* bytes = nullptr;
    if (FAILED(buffer->Lock(&bytes, nullptr, nullptr)))
        throw DecodeError("can't fill the video decoder's buffer");
    std::memcpy(bytes, data, size);
    buffer->Unlock();
    // A new buffer has a current length of zero, so without this the decoder would see no data.
    buffer->SetCurrentLength(static_cast<DWORD>(size));
    sample->AddBuffer(buffer.get());
    // The first three packets get the times 0, 41667 and 83334.
    sample->SetSampleTime(static_cast<LONGLONG>(count_) * FRAME_TIME);
    sample->SetSampleDuration(FRAME_TIME);
    ++count_;

    HRESULT hr = transform_->ProcessInput(0, sample.get(), 0);
    // The transform is full until its output is fetched. The same sample is then offered once
    // more, and a second refusal is an error.
    if (hr == MF_E_NOTACCEPTING) {
        drain(width, height, frame);
        hr = transform_->ProcessInput(0, sample.get(), 0);
    }
    if (FAILED(hr))
        throw DecodeError(hr_text("the video decoder refused the data (error 0x%08lX)", hr), true);
    drain(width, height, frame);
}

// Pulls output until the transform asks for more input. Each picture replaces the one before, so
// the last one stays in `frame`.
void MfBackend::drain(int width, int height, Frame& frame) {
    for (int pass = 0; pass < MAX_DRAIN_PASSES; ++pass) {
        MFT_OUTPUT_DATA_BUFFER out{};
        out.dwStreamID = 0;
        if (!provides_samples_) {
            // The sample is reused, so attributes and length from the previous picture are cleared
            // first.
            sample_->DeleteAllItems();
            buffer_->SetCurrentLength(0);
            out.pSample = sample_.get();
        }
        DWORD status = 0;
        const bool own_sample = !provides_samples_;
        HRESULT hr = transform_->ProcessOutput(0, 1, &out, &status);
        if (out.pEvents) out.pEvents->Release();
        // A sample the transform provided is ours to release.
        ComPtr<IMFSample> provided;
        // Ownership is taken before any exit below, so the sample is released on return, continue
        // and throw alike.
        if (!own_sample && out.pSample) *provided.put() = out.pSample;

        // This and the stream change are failure codes too, so both must be tested before FAILED.
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return;
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            set_output_type();
            continue;
        }
        if (FAILED(hr))
            throw DecodeError(hr_text("the video decoder failed (error 0x%08lX)", hr), true);
        IMFSample* picture = own_sample ? out.pSample : provided.get();
        if (!picture || (out.dwStatus & MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE)) continue;
        if (out_width_ == 0 || out_height_ == 0) continue;
        copy_picture(picture, width, height, frame);
    }
}

// Locks the picture by the best interface its buffer offers, checks the layout, then copies it
// into a pooled buffer.
void MfBackend::copy_picture(IMFSample* sample, int width, int height, Frame& frame) {
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put())))
        throw DecodeError("can't read the decoded picture");
    BYTE* data = nullptr;
    LONG pitch = 0;
    std::uint64_t available = 0;  // bytes readable from `data` on
    ComPtr<IMF2DBuffer2> two_d2;
    ComPtr<IMF2DBuffer> two_d;
    std::function<void()> unlock;
    if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer2), two_d2.put_void()))) {
        BYTE* start = nullptr;
        DWORD length = 0;
        if (FAILED(two_d2->Lock2DSize(MF2DBuffer_LockFlags_Read, &data, &pitch, &start, &length)))
            throw DecodeError("can't read the decoded picture");
        unlock = [&] { two_d2->Unlock2D(); };
        // `data` is the top row, which needn't be where the buffer starts. With 3133440 bytes and
        // a top row 4096 in, 3129344 are readable; a pointer outside the buffer leaves 0.
        if (data >= start && data - start <= static_cast<std::ptrdiff_t>(length))
            available = length - static_cast<std::uint64_t>(data - start);
    } else if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer), two_d.put_void()))) {
        if (FAILED(two_d->Lock2D(&data, &pitch)))
            throw DecodeError("can't read the decoded picture");
        unlock = [&] { two_d->Unlock2D(); };
        DWORD length = 0;
        if (SUCCEEDED(buffer->GetMaxLength(&length))) available = length;
    } else {
        DWORD max_length = 0, length = 0;
        if (FAILED(buffer->Lock(&data, &max_length, &length)))
            throw DecodeError("can't read the decoded picture");
        unlock = [&] { buffer->Unlock(); };
        const std::uint64_t whole =
            static_cast<std::uint64_t>(out_height_ + (out_height_ + 1) / 2) * stride_;
        // A plain buffer reports no pitch, so `stride_` is assumed if the data fills that layout.
        // Otherwise the pitch is 0, too narrow for a picture.
        pitch = length >= whole ? stride_ : 0;
        available = length;
    }
    // Created only once a lock is held, and declared after the buffer pointers so that it unlocks
    // before they are released.
    AtEnd unlocked([&] { unlock(); });

    // Crops the decoder's padding: 1088 decoded rows with a height of 1080 give 1080. An unknown
    // or larger size yields the decoder's own.
    const int w = width > 0 && width < out_width_ ? width : out_width_;
    const int h = height > 0 && height < out_height_ ? height : out_height_;
    // The chroma rows follow all of the decoder's luma rows; a buffer too short for them, or rows
    // narrower than the picture, are not a layout this copy can read.
    if (!data || !nv12_readable(pitch, w, out_height_, h, available))
        throw DecodeError("the decoded picture has an unexpected layout");

    // Built aside and moved into `frame` last, so a failure on the way leaves the caller's frame
    // as it was.
    Frame picture;
    picture.host = pool_.take();
    picture.width = w;
    picture.height = h;
    HostBuf& out = *picture.host;
    out.shape(w, h);
    for (int row = 0; row < h; ++row)
        std::memcpy(out.y.data() + static_cast<std::size_t>(row) * out.y_pitch,
                    data + static_cast<std::size_t>(row) * pitch, w);
    // Skips the decoder's full height, not the cropped one: at pitch 1920, 1088 rows put chroma at
    // 2088960, while 1080 would point into the luma padding.
    const BYTE* chroma = data + static_cast<std::size_t>(pitch) * out_height_;
    // The smaller pitch keeps each copy inside both the source and the destination row.
    const std::size_t chroma_bytes = std::min<std::size_t>(pitch, out.uv_pitch);
    // Rounds up, since an odd last luma row still has a chroma row: 1079 rows need 540.
    for (int row = 0; row < (h + 1) / 2; ++row)
        std::memcpy(out.uv.data() + static_cast<std::size_t>(row) * out.uv_pitch,
                    chroma + static_cast<std::size_t>(row) * pitch, chroma_bytes);
    frame = std::move(picture);
}

}  // namespace

// The codec name must match exactly, case included. The backend returned has no decoder until
// open() is called.
std::unique_ptr<VideoBackend> make_mf_backend(const std::string& codec, HostPool& pool) {
    if (codec == "hevc") return std::make_unique<MfBackend>(MFVideoFormat_HEVC, "HEVC", pool);
    if (codec == "h264") return std::make_unique<MfBackend>(MFVideoFormat_H264, "H.264", pool);
    throw std::runtime_error("unknown video format '" + codec + "'");
}

}  // namespace tw
