#pragma once
// Starting a program from a test. Under Wine, CreateProcess now and then fails with
// ERROR_INTERNAL_ERROR when the new process can't be set up at that moment (seen once in a run of
// the whole suite, right after another host had exited); a second try a moment later starts it.

#include <windows.h>

#include <string>

namespace tw::test {

// CreateProcessW with these arguments, tried up to three times while it fails that way.
inline BOOL start_process(const wchar_t* program, std::wstring& command, BOOL inherit_handles,
                          STARTUPINFOW& startup, PROCESS_INFORMATION& info) {
    for (int attempt = 0;; ++attempt) {
        if (CreateProcessW(program, command.data(), nullptr, nullptr, inherit_handles, 0, nullptr,
                           nullptr, &startup, &info))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 2) return FALSE;
        Sleep(200);
    }
}

}  // namespace tw::test
