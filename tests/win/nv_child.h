#pragma once
// Tests that run with one variant of the NVIDIA driver doubles, each in a process of its own
// started by NvDrivers.EachDriverVariantInAProcessOfItsOwn, which names the test to run in
// TW_NV_CHILD.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "nvdoubles/double_stats.h"
#include "overlay/overlay_seam_win.h"

namespace tw::test {

// Whether this process was started to run `test`.
inline bool child_runs(const char* test) {
    const char* which = std::getenv("TW_NV_CHILD");
    return which && std::string(which) == test;
}

// What a loaded double saw.
inline NvDoubleStats& stats_of(const wchar_t* library) {
    HMODULE module = GetModuleHandleW(library);
    auto* fn = module ? reinterpret_cast<DoubleStatsFn*>(
                            reinterpret_cast<void*>(GetProcAddress(module, "double_stats")))
                      : nullptr;
    if (!fn) throw std::runtime_error("the double isn't loaded");
    return *fn();
}

// Lets the overlays made while it lives use Direct3D under Wine, where the CUDA double finds them.
struct Direct3DUnderWine {
    Direct3DUnderWine() { overlay_ignore_wine(true); }
    ~Direct3DUnderWine() { overlay_ignore_wine(false); }
    Direct3DUnderWine(const Direct3DUnderWine&) = delete;
    Direct3DUnderWine& operator=(const Direct3DUnderWine&) = delete;
};

}  // namespace tw::test

// Skips the test unless this process was started to run it.
#define CHILD_ONLY()                                                                              \
    if (!::tw::test::child_runs(::testing::UnitTest::GetInstance()->current_test_info()->name())) \
    GTEST_SKIP() << "runs in its own process from NvDrivers.EachDriverVariantInAProcessOfItsOwn"
