#include "common/keyboard.h"

#include <windows.h>

namespace tw {

std::uint16_t key_for_char(char16_t ch) {
    return static_cast<std::uint16_t>(VkKeyScanW(static_cast<WCHAR>(ch)));
}

std::uint32_t scan_code_for_vk(std::uint32_t vk) {
    return MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
}

}  // namespace tw
