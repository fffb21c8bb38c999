#include "common/keyboard.h"

#include <cstring>

namespace tw {

namespace {

constexpr std::uint16_t SHIFT = 0x100;

// A US keyboard: the unshifted and shifted characters of each punctuation key.
struct OemKey {
    char plain, shifted;
    std::uint8_t vk;
};
constexpr OemKey OEM_KEYS[] = {
    {';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
    {'.', '>', 0xBE}, {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
    {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE},
};
constexpr char SHIFTED_DIGITS[] = ")!@#$%^&*(";

}  // namespace

std::uint16_t key_for_char(char16_t ch) {
    if (ch >= 'a' && ch <= 'z') return static_cast<std::uint16_t>('A' + (ch - 'a'));
    if (ch >= 'A' && ch <= 'Z') return static_cast<std::uint16_t>(SHIFT | ch);
    if (ch >= '0' && ch <= '9') return static_cast<std::uint16_t>(ch);
    switch (ch) {
        case ' ': return 0x20;
        case '\t': return 0x09;
        case '\r': return 0x0D;
        case '\b': return 0x08;
        case 0x1B: return 0x1B;
        default: break;
    }
    if (ch < 0x80 && ch != 0) {
        if (const char* p = std::strchr(SHIFTED_DIGITS, static_cast<char>(ch)))
            return static_cast<std::uint16_t>(SHIFT | ('0' + (p - SHIFTED_DIGITS)));
        for (const OemKey& k : OEM_KEYS) {
            if (ch == static_cast<unsigned char>(k.plain)) return k.vk;
            if (ch == static_cast<unsigned char>(k.shifted)) return SHIFT | k.vk;
        }
    }
    return 0xFFFF;
}

}  // namespace tw
