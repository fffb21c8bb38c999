#pragma once
// A folder of a test's own under the Wine prefix's temporary folder, new for each call.

#include <windows.h>

#include <string>

namespace tw::test {

inline std::string temp_folder(const std::string& name) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    std::string folder = std::string(base) + name + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(GetTickCount64());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

}  // namespace tw::test
