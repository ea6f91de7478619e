// Whole-line output: lines printed by several threads at once, each put
// together from several pieces, reach an unbuffered file one whole line at a
// time, as the program's standard output does.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/line_output.hpp"

namespace {

// An unbuffered temporary file, like the program's standard output.
struct UnbufferedFile {
    std::FILE* file = std::tmpfile();
    UnbufferedFile() {
        if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    }
    ~UnbufferedFile() {
        if (file != nullptr) std::fclose(file);
    }
    std::string text() const {
        std::rewind(file);
        std::string all;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) all.append(chunk, n);
        return all;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives back the buffer a test installed when the test ends (the program's
// own stays installed for the life of the process).
struct InstalledLineBuffer {
    std::ostream& stream;
    ~InstalledLineBuffer() { delete stream.rdbuf(nullptr); }
};

} // namespace

TEST(WholeLineOutput, LinesOfConcurrentThreadsNeverShareALine) {
    UnbufferedFile out;
    ASSERT_NE(out.file, nullptr);
    // Set up as the program sets up its standard output, which flushed after
    // every insertion before: a flush between pieces would cut the line.
    std::ostringstream unused;
    std::ostream stream(unused.rdbuf());
    stream << std::unitbuf;
    krvl::use_whole_line_output(stream, out.file);
    InstalledLineBuffer installed{stream};

    constexpr int thread_count = 4, lines_each = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; t++) {
        threads.emplace_back([&stream, t] {
            for (int i = 0; i < lines_each; i++) {
                // Several insertions a line, and now and then two lines in
                // one piece or a line ended by std::endl.
                stream << "[Thread " << t << "] line " << i << " of " << lines_each;
                if (i % 50 == 0) {
                    stream << std::endl;
                } else if (i % 7 == 0 && i + 1 < lines_each) {
                    i++;
                    stream << "\n[Thread " + std::to_string(t) + "] line " + std::to_string(i) + " of " +
                                  std::to_string(lines_each) + "\n";
                } else {
                    stream << '\n';
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Every line is one whole line of one thread, and each thread's lines
    // come in its own order.
    std::vector<int> next(thread_count, 0);
    const std::vector<std::string> lines = lines_of(out.text());
    ASSERT_EQ(lines.size(), std::size_t(thread_count * lines_each));
    for (const std::string& line : lines) {
        int t = -1, i = -1, of = -1;
        char rest = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[Thread %d] line %d of %d%c", &t, &i, &of, &rest), 3) << line;
        ASSERT_TRUE(t >= 0 && t < thread_count) << line;
        EXPECT_EQ(of, lines_each) << line;
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
    }
}

TEST(WholeLineOutput, AnUnfinishedLineWaitsForItsEndOrAFlush) {
    UnbufferedFile out;
    ASSERT_NE(out.file, nullptr);
    krvl::WholeLineBuffer buffer(out.file);
    std::ostream stream(&buffer);

    stream << "[Host] Waiting";
    EXPECT_EQ(out.text(), "");
    stream << " 100 ms\n[Next] part";
    EXPECT_EQ(out.text(), "[Host] Waiting 100 ms\n");
    stream << std::flush; // asked for: the unfinished line goes out as it stands
    EXPECT_EQ(out.text(), "[Host] Waiting 100 ms\n[Next] part");
    stream << " two\n";
    EXPECT_EQ(out.text(), "[Host] Waiting 100 ms\n[Next] part two\n");
}

TEST(WholeLineOutput, UsingItTwiceKeepsOneBuffer) {
    UnbufferedFile out;
    ASSERT_NE(out.file, nullptr);
    std::ostringstream before;
    std::ostream stream(before.rdbuf());
    stream << std::unitbuf;
    krvl::use_whole_line_output(stream, out.file);
    InstalledLineBuffer installed{stream};
    std::streambuf* first = stream.rdbuf();
    EXPECT_FALSE(stream.flags() & std::ios::unitbuf);
    stream << "[Host] half";
    krvl::use_whole_line_output(stream, out.file);
    EXPECT_EQ(stream.rdbuf(), first);
    stream << " and half\n";
    EXPECT_EQ(out.text(), "[Host] half and half\n");
}
