/* The reference start-up for `vantu --version`: a static program printing one line. */
#include <stdio.h>

int main(void) {
    puts("hello");
    return 0;
}
