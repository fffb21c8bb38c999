#include "common/vec_stream.h"

#include <algorithm>
#include <cstring>

namespace tw {

HRESULT VecStream::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
        *out = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG VecStream::AddRef() {
    return ++refs_;
}

ULONG VecStream::Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT VecStream::Read(void* buffer, ULONG size, ULONG* read) {
    if (!target_) return E_UNEXPECTED;
    std::uint64_t available = position_ < target_->size() ? target_->size() - position_ : 0;
    ULONG n = static_cast<ULONG>(std::min<std::uint64_t>(size, available));
    if (n) std::memcpy(buffer, target_->data() + position_, n);
    position_ += n;
    if (read) *read = n;
    return n < size ? S_FALSE : S_OK;
}

HRESULT VecStream::Write(const void* buffer, ULONG size, ULONG* written) {
    if (!target_) return E_UNEXPECTED;
    std::uint64_t end = position_ + size;
    if (target_->size() < end) target_->resize(static_cast<std::size_t>(end), 0);
    if (size) std::memcpy(target_->data() + position_, buffer, size);
    position_ = end;
    if (written) *written = size;
    return S_OK;
}

HRESULT VecStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
    if (!target_) return E_UNEXPECTED;
    std::int64_t base = 0;
    switch (origin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = static_cast<std::int64_t>(position_);
            break;
        case STREAM_SEEK_END:
            base = static_cast<std::int64_t>(target_->size());
            break;
        default:
            return STG_E_INVALIDFUNCTION;
    }
    std::int64_t next = base + move.QuadPart;
    if (next < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<std::uint64_t>(next);
    if (position) position->QuadPart = position_;
    return S_OK;
}

HRESULT VecStream::SetSize(ULARGE_INTEGER size) {
    if (!target_) return E_UNEXPECTED;
    target_->resize(static_cast<std::size_t>(size.QuadPart), 0);
    return S_OK;
}

HRESULT VecStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
    return E_NOTIMPL;
}
HRESULT VecStream::Commit(DWORD) {
    return S_OK;
}
HRESULT VecStream::Revert() {
    return E_NOTIMPL;
}
HRESULT VecStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return STG_E_INVALIDFUNCTION;
}
HRESULT VecStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return STG_E_INVALIDFUNCTION;
}

HRESULT VecStream::Stat(STATSTG* stat, DWORD) {
    if (!stat) return E_POINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = target_ ? target_->size() : 0;
    return S_OK;
}

HRESULT VecStream::Clone(IStream**) {
    return E_NOTIMPL;
}

}  // namespace tw
