// Replaces the file named by its argument with the six bytes "traced" through
// the durable file write, for the test that watches the system calls.
#include <string_view>

#include "krvl/durable_file.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    return krvl::durable::replace_contents(argv[1], std::as_bytes(std::span(std::string_view("traced")))) ? 0 : 1;
}
