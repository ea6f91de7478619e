// Reads a WAV file with an independent reader (Python's wave module) where
// one is available (natively); elsewhere the check is skipped.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_bytes.hpp"

namespace host_io_test {

using krvl_test::read_bytes;

inline bool wav_oracle_available() {
#ifdef KRVL_WAV_ORACLE
    return true;
#else
    return false;
#endif
}

// For each file, "channels width rate frames bytes" as Python's wave module
// reads it, or "error" when it cannot. One process reads all of them.
inline std::vector<std::string> wav_oracle(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> lines;
#ifdef KRVL_WAV_ORACLE
    std::string command = std::string(KRVL_WAV_ORACLE) +
                          " -c \"import sys, wave\n"
                          "for name in sys.argv[1:]:\n"
                          "    try:\n"
                          "        w = wave.open(name, 'rb')\n"
                          "        print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                          "len(w.readframes(w.getnframes())))\n"
                          "    except Exception:\n"
                          "        print('error')\n\"";
    for (const auto& file : files) command += " '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::vector<std::string>(files.size(), "error");
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
#else
    lines.assign(files.size(), "skipped");
#endif
    return lines;
}

inline std::string wav_oracle(const std::filesystem::path& file) { return wav_oracle(std::vector{file}).at(0); }

// The expected oracle answer for a 16-bit stereo file.
inline std::string wav_expect(unsigned rate, std::size_t frames) {
    return "2 2 " + std::to_string(rate) + " " + std::to_string(frames) + " " + std::to_string(frames * 4);
}

} // namespace host_io_test
