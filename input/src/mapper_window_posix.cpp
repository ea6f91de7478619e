// Linux has no controls-mapper window: F7 says where the bindings are kept.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/service_state.hpp"

#include <iostream>

namespace krvl::controls {

void show_mapper(WindowHandle) {
    std::cout << "[Controls] No controls mapper window in this build; the bindings are in "
              << state::config_path().string() << std::endl;
}

void close_mapper() {}

} // namespace krvl::controls
