#pragma once

// The control bar's pictures, drawn from pixel maps at start-up.

#include "icon_button.hpp"
#include "image_slice.hpp"

// The control bar's buttons, 19 x 19 pixels each.
extern const IconPair backIcon;
extern const IconPair forwardIcon;
extern const IconPair refreshIcon;
extern const IconPair homeIcon;
extern const IconPair goIcon;
extern const IconPair bookmarkOffIcon;
extern const IconPair bookmarkOnIcon;
extern const IconPair bookmarksIcon;
extern const IconPair findIcon;
extern const IconPair clipboardIcon;

// The security icons beside the address, 13 x 13 pixels each.
extern const ImageSlice secureIcon;
extern const ImageSlice warningIcon;
extern const ImageSlice insecureIcon;
