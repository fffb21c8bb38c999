#include "common/keyboard.h"

#include <windows.h>

namespace tw {

std::uint16_t key_for_char(char16_t ch) {
    return static_cast<std::uint16_t>(VkKeyScanW(static_cast<WCHAR>(ch)));
}

}  // namespace tw
