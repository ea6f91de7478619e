#pragma once
// Runs a program of the build with arguments and environment settings,
// capturing its standard output and error in files.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace krvl_e2e {

struct ProcessResult {
    int status = -1;
    std::string out, err;
};

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

} // namespace krvl_e2e
