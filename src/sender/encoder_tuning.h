#pragma once
// The GPU encoder's two environment settings and the rule that moves its QP when frames grow too
// large.

#include <cstddef>
#include <optional>
#include <string>

namespace tw {

// A decimal setting read from the environment into `room` characters, terminator included:
// missing or empty gives `fallback`; a value too long for the room, or one that doesn't begin with
// a number (leading blanks and a sign allowed), gives 0; the number is then clamped to 0..most.
int env_setting(const std::optional<std::u16string>& value, std::size_t room, int fallback,
                int most);

constexpr int MAX_QP = 40;

// The QP for the next frame after one of `size` bytes against a cap of `cap` bytes (0 = off):
// a frame over the cap raises it at once by ceil(6 x log2(size / cap)), at least 1, up to MAX_QP;
// a frame under half the cap lowers it by one, never below `base`.
int next_qp(int current, int base, std::size_t size, std::size_t cap);

}  // namespace tw
