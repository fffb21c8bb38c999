#pragma once
// How the driver doubles export their entry points.

#define EXPORT extern "C" __declspec(dllexport)

// An entry point the program resolves but the double can't do: it answers "not supported" (801,
// in CUDA's and the video decoder's numbering).
#define UNSUPPORTED(name) \
    EXPORT int name() {   \
        return 801;       \
    }
