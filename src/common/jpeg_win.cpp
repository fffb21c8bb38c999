#include <windows.h>
#include <wincodec.h>

#include <stdexcept>

#include "common/com_ptr.h"
#include "common/jpeg.h"
#include "common/text.h"
#include "common/vec_stream.h"

namespace tw {

namespace {

// Each thread that touches WIC joins the multithreaded apartment once, for its whole life.
void ensure_com() {
    thread_local ComApartment apartment;
}

void check_hr(HRESULT hr, const char* call) {
    if (FAILED(hr))
        throw std::runtime_error(format("%s failed (0x%08X)", call, static_cast<unsigned>(hr)));
}

ComPtr<IWICImagingFactory> make_factory(HRESULT& hr) {
    ensure_com();
    ComPtr<IWICImagingFactory> factory;
    hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                          IID_IWICImagingFactory, factory.put_void());
    return factory;
}

}  // namespace

struct JpegEncoder::Impl {
    ComPtr<IWICImagingFactory> factory;
    VecStream* stream = new VecStream();  // reference held until the encoder goes
    std::vector<std::uint8_t> bgr;        // BGRX pictures as the encoder takes them
    ~Impl() { stream->Release(); }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
    HRESULT hr;
    impl_->factory = make_factory(hr);
}

JpegEncoder::~JpegEncoder() = default;

void JpegEncoder::encode_bgr(const std::uint8_t* bgr, int width, int height, int pitch, int quality,
                             std::vector<std::uint8_t>& out) {
    if (!impl_->factory) throw std::runtime_error("the Windows JPEG encoder (WIC) isn't available");
    out.clear();
    VecStream* stream = impl_->stream;
    stream->attach(&out);
    struct Detach {
        VecStream* s;
        ~Detach() { s->detach(); }
    } detach{stream};

    ComPtr<IWICBitmapEncoder> encoder;
    check_hr(impl_->factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put()),
             "CreateEncoder");
    check_hr(encoder->Initialize(stream, WICBitmapEncoderNoCache), "IWICBitmapEncoder::Initialize");
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> bag;
    check_hr(encoder->CreateNewFrame(frame.put(), bag.put()), "CreateNewFrame");
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = static_cast<float>(quality < 1 ? 1 : (quality > 100 ? 100 : quality)) / 100.0f;
    bag->Write(1, &option, &value);
    check_hr(frame->Initialize(bag.get()), "IWICBitmapFrameEncode::Initialize");
    check_hr(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height)), "SetSize");
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    check_hr(frame->SetPixelFormat(&format), "SetPixelFormat");
    if (format != GUID_WICPixelFormat24bppBGR)
        throw std::runtime_error("the JPEG encoder doesn't take BGR pictures");
    check_hr(frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(pitch),
                                static_cast<UINT>(pitch * height), const_cast<BYTE*>(bgr)),
             "WritePixels");
    check_hr(frame->Commit(), "IWICBitmapFrameEncode::Commit");
    check_hr(encoder->Commit(), "IWICBitmapEncoder::Commit");
}

void JpegEncoder::encode_bgrx(const std::uint8_t* bgrx, int width, int height, int pitch,
                              int quality, std::vector<std::uint8_t>& out) {
    // The JPEG encoder takes 24-bit pixels only.
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    impl_->bgr.resize(row * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = bgrx + static_cast<std::size_t>(y) * pitch;
        std::uint8_t* d = impl_->bgr.data() + y * row;
        for (int x = 0; x < width; ++x, s += 4, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    encode_bgr(impl_->bgr.data(), width, height, static_cast<int>(row), quality, out);
}

struct JpegDecoder::Impl {
    ComPtr<IWICImagingFactory> factory;
};

JpegDecoder::JpegDecoder() : impl_(std::make_unique<Impl>()) {
    HRESULT hr;
    impl_->factory = make_factory(hr);
    if (!impl_->factory)
        throw std::runtime_error(format("can't start the JPEG decoder (WIC error 0x%08lX)",
                                        static_cast<unsigned long>(hr)));
}

JpegDecoder::~JpegDecoder() = default;

void JpegDecoder::decode_bgrx(const std::uint8_t* data, std::size_t size, int width, int height,
                              std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(width) * height * 4);
    decode_bgrx(data, size, width, height, out.data());
}

void JpegDecoder::decode_bgrx(const std::uint8_t* data, std::size_t size, int width, int height,
                              std::uint8_t* rows) {
    ensure_com();
    auto ok = [](HRESULT hr) {
        if (FAILED(hr)) throw std::runtime_error("bad frame");
    };
    if (size == 0 || size > 0xFFFFFFFFu) throw std::runtime_error("bad frame");
    IWICImagingFactory* f = impl_->factory.get();
    ComPtr<IWICStream> stream;
    ok(f->CreateStream(stream.put()));
    ok(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size)));
    ComPtr<IWICBitmapDecoder> decoder;
    ok(f->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                  decoder.put()));
    ComPtr<IWICBitmapFrameDecode> frame;
    ok(decoder->GetFrame(0, frame.put()));
    UINT w = 0, h = 0;
    ok(frame->GetSize(&w, &h));
    if (w != static_cast<UINT>(width) || h != static_cast<UINT>(height))
        throw std::runtime_error("bad frame");
    ComPtr<IWICFormatConverter> converter;
    ok(f->CreateFormatConverter(converter.put()));
    ok(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone,
                             nullptr, 0.0, WICBitmapPaletteTypeCustom));
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    if (bytes > 0xFFFFFFFFu) throw std::runtime_error("bad frame");
    ok(converter->CopyPixels(nullptr, static_cast<UINT>(width * 4), static_cast<UINT>(bytes),
                             rows));
}

}  // namespace tw
