#include "fakes/drawn_columns.hpp"

#include <vterm.h>

#include <string>

namespace vantu::fakes {

int drawn_columns(std::string_view text) {
    // A full stop after the text draws a sequence the text leaves unfinished,
    // which the terminal would otherwise keep waiting for more bytes.
    const std::string bytes = std::string(text) + ".";
    // Room for every byte drawn in its widest form, so nothing wraps.
    const int columns = static_cast<int>(bytes.size()) * 3 + 8;
    VTerm* vt = vterm_new(1, columns);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen);
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    vterm_free(vt);
    return cursor.col - 1;
}

}  // namespace vantu::fakes
