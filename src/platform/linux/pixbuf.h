// Pictures handed to GTK.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "imaging/image.h"

namespace quorvanta::platform::linux_x11 {

// A new pixbuf (the caller's reference) holding a copy of the picture.
GdkPixbuf* PixbufOf(const imaging::RGBAImage& image);

}  // namespace quorvanta::platform::linux_x11
