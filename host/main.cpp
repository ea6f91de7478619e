// The program entry: everything happens in krvl::run_host.

#include "host/game_package.hpp"
#include "host/startup.hpp"

int main() { return krvl::run_host(krvl::game_package()); }
