#pragma once
// A COM stream over a byte vector, so that WIC can encode straight into memory (Windows only).

#include <objidl.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace tw {

class VecStream final : public IStream {
  public:
    VecStream() = default;
    // Points the stream at `target` (not owned) and rewinds it.
    void attach(std::vector<std::uint8_t>* target) {
        target_ = target;
        position_ = 0;
    }
    void detach() { target_ = nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override;
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* written) override;
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* position) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override;
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override;
    HRESULT STDMETHODCALLTYPE Revert() override;
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override;

  private:
    ~VecStream() = default;
    std::atomic<ULONG> refs_{1};
    std::vector<std::uint8_t>* target_ = nullptr;
    std::uint64_t position_ = 0;
};

}  // namespace tw
