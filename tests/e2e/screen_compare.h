// The road tests' check of a viewer's picture against the X screen. Xlib is
// kept out of this header: its macros must not meet GoogleTest's headers.
#pragma once

#include <string>

struct _XDisplay;

namespace vexal::test {

class Viewer;

// Counts the pixels of the viewer's framebuffer that differ from the top-left
// w x h of the X screen, leaving out the box around the pointer at px,py (the
// engine draws the cursor into its picture); -1 when the screen cannot be
// read. where, when given and pixels differ, gets the rectangle they span.
long differing_pixels(_XDisplay *d, Viewer &v, int w, int h, int px, int py, std::string *where);

} // namespace vexal::test
