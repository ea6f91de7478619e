// Whole-line output: each thread's text is held until its line ends.
#include "host/line_output.hpp"

namespace krvl {

std::streamsize WholeLineBuffer::xsputn(const char* text, std::streamsize count) {
    if (count <= 0) return 0;
    std::lock_guard lock{mutex_};
    std::string& line = pending_[std::this_thread::get_id()];
    line.append(text, static_cast<std::size_t>(count));
    const std::size_t last_end = line.rfind('\n');
    if (last_end != std::string::npos) {
        // Every finished line in one write; the rest waits for its end.
        std::fwrite(line.data(), 1, last_end + 1, out_);
        std::fflush(out_);
        line.erase(0, last_end + 1);
    }
    if (line.empty()) pending_.erase(std::this_thread::get_id());
    return count;
}

WholeLineBuffer::int_type WholeLineBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

int WholeLineBuffer::sync() {
    std::lock_guard lock{mutex_};
    const auto found = pending_.find(std::this_thread::get_id());
    if (found != pending_.end()) {
        std::fwrite(found->second.data(), 1, found->second.size(), out_);
        pending_.erase(found);
    }
    return std::fflush(out_) == 0 ? 0 : -1;
}

void use_whole_line_output(std::ostream& stream, std::FILE* out) {
    // A second call (a second run in one process) keeps the buffer in place.
    if (dynamic_cast<WholeLineBuffer*>(stream.rdbuf()) != nullptr) return;
    stream.flush();
    stream.unsetf(std::ios::unitbuf);
    stream.rdbuf(new WholeLineBuffer(out));
}

} // namespace krvl
