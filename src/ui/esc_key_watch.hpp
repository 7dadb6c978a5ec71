#pragma once
// Watching the terminal for the ESC key while something else has the screen
// (a streamed reply): the terminal modes and the bytes that arrive.
#include <functional>

namespace vantu::ui {

// Puts terminal `fd` in non-canonical, no-echo mode (signal keys kept), reads
// what is typed and puts the modes back before returning. True once the user
// pressed ESC (arrow and function keys count; terminal answers that arrive with
// their ESC, a late colour answer for one, do not). False when `keep_watching`
// turns false (asked at least every tenth of a second), when the input ends or
// fails, and at once when `fd` is no terminal, which is then left alone.
bool watch_for_esc(int fd, const std::function<bool()>& keep_watching);

}  // namespace vantu::ui
