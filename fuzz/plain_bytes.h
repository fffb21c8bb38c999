#pragma once
// The plain readings the reader fuzzers compare against take their input byte string piece by
// piece, and read numbers out of the pieces, in the most obvious way.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::fuzz {

class PlainBytes {
  public:
    PlainBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t at() const { return at_; }

    // The next `n` bytes into `out`; false (taking nothing) when fewer are left.
    bool take(std::uint64_t n, std::string& out) {
        if (n > size_ - at_) return false;
        out.assign(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return true;
    }

    // The little-endian number in bytes [from, from + width) of `bytes`.
    static std::uint64_t number(const std::string& bytes, std::size_t from, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = width; i-- > 0;)
            v = v * 256 + static_cast<unsigned char>(bytes[from + i]);
        return v;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace tw::fuzz
