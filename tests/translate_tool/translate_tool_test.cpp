// krvl_translate run as a process on a small MIPS program cross-compiled at
// build time, checked against the cross binutils and sha1sum.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

using krvl_test::read_file;
using krvl_test::TempFolder;
using krvl_test::write_file;

struct RunResult {
    int status = -1;
    std::string out, err;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs the command through the shell with stdout and stderr sent to two files in the temporary
// folder, then reads both back. Every call reuses the same two file names, so each call overwrites
// the previous output; the copies in the returned RunResult are what keeps it.
RunResult run_shell(const std::string& command, const TempFolder& dir) {
    const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    const int raw = std::system((command + " >" + quote(out.string()) + " 2>" + quote(err.string())).c_str());
    RunResult r;
    // A normal exit gives its exit code, and a death by signal gives 128 plus the signal number,
    // the shell's own convention. For example, SIGSEGV (11) becomes 139, so a crash can never pass
    // for the tool's 0, 1 or 2.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Every field defaults to a fixture file, so each test changes only the input it is about. Two
// function files are the default, which is what package_files expects.
struct Inputs {
    std::string elf = KRVL_FIXTURE_ELF;
    // When set, translate passes --functions and leaves out --elf, so only one of the two is ever
    // given.
    std::string functions; // a function list instead of the ELF when set
    std::string rom = KRVL_FIXTURE_ROM;
    std::string config = KRVL_FIXTURE_CONFIG;
    int func_files = 2;
    // Appended to the command as it is, so it must begin with a space, as every use here does.
    std::string extra; // further options, already quoted
};

// Builds the full command line from the inputs, with every path quoted, and runs it in the
// folder's shell wrapper.
RunResult translate(const Inputs& in, const fs::path& out_dir, const TempFolder& dir) {
    std::string cmd = quote(KRVL_TRANSLATE);
    if (in.functions.empty()) cmd += " --elf " + quote(in.elf);
    else cmd += " --functions " + quote(in.functions);
    cmd += " --rom " + quote(in.rom) + " --config " + quote(in.config) + " --out " + quote(out_dir.string()) +
           " --func-files " + std::to_string(in.func_files) + in.extra;
    return run_shell(cmd, dir);
}

// Function symbols of the fixture by name, from the cross binutils.
struct NmSymbol {
    uint32_t vram = 0, size = 0;
};
// Uses nm -S, which prints the address, size, type and name of each symbol. Only lines with a size
// and a text-section type (T or t) match, so data symbols and symbols without a size are left out.
// The map is keyed by name, so two names at one address both appear.
std::map<std::string, NmSymbol> fixture_functions(const TempFolder& dir) {
    const RunResult r = run_shell(std::string(KRVL_MIPS_NM) + " -S --defined-only " + quote(KRVL_FIXTURE_ELF), dir);
    std::map<std::string, NmSymbol> out;
    std::istringstream lines(r.out);
    std::string line;
    // An optional ffffffff prefix allows for 64-bit-wide output of sign-extended addresses. For
    // example, "ffffffff80000400 00000010 T boot" gives boot the address 0x80000400 and the size
    // 0x10.
    const std::regex pattern("^(?:ffffffff)?([0-9a-f]{8}) ([0-9a-f]{8}) [Tt] (\\S+)$");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, pattern)) {
            out[m[3]] = {static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)),
                         static_cast<uint32_t>(std::stoul(m[2], nullptr, 16))};
        }
    }
    return out;
}

struct ElfSection {
    uint32_t vram = 0, size = 0;
};
// Searches the wide section listing of readelf for the named PROGBITS section. It takes the
// address column and the size column and skips the file offset between them. When there is no
// match it returns all zeros, which callers check through a vram of 0.
ElfSection elf_section(const std::string& name, const TempFolder& dir) {
    const RunResult r = run_shell(std::string(KRVL_MIPS_READELF) + " -SW " + quote(KRVL_FIXTURE_ELF), dir);
    // The name goes into the pattern unescaped, so the dot in ".text" matches any character. It
    // still finds the section here because the pattern is anchored on "] " before the name and on
    // PROGBITS after it.
    const std::regex pattern("\\] " + name + " +PROGBITS +([0-9a-f]{8}) [0-9a-f]+ ([0-9a-f]+) ");
    std::smatch m;
    if (!std::regex_search(r.out, m, pattern)) return {};
    return {static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), static_cast<uint32_t>(std::stoul(m[2], nullptr, 16))};
}

// Counts the lines that are exactly a generated function header. The multiline flag lets ^ and $
// match at each line, so a header with anything else on its line is not counted.
size_t count_definitions(const std::string& text) {
    const std::regex def("^RECOMP_FUNC void \\w+\\(uint8_t\\* rdram, recomp_context\\* ctx\\) \\{$",
                         std::regex::multiline);
    return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), def), std::sregex_iterator()));
}

// Eight upper-case digits with zero padding, the form used in generated names. For example,
// 0x80000400 gives "80000400", as in func_80000400.
std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}
// No padding, the form the tool writes for offsets and sizes. For example, 0x10 gives "10", as in
// 0x10u.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// The six files of a package made with the default two function files. Tests that compare whole
// packages rely on func_files staying 2.
const std::vector<std::string> package_files = {"funcs.h", "funcs_0.cpp", "funcs_1.cpp",
                                                "lookup.cpp", "sections.cpp", "game_package.cpp"};

} // namespace

// Each function file holds at most 50 definitions, filled in order. Too few files is an error that
// leaves the output unwritten.
TEST(TranslateTool, SplitsFunctionsIntoTheRequestedFiles) {
    TempFolder dir;
    const auto symbols = fixture_functions(dir);
    std::set<uint32_t> addresses;
    // Collecting addresses in a set counts names that share an address only once. The minus two
    // then removes stub_double and osGetCount, which the fixture configuration replaces.
    for (const auto& [name, s] : symbols) addresses.insert(s.vram);
    const size_t translated = addresses.size() - 2; // two stubs are replaced
    ASSERT_GT(translated, 50u);
    ASSERT_LE(translated, 100u);

    struct Case {
        int files;
        int status;
    };
    // With 2 or 4 files the run succeeds. With 1 file it fails with status 1, because the 50 to
    // 100 translated functions checked above cannot fit in a single file of 50.
    for (const Case c : {Case{2, 0}, Case{4, 0}, Case{1, 1}}) {
        SCOPED_TRACE(c.files);
        const fs::path out = dir.path() / ("out" + std::to_string(c.files));
        Inputs in;
        in.func_files = c.files;
        const RunResult r = translate(in, out, dir);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("do not fit in 1 files of at most 50 functions: ask for at least 2 files"),
                      std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out / "funcs_0.cpp"));
            continue;
        }
        size_t total = 0;
        for (int i = 0; i < c.files; i++) {
            const std::string text = read_file(out / ("funcs_" + std::to_string(i) + ".cpp"));
            const size_t n = count_definitions(text);
            // The files fill up 50 at a time. For example, with 70 translated functions and 4
            // files, file 0 expects 50, file 1 expects 20, and files 2 and 3 expect 0. The inner
            // min keeps i*50 from being subtracted past zero, which would otherwise wrap the
            // unsigned value.
            const size_t expected = std::min<size_t>(50, translated - std::min(translated, size_t(i) * 50));
            EXPECT_EQ(n, expected) << "file " << i;
            // A file with no functions still exists, but may contain nothing but comment lines.
            if (expected == 0) {
                std::istringstream lines(text);
                std::string line;
                while (std::getline(lines, line)) EXPECT_EQ(line.rfind("//", 0), 0u) << line;
            }
            total += n;
        }
        EXPECT_EQ(total, translated);
        // No file is written past the number asked for.
        EXPECT_FALSE(fs::exists(out / ("funcs_" + std::to_string(c.files) + ".cpp")));
    }
}

TEST(TranslateTool, ReplacedFunctionsHaveRomSizeZeroAndAreCalledByName) {
    TempFolder dir;
    const auto symbols = fixture_functions(dir);
    const fs::path out = dir.path() / "out";
    ASSERT_EQ(translate({}, out, dir).status, 0);
    const std::string sections = read_file(out / "sections.cpp");
    const uint32_t text_vram = elf_section(".text", dir).vram;
    ASSERT_NE(text_vram, 0u);
    // Each replaced fixture symbol is paired with the host function name the fixture configuration
    // gives it.
    for (const auto& [symbol, c_name] : {std::pair{"stub_double", "tool_test_double"}, {"osGetCount", "osGetCount_recomp"}}) {
        SCOPED_TRACE(symbol);
        const NmSymbol s = symbols.at(symbol);
        // A section-table row is {function, offset from the start of .text, size}. A replaced
        // function keeps its offset, but its size is 0 because no ROM bytes are translated for it.
        EXPECT_NE(sections.find("{" + std::string(c_name) + ", 0x" + hex(s.vram - text_vram) + "u, 0x0u}"),
                  std::string::npos) << sections;
        // The generated func_ name for the replaced address must not appear anywhere in the
        // tables.
        EXPECT_EQ(sections.find("func_" + hex8(s.vram)), std::string::npos);
        std::string all;
        for (const char* f : {"funcs_0.cpp", "funcs_1.cpp"}) all += read_file(out / f);
        // Callers call the host function directly by its own name. The package never defines that
        // function, and never creates a func_ name for its address.
        EXPECT_NE(all.find(std::string(c_name) + "(rdram, ctx);"), std::string::npos);
        EXPECT_EQ(all.find("RECOMP_FUNC void " + std::string(c_name) + "("), std::string::npos);
        EXPECT_EQ(all.find("func_" + hex8(s.vram)), std::string::npos);
    }
    // A translated function keeps its size.
    const NmSymbol sum = symbols.at("sum_to");
    // For comparison, a translated function's row carries its func_ name and its full size from
    // nm.
    EXPECT_NE(sections.find("{func_" + hex8(sum.vram) + ", 0x" + hex(sum.vram - text_vram) + "u, 0x" + hex(sum.size) + "u}"),
              std::string::npos);
}

TEST(TranslateTool, EntrySectionComesFirst) {
    TempFolder dir;
    const auto symbols = fixture_functions(dir);
    const fs::path out = dir.path() / "out";
    ASSERT_EQ(translate({}, out, dir).status, 0);
    const std::string sections = read_file(out / "sections.cpp");
    const ElfSection boot = elf_section(".bootcode", dir);
    const ElfSection text = elf_section(".text", dir);
    ASSERT_EQ(boot.vram, symbols.at("boot").vram);
    // .bootcode lies above .text, so a table sorted by address would put .text first. Only a tool
    // that puts the entry's section first passes this test.
    ASSERT_GT(boot.vram, text.vram); // the entry's section is not the lowest one

    // The first three lines from the table onward are its header and its first two rows.
    const size_t table = sections.find("SectionTableEntry section_table[] = {\n");
    ASSERT_NE(table, std::string::npos);
    std::istringstream rows(sections.substr(table));
    std::string header, first, second;
    std::getline(rows, header);
    std::getline(rows, first);
    // The expected .bootcode row takes its ROM offset from its distance to .text, because .text is
    // loaded from ROM 0x1000. For example, .text at 0x80000400 and .bootcode at 0x80008000 would
    // give 0x1000 + 0x7C00 = 0x8C00.
    std::getline(rows, second);
    // ROM offsets from the load addresses: .text is loaded at ROM 0x1000.
    EXPECT_EQ(first, "    {0x" + hex(0x1000 + boot.vram - text.vram) + "u, 0x" + hex8(boot.vram) + "u, 0x" +
                         hex(boot.size) + "u, section_0_funcs, 1, nullptr, 0, 0}, // .bootcode");
    // Only the start of the .text row is checked; the rest of the row depends on how many
    // functions it holds.
    EXPECT_EQ(second.rfind("    {0x1000u, 0x" + hex8(text.vram) + "u, 0x" + hex(text.size) + "u, section_1_funcs, ", 0), 0u)
        << second;
    // The entry section holds exactly one function: the entry point, at offset 0, with boot's
    // size.
    EXPECT_NE(sections.find("static FuncEntry section_0_funcs[] = {\n    {recomp_entrypoint, 0x0u, 0x" +
                            hex(symbols.at("boot").size) + "u},\n};"),
              std::string::npos);
    // The package names recomp_entrypoint as its entry.
    EXPECT_NE(read_file(out / "game_package.cpp").find("        recomp_entrypoint,\n"), std::string::npos);
}

TEST(TranslateTool, RomDigestMatchesSha1sumInEveryByteOrder) {
    TempFolder dir;
    const RunResult sum = run_shell("sha1sum " + quote(KRVL_FIXTURE_ROM), dir);
    ASSERT_EQ(sum.status, 0);
    // sha1sum prints the digest as 40 lower-case hex digits; they are upper-cased to match the
    // form the tool writes.
    std::string expected = sum.out.substr(0, 40);
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string z64 = read_file(KRVL_FIXTURE_ROM);
    std::string v64 = z64, n64 = z64;
    // Builds two other byte orders of the same image. v64 swaps the bytes inside each 16-bit half,
    // and n64 reverses each 32-bit word: bytes A B C D become B A D C in v64 and D C B A in n64.
    for (size_t i = 0; i < z64.size(); i += 4) {
        std::swap(v64[i], v64[i + 1]);
        std::swap(v64[i + 2], v64[i + 3]);
        std::swap(n64[i], n64[i + 3]);
        std::swap(n64[i + 1], n64[i + 2]);
    }
    std::string reference;
    // All three orders must give the digest of the z64 file, and byte-identical packages, so the
    // tool must bring every image to one order before hashing and reading code.
    for (const auto& [name, bytes] : {std::pair{"rom.z64", z64}, {"rom.v64", v64}, {"rom.n64", n64}}) {
        SCOPED_TRACE(name);
        write_file(dir.path() / name, bytes);
        Inputs in;
        in.rom = (dir.path() / name).string();
        const fs::path out = dir.path() / (std::string("out_") + name);
        ASSERT_EQ(translate(in, out, dir).status, 0);
        const std::string package = read_file(out / "game_package.cpp");
        EXPECT_NE(package.find("rom_sha1[] = \"" + expected + "\";"), std::string::npos) << package;
        // The first ROM's package becomes the reference that the other two are compared against.
        if (reference.empty()) reference = package;
        EXPECT_EQ(package, reference);
    }
}

TEST(TranslateTool, RewritesOnlyChangedFiles) {
    TempFolder dir;
    const fs::path out = dir.path() / "out";
    RunResult r = translate({}, out, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // On a first run into an empty folder, all six files are written.
    EXPECT_NE(r.out.find("6 of 6 files updated"), std::string::npos) << r.out;

    // Setting every file's time two hours back makes any rewrite visible, because writing a file,
    // even with the same content, sets a new time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const std::string& f : package_files) fs::last_write_time(out / f, old_time);
    r = translate({}, out, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Run again with the same inputs: nothing is written and every time stays as set.
    EXPECT_NE(r.out.find("0 of 6 files updated"), std::string::npos) << r.out;
    for (const std::string& f : package_files) EXPECT_EQ(fs::last_write_time(out / f), old_time) << f;

    // osGetCount no longer replaced: it is translated, which changes the
    // declarations, the function files, the lookup and the tables.
    write_file(dir.path() / "config.json", R"({"entry": "boot", "replace": {"stub_double": "tool_test_double"}})");
    // This configuration drops osGetCount from the replacements.
    Inputs in;
    in.config = (dir.path() / "config.json").string();
    r = translate(in, out, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // game_package.cpp is left untouched while sections.cpp is rewritten, so the tool compares
    // each file's new content before writing it.
    EXPECT_EQ(fs::last_write_time(out / "game_package.cpp"), old_time);
    EXPECT_NE(fs::last_write_time(out / "sections.cpp"), old_time);
    EXPECT_EQ(read_file(out / "sections.cpp").find("osGetCount_recomp"), std::string::npos);
    // No file ending in .tmp may be left in the output folder after a run.
    for (const auto& entry : fs::directory_iterator(out)) EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST(TranslateTool, FunctionListGivesTheSamePackageAsTheElf) {
    TempFolder dir;
    const auto symbols = fixture_functions(dir);
    const ElfSection text = elf_section(".text", dir), boot = elf_section(".bootcode", dir);
    // The list mixes plain decimal numbers with "0x" strings to exercise both forms. The .bootcode
    // ROM offset is computed as in EntrySectionComesFirst.
    std::string list = "{\"sections\": [";
    list += "{\"name\": \".text\", \"rom\": 4096, \"vram\": \"0x" + hex8(text.vram) + "\", \"size\": " +
            std::to_string(text.size) + "},";
    list += "{\"name\": \".bootcode\", \"rom\": \"0x" + hex(0x1000 + boot.vram - text.vram) + "\", \"vram\": \"0x" +
            hex8(boot.vram) + "\", \"size\": \"0x" + hex(boot.size) + "\"}], \"functions\": [";
    bool first = true;
    // The map is ordered by name, so the list gives the functions in name order rather than
    // address order.
    for (const auto& [name, s] : symbols) {
        list += std::string(first ? "" : ",") + "{\"name\": \"" + name + "\", \"vram\": \"0x" + hex8(s.vram) +
                "\", \"size\": " + std::to_string(s.size) + "}";
        first = false;
    }
    list += "]}";
    write_file(dir.path() / "functions.json", list);

    ASSERT_EQ(translate({}, dir.path() / "from_elf", dir).status, 0);
    Inputs in;
    in.functions = (dir.path() / "functions.json").string();
    const RunResult r = translate(in, dir.path() / "from_list", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // All six files must be byte-identical to those made from the ELF file.
    for (const std::string& f : package_files) {
        EXPECT_EQ(read_file(dir.path() / "from_list" / f), read_file(dir.path() / "from_elf" / f)) << f;
    }
}

TEST(TranslateTool, BadInputGetsAClearError) {
    TempFolder dir;
    const auto symbols = fixture_functions(dir);
    const std::string elf = read_file(KRVL_FIXTURE_ELF);
    const std::string rom = read_file(KRVL_FIXTURE_ROM);
    const NmSymbol sum = symbols.at("sum_to");
    std::string changed_rom = rom;
    // Flips one bit in the second byte of sum_to as it sits in the ROM. The ROM offset comes from
    // .text being loaded at 0x80000400 from ROM 0x1000. For example, sum_to at 0x80000480 would
    // flip ROM byte 0x1081.
    changed_rom[0x1000 + (sum.vram - 0x80000400u) + 1] ^= 0x40;
    std::string zero_head = rom;
    // Changing only the first byte is enough for the image to match no known byte order.
    zero_head[0] = 0;
    // boot covers 0x80000400 to 0x8000040F, and other starts at 0x80000408, inside it.
    const std::string overlap_list =
        R"({"sections": [{"name": "code", "rom": 4096, "vram": "0x80000400", "size": 256}],
            "functions": [{"name": "boot", "vram": "0x80000400", "size": 16},
                          {"name": "other", "vram": "0x80000408", "size": 16}]})";
    // The section ends at 0x80000400 + 256 = 0x80000500, but far runs from 0x800004F8 to
    // 0x80000507, past that end.
    const std::string outside_list =
        R"({"sections": [{"name": "code", "rom": 4096, "vram": "0x80000400", "size": 256}],
            "functions": [{"name": "boot", "vram": "0x80000400", "size": 16},
                          {"name": "far", "vram": "0x800004F8", "size": 16}]})";

    struct Case {
        const char* name;
        const char* file;     // which input the bytes replace
        std::string bytes;
        const char* message;
    };
    // In the "another byte order" case, byte 5 of an ELF header is its data encoding, and the
    // value 1 marks it little-endian.
    const std::vector<Case> cases = {
        {"random bytes as ELF", "elf", std::string(300, '\x5A'), "not an ELF file"},
        {"truncated ELF", "elf", elf.substr(0, 120), "no valid section header table"},
        {"ELF of another byte order", "elf", [&] { std::string e = elf; e[5] = 1; return e; }(),
         "not a 32-bit big-endian ELF file"},
        {"config is not JSON", "config", "{\"entry\": ", "the configuration is not valid JSON"},
        {"config without entry", "config", "{\"replace\": {}}", "needs the entry function's symbol"},
        {"unknown config key", "config", R"({"entry": "boot", "replaces": {}})", "unknown key 'replaces'"},
        {"unknown entry symbol", "config", R"({"entry": "nope"})", "the entry symbol 'nope' names no function"},
        {"unknown replaced symbol", "config", R"({"entry": "boot", "replace": {"ghost": "ghost_recomp"}})",
         "the replaced symbol 'ghost' names no function"},
        {"replacement not a C name", "config", R"({"entry": "boot", "replace": {"stub_double": "1 x"}})",
         "is not a C function name: '1 x'"},
        {"entry replaced", "config", R"({"entry": "boot", "replace": {"boot": "boot_recomp"}})",
         "the entry function 'boot' cannot be replaced"},
        {"overlapping functions", "functions", overlap_list,
         "functions 'boot' (0x80000400, 0x10 bytes) and 'other' (0x80000408, 0x10 bytes) overlap"},
        {"function outside sections", "functions", outside_list, "'far' (0x800004F8, 0x10 bytes) lies outside"},
        {"ROM of another program", "rom", changed_rom, "do not belong together"},
        {"ROM in no known order", "rom", zero_head, "no known byte order"},
        {"ROM too small", "rom", rom.substr(0, 64), "too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        const fs::path file = dir.path() / (std::string(c.file) + ".input");
        write_file(file, c.bytes);
        if (std::string(c.file) == "elf") in.elf = file.string();
        if (std::string(c.file) == "functions") in.functions = file.string();
        if (std::string(c.file) == "config") in.config = file.string();
        if (std::string(c.file) == "rom") in.rom = file.string();
        const fs::path out = dir.path() / "out";
        const RunResult r = translate(in, out, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("krvl_translate: error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }

    // Paths that name no file, or a folder.
    for (const fs::path& path : {dir.path() / "no_such.z64", dir.path()}) {
        // A missing file and a folder give the same exact one-line message and status 1, for each
        // of the three input options.
        for (const char* which : {"elf", "rom", "config"}) {
            SCOPED_TRACE(path.string() + " as " + which);
            Inputs in;
            if (std::string(which) == "elf") in.elf = path.string();
            if (std::string(which) == "rom") in.rom = path.string();
            if (std::string(which) == "config") in.config = path.string();
            const RunResult r = translate(in, dir.path() / "out", dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "krvl_translate: error: cannot read " + path.string() + "\n");
        }
    }
}

// Two functions that cannot be translated (an invalid instruction each):
// both are named in the error, and nothing is written.
TEST(TranslateTool, NamesEveryFunctionThatFails) {
    TempFolder dir;
    // An 8 KiB image of zeros; the code goes at ROM 0x1000, which the list maps to 0x80000400.
    std::string rom(0x2000, '\0');
    // Writes a word in big-endian order at the given byte offset.
    auto put = [&](size_t at, uint32_t word) {
        for (int b = 0; b < 4; b++) rom[at + b] = static_cast<char>(word >> (24 - 8 * b));
    };
    // The same first four bytes as empty.z64 below, so that the image's byte order is recognised.
    put(0, 0x80371240u);
    const uint32_t jr_ra = 0x03E00008u, invalid = 0x4C000000u;
    // The functions are laid out by word: good is words 0 and 1 (0x80000400), bad_a is words 2 to
    // 4 (0x80000408, starting with invalid), also_good is words 5 and 6 (0x80000414), and bad_b is
    // words 7 to 9 (0x8000041C). The sizes in the list match this.
    const std::vector<uint32_t> code = {jr_ra, 0, invalid, jr_ra, 0, jr_ra, 0, invalid, jr_ra, 0};
    for (size_t i = 0; i < code.size(); i++) put(0x1000 + 4 * i, code[i]);
    write_file(dir.path() / "rom.z64", rom);
    write_file(dir.path() / "functions.json",
                R"({"sections": [{"name": ".text", "rom": "0x1000", "vram": "0x80000400", "size": "0x40"}],
                    "functions": [{"name": "good", "vram": "0x80000400", "size": 8},
                                  {"name": "bad_a", "vram": "0x80000408", "size": 12},
                                  {"name": "also_good", "vram": "0x80000414", "size": 8},
                                  {"name": "bad_b", "vram": "0x8000041C", "size": 12}]})");
    write_file(dir.path() / "config.json", R"({"entry": "good"})");
    Inputs in;
    in.functions = (dir.path() / "functions.json").string();
    in.rom = (dir.path() / "rom.z64").string();
    in.config = (dir.path() / "config.json").string();
    // Four functions fit in one file, so a single file gives no split error.
    in.func_files = 1;
    const fs::path out = dir.path() / "out";
    const RunResult r = translate(in, out, dir);
    EXPECT_EQ(r.status, 1);
    // Both failures are listed, so translation goes on past the first bad function; the two good
    // functions between and around them are not named.
    EXPECT_NE(r.err.find("krvl_translate: error: 2 functions could not be translated (the reasons are printed "
                         "above):\n  'bad_a' (0x80000408)\n  'bad_b' (0x8000041C)\n"),
              std::string::npos)
        << r.err;
    // Each function's own reason is printed before the summary.
    EXPECT_NE(r.err.find("Unhandled instruction"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST(TranslateTool, HelpDescribesEveryOptionAndInput) {
    TempFolder dir;
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const RunResult r = run_shell(quote(KRVL_TRANSLATE) + " " + flag, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* part : {"--elf <program.elf>", "--functions <list.json>", "--rom <image>", "--config",
                                 "--out <folder>", "--func-files <K>", "--section-rom <section>=<offset>", "--help",
                                 "{\"sections\": [{\"name\": \".text\", \"rom\": \"0x1000\"", "\"functions\": [{",
                                 "{\"entry\": \"<symbol>\", \"replace\": {", "funcs.h", "funcs_0.cpp", "lookup.cpp",
                                 "sections.cpp", "game_package.cpp", "Exit status"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        }
    }
    // Options after --help are not read; a value-less option is still an error.
    EXPECT_EQ(run_shell(quote(KRVL_TRANSLATE) + " --help --bogus", dir).status, 0);
    // An option without its value gives status 2, the exit code for command-line misuse, apart
    // from the 1 for bad input.
    EXPECT_EQ(run_shell(quote(KRVL_TRANSLATE) + " --out", dir).status, 2);
}

// An ELF file from a plain link (load address = address) carries no ROM
// offsets: they come from --section-rom or from the ROM image itself.
TEST(TranslateTool, ElfWithoutRomAddresses) {
    TempFolder dir;
    const ElfSection text = elf_section(".text", dir), boot = elf_section(".bootcode", dir);
    ASSERT_NE(text.vram, 0u);
    // This package, made from the ELF file that has load addresses, is the reference for the
    // plain-link results.
    ASSERT_EQ(translate({}, dir.path() / "reference", dir).status, 0);
    const std::string rom = read_file(KRVL_FIXTURE_ROM);
    const std::string boot_rom = "0x" + hex(0x1000 + boot.vram - text.vram);

    // Copies the 64 KiB resident image to ROM 0x80000, so the bytes of .text are found at two
    // word-aligned offsets.
    std::string twice = rom; // the loaded image once more, word-aligned
    const size_t copy_at = 0x80000, image_size = 0x10000;
    twice.replace(copy_at, image_size, rom.substr(0x1000, image_size));
    // This is where .bootcode lies in the copy, computed the same way as boot_rom but from
    // 0x80000.
    const std::string copied_boot_rom = "0x" + hex(copy_at + boot.vram - text.vram);
    write_file(dir.path() / "twice.z64", twice);
    // Only the recognised first word is set, so the code bytes are nowhere in this image.
    std::string empty_rom(0x2000, '\0');
    empty_rom.replace(0, 4, "\x80\x37\x12\x40");
    write_file(dir.path() / "empty.z64", empty_rom);

    // The common start of both the not-found and the found-twice messages; each case appends its
    // own ending.
    const std::string no_address = "krvl_translate: error: " + std::string(KRVL_FIXTURE_PLAIN_ELF) +
                                   ": code section '.text' (0x" + hex8(text.vram) + ", 0x" + hex(text.size) +
                                   " bytes) has no ROM address in the ELF file (it is loaded at its own address, as "
                                   "a plain link does) and its bytes ";
    struct Case {
        const char* name;
        std::string rom;
        std::string extra;
        int status;
        std::string message; // start of stderr; "" for success
    };
    const std::vector<Case> cases = {
        {"found in the ROM image", KRVL_FIXTURE_ROM, "", 0, ""},
        {"given", KRVL_FIXTURE_ROM, " --section-rom .text=4096 --section-rom .bootcode=" + boot_rom, 0, ""},
        {"given for one, found for the other", KRVL_FIXTURE_ROM, " --section-rom .bootcode=" + boot_rom, 0, ""},
        {"not in the ROM image", (dir.path() / "empty.z64").string(), "", 1,
         no_address + "are not in the ROM image: give its ROM offset with --section-rom .text=<offset>\n"},
        {"twice in the ROM image", (dir.path() / "twice.z64").string(), "", 1,
         no_address + "are in the ROM image more than once (at 0x1000 and 0x80000): give its ROM offset with "
                      "--section-rom .text=<offset>\n"},
        {"twice, but given", (dir.path() / "twice.z64").string(),
         " --section-rom .text=0x80000 --section-rom .bootcode=" + copied_boot_rom, 0, ""},
        {"given wrong", KRVL_FIXTURE_ROM, " --section-rom .text=0x1004", 1,
         "krvl_translate: error: the ROM image does not hold the code of"},
        {"unknown section", KRVL_FIXTURE_ROM, " --section-rom .nope=0x10", 1,
         "krvl_translate: error: " + std::string(KRVL_FIXTURE_PLAIN_ELF) +
             ": --section-rom names '.nope', which is no code section of the ELF file\n"},
        {"no offset", KRVL_FIXTURE_ROM, " --section-rom .text", 2,
         "krvl_translate: error: --section-rom expects <section>=<offset>, not '.text'\n"},
        {"offset past 32 bits", KRVL_FIXTURE_ROM, " --section-rom .text=0x100000000", 2,
         "krvl_translate: error: --section-rom expects"},
        {"negative offset", KRVL_FIXTURE_ROM, " --section-rom .text=-4", 2,
         "krvl_translate: error: --section-rom expects"},
    };
    // Every case uses the ELF file without ROM addresses; only the ROM image and the extra options
    // change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.elf = KRVL_FIXTURE_PLAIN_ELF;
        in.rom = c.rom;
        in.extra = c.extra;
        const fs::path out = dir.path() / (std::string("out_") + c.name);
        const RunResult r = translate(in, out, dir);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            // The expected message must be the start of stderr, and a failed run must leave no
            // output folder.
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        // The same package as from the ELF file with load addresses; from
        // the other ROM image the same code, at the other offset.
        if (c.rom == KRVL_FIXTURE_ROM) {
            // With the fixture ROM, every way of finding the offsets must give exactly the
            // reference package.
            for (const std::string& f : package_files) {
                EXPECT_EQ(read_file(out / f), read_file(dir.path() / "reference" / f)) << f;
            }
        } else {
            // From the doubled image, the translated code is the same, but the table gives .text
            // the copy's offset.
            EXPECT_EQ(read_file(out / "funcs_0.cpp"), read_file(dir.path() / "reference" / "funcs_0.cpp"));
            EXPECT_NE(read_file(out / "sections.cpp").find("{0x80000u, 0x" + hex8(text.vram) + "u, "),
                      std::string::npos);
        }
    }
    // A function list gives each section's ROM offset itself.
    Inputs in;
    // none.json does not exist, yet status 2 is expected rather than the 1 for an unreadable file.
    // This shows that --section-rom together with --functions is rejected before any input is
    // read.
    in.functions = (dir.path() / "none.json").string();
    in.extra = " --section-rom .text=0x1000";
    EXPECT_EQ(translate(in, dir.path() / "out_list", dir).status, 2);
}
