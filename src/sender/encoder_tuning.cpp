#include "sender/encoder_tuning.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tw {

namespace {

bool blank(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Digits after optional blanks and a sign, up to the first other character; saturates on
// overflow. 0 when no digit comes first.
long long leading_number(const std::u16string& text) {
    std::size_t i = 0;
    while (i < text.size() && blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    long long n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        n = std::min<long long>(n * 10 + (text[i] - u'0'), INT_MAX);
    return negative ? -n : n;
}

}  // namespace

int env_setting(const std::optional<std::u16string>& value, std::size_t room, int fallback,
                int most) {
    if (!value || value->empty()) return fallback;
    if (value->size() + 1 > room) return 0;
    return static_cast<int>(std::clamp<long long>(leading_number(*value), 0, most));
}

int next_qp(int current, int base, std::size_t size, std::size_t cap) {
    if (cap == 0) return current;
    if (size > cap) {
        double ratio = static_cast<double>(size) / static_cast<double>(cap);
        int step = std::max(1, static_cast<int>(std::ceil(6.0 * std::log2(ratio))));
        return std::min(MAX_QP, current + step);
    }
    if (current <= base || size * 2 >= cap) return current;
    return current - 1;
}

}  // namespace tw
