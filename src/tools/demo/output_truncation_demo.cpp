// The output truncation run on its own: a sample of 1000 numbered lines, its
// summary, whether it is cut, and the cut text.
#include <iostream>
#include <string>

#include "tools/output_truncation.hpp"

int main() {
    std::string sample;
    for (int i = 0; i < 1000; ++i) {
        if (i > 0) sample += '\n';
        sample += "Line " + std::to_string(i) + ": Some content here";
    }
    std::cout << "Original: " << vantu::tools::format_large_output_summary(sample) << '\n';
    std::cout << "\nShould truncate: " << (vantu::tools::should_truncate(sample) ? "True" : "False") << '\n';
    std::cout << "\nTruncated output:\n" << '\n';
    std::cout << vantu::tools::truncate_output(sample) << '\n';
    return 0;
}
