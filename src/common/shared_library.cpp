/*
 * Opens the first library of a list that loads and looks symbols up in it, keeping one message for
 * the first failure.
 */
#include "common/shared_library.hpp"

#include <dlfcn.h>

namespace vantu::common {

SharedLibrary::SharedLibrary(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // RTLD_NOW resolves the library's undefined symbols here, so one that lacks any fails now
        // and the next name is tried.
        handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            name_ = name;
            return;
        }
        if (error_.empty()) {
            const char* reason = ::dlerror();
            error_ = std::string("cannot load ") + name + ": " + (reason ? reason : "unknown error");
        }
    }
}

void* SharedLibrary::lookup(const char* name) {
    if (!handle_) return nullptr;
    void* symbol = ::dlsym(handle_, name);
    if (!symbol && error_.empty()) error_ = name_ + " lacks " + name;
    return symbol;
}

}  // namespace vantu::common
