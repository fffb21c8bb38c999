#include <windows.h>
#include <dwmapi.h>

#include <optional>

#include "common/clock.h"
#include "common/com_ptr.h"
#include "sender/fallback_screen.h"
#include "sender/gdi_grabber.h"
#include "sender/gpu_capture.h"
#include "sender/screen_source.h"

namespace tw {

namespace {

// Desktop duplication through the process's shared GpuCapture, read back into memory.
class DesktopDuplication : public Duplication {
  public:
    ~DesktopDuplication() override { drop(); }

    void reset() override {
        drop();
        if (std::shared_ptr<GpuCapture> cap = GpuCapture::existing()) cap->reset();
        capture_.reset();
    }

    void start() override {
        capture_ = GpuCapture::get();
        if (!capture_->duplicating()) capture_->duplicate();
    }

    bool acquire(int timeout_ms) override {
        drop();
        start();
        if (!capture_->acquire(frame_, timeout_ms)) return false;
        held_.emplace(*capture_, frame_);
        return true;
    }

    ScreenPicture read() override {
        ScreenPicture picture = capture_->map_picture(frame_.texture.get());
        mapped_ = true;
        picture.capture_time = frame_.capture_time;
        return picture;
    }

    void release() override { drop(); }

    void recover() override {
        drop();
        capture_.reset();
        if (std::shared_ptr<GpuCapture> cap = GpuCapture::existing()) {
            if (cap->device_removed())
                GpuCapture::destroy();
            else
                cap->reset();
        }
    }

  private:
    // Unmaps and hands back the picture held, if any.
    void drop() {
        if (mapped_ && capture_) capture_->unmap_picture();
        mapped_ = false;
        held_.reset();
    }

    ComApartment com_;  // the capture thread's COM, for as long as it captures
    std::shared_ptr<GpuCapture> capture_;
    GpuCapture::Acquired frame_;
    std::optional<GpuCapture::Release> held_;
    bool mapped_ = false;
};

// The GDI copy, paced to the display's refresh by the compositor.
class GdiCopy : public ScreenCopy {
  public:
    ScreenPicture copy() override {
        if (FAILED(DwmFlush())) Sleep(4);
        ScreenPicture picture = grabber_.grab();
        picture.capture_time = now();
        return picture;
    }

  private:
    GdiGrabber grabber_;
};

}  // namespace

std::shared_ptr<ScreenSource> screen_source() {
    return std::make_shared<FallbackScreen>(std::make_unique<DesktopDuplication>(),
                                            std::make_unique<GdiCopy>());
}

}  // namespace tw
