#pragma once
// What a terminal makes of bytes drawn on one line, read back through libvterm:
// the yardstick the width measures are held against.
#include <string_view>

namespace vantu::fakes {

// The columns the cursor moves right while a terminal draws `bytes` from the left
// edge of an empty line wide enough for them (UTF-8 on; an invalid sequence is
// drawn as the terminal's replacement mark, one cut off at the end too).
int drawn_columns(std::string_view bytes);

}  // namespace vantu::fakes
