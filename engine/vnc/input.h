// Keyboard and pointer events from the viewer, injected as local input.
#pragma once

#include <stdint.h>

#include "platform/input.h"
#include "session.h"

// Reader thread: one KeyEvent (keysym as RFB sends it). A dead key's accent
// waits in the session's input state for the next key.
void vnc_input_key(vnc_session *s, int down, uint32_t keysym);
// Reader thread: one PointerEvent at framebuffer position x, y.
void vnc_input_pointer(vnc_session *s, int mask, int x, int y);
// Session thread, at the end of the session after the reader ended: releases
// keys still down and held buttons where the pointer is (unless view-only)
// and frees the session's input state.
void vnc_input_release(vnc_session *s);

// One virtual-key press or release; the number of inputs injected.
unsigned vnc_inject_key(uint16_t vk, int extended, int down);
// The pointer rules for mask at framebuffer x, y of a capture whose origin
// is origin_x, origin_y on the virtual screen; *held is the button mask
// injected last and becomes mask. The number of inputs injected.
unsigned vnc_inject_pointer(int origin_x, int origin_y, int mask, int x, int y, uint8_t *held);

// The virtual key and extended flag of a keysym in the key table; 0 when the
// keysym is not in it.
int vnc_keysym_vk(uint32_t keysym, uint16_t *vk, int *extended);

// Builds the inputs of one pointer event (the first is always the move);
// returns their number (1 to 6). Virtual screen at vx, vy of vw x vh.
int vnc_pointer_inputs(int capture_x, int capture_y, int vx, int vy, int vw, int vh, int mask, int x, int y,
                       uint8_t held, plat_input out[6]);
