#pragma once
// Test-only hooks into the overlay's Windows back ends, so that the Direct3D paths and the keying
// shader are exercised even where they would not be chosen.

#include "common/image.h"
#include "overlay/overlay.h"

namespace tw {

// Lets create() try the Direct3D back ends under Wine, which otherwise goes straight to GDI.
void overlay_ignore_wine(bool ignore);
// True when the process runs under Wine.
bool running_under_wine();
// Reports a device loss with this reason, as a draw that found the device gone does.
void overlay_note_device_lost(Overlay& overlay, long code);
// Makes every start of Direct3D fail with `why` (a string that outlives its use), as a graphics
// device that is gone would; null lets Direct3D start again.
void overlay_fail_direct3d(const char* why);
// The overlay's last draw rendered by the keying shader into an offscreen texture of the screen
// size and read back (premultiplied BGRA); an empty image when Direct3D is not drawing.
Image overlay_render_offscreen(Overlay& overlay);

}  // namespace tw
