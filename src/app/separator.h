#pragma once
// The separator between the items of one line on the window's pages.

namespace tw {

inline constexpr const char* ITEM_SEPARATOR = "   \xC2\xB7   ";  // a middle dot between spaces

}  // namespace tw
