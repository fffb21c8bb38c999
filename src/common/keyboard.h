#pragma once
// The keyboard layout: which key types a character.

#include <cstdint>

namespace tw {

// The key that types `ch` on the current layout, as VkKeyScanW reports it: the virtual-key code
// in the low byte and the shift state in the high byte (1 Shift, 2 Ctrl, 4 Alt), or 0xFFFF when
// no key types it.
std::uint16_t key_for_char(char16_t ch);

// The keyboard scan code of a virtual key (MapVirtualKey's VK-to-scan-code mapping); 0 if none.
std::uint32_t scan_code_for_vk(std::uint32_t vk);

}  // namespace tw
