#pragma once
// Whole-line output for the program's standard output. Many threads print
// (the host, the audio worker, the Gfx thread, game threads), and a line is
// usually put together from several pieces; written piece by piece, two
// threads' lines could share one line of the output. This buffer keeps each
// thread's text until its line ends and then writes the whole line with one
// write, so lines of different threads never mix.

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace krvl {

class WholeLineBuffer final : public std::streambuf {
public:
    explicit WholeLineBuffer(std::FILE* out) : out_(out) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int_type overflow(int_type c) override;
    // A flush writes the calling thread's unfinished line as it stands.
    int sync() override;

private:
    std::FILE* out_;
    std::mutex mutex_;
    // Text of an unfinished line, per thread.
    std::map<std::thread::id, std::string> pending_;
};

// Routes `stream` through a whole-line buffer over `out` for the rest of the
// process (the buffer is never destroyed: threads may print until the end).
// The stream no longer flushes after every insertion, which would cut lines.
void use_whole_line_output(std::ostream& stream, std::FILE* out);

} // namespace krvl
