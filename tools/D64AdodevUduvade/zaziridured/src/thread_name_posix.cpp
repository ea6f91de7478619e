#include <pthread.h>

#include <string>

#include "zaziridured/ultra.hpp"

namespace zaziridured {

void set_native_thread_name(const std::string& name) {
    // Linux limits thread names to 15 bytes plus the terminator.
    std::string truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
}

} // namespace zaziridured
