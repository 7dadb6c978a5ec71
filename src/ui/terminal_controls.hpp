#pragma once
// Terminal controls vantu writes besides its colours (and the cursor visibility
// and erase-down sequences of terminal.hpp): the live regions' line erasing and
// the input field's bracketed paste.
#include <string_view>

namespace vantu::ui {

inline constexpr std::string_view kEraseLine = "\x1b[2K";
inline constexpr std::string_view kEraseToLineEnd = "\x1b[K";
inline constexpr std::string_view kPasteModeOn = "\x1b[?2004h";
inline constexpr std::string_view kPasteModeOff = "\x1b[?2004l";
// The final bytes of the cursor movements vantu writes ("ESC [ count A"): up,
// down, right, to the start of the line above.
inline constexpr std::string_view kCursorMoves = "ABCF";

}  // namespace vantu::ui
