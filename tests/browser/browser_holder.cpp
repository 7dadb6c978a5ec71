// Starts the private browser, prints its process id and waits to be killed.
#include <unistd.h>
#include <iostream>

#include "browser/browser_manager.hpp"

int main() {
    auto& manager = vantu::browser::get_browser_manager();
    manager.get_page();
    std::cout << *manager.browser_pid() << std::endl;
    for (;;) ::pause();
}
