/* TwinloomScreen: the six functions a host program calls. Plain C, undecorated names. */
#ifndef TWINLOOM_SCREEN_H
#define TWINLOOM_SCREEN_H

#ifdef _WIN32
#ifdef TWINLOOM_SCREEN_BUILD
#define TWINLOOM_API __declspec(dllexport)
#else
#define TWINLOOM_API __declspec(dllimport)
#endif
#else
#define TWINLOOM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Clears a close request and the last error; call before TwinloomWindowRun. */
TWINLOOM_API void TwinloomWindowPrepare(void);
/* Runs the settings window on the calling thread until it closes. owner may be null; a non-zero
   autostart starts the screen session once the window is up. 0 after a normal close, 1 after a
   failure (TwinloomWindowError then tells why). */
TWINLOOM_API int TwinloomWindowRun(void* owner, int autostart);
/* The settings window's handle, or 0 before it exists. Any thread. */
TWINLOOM_API void* TwinloomWindowHandle(void);
/* Brings the settings window back to the front. Any thread. */
TWINLOOM_API void TwinloomWindowShow(void);
/* Asks the window to close; TwinloomWindowRun returns after the engine stopped. Any thread. */
TWINLOOM_API void TwinloomWindowClose(void);
/* The failure text after TwinloomWindowRun returned 1 (UTF-8, owned by the library). */
TWINLOOM_API const char* TwinloomWindowError(void);

#ifdef __cplusplus
}
#endif

#endif
