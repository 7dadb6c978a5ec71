#pragma once
// Descriptors 0, 1 and 2 in place before the program opens anything: a launcher
// may start us with some of them closed, and the next file or pipe opened would
// then take their numbers (the program would read its own pipe as the user's
// input, or print into a file it has open).

namespace vantu::common {

// Opens /dev/null on each of the three standard descriptors that is closed, so a
// closed input reads as the end of input and closed output is discarded. Called
// first thing in main, while the program is still one thread.
void open_closed_standard_streams();

}  // namespace vantu::common
