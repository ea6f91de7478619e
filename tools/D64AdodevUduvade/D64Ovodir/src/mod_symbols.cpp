/*
 * Reads and writes a mod's version 1 binary symbol data. The layout is a magic and a version, ten
 * little-endian 32-bit counts ending in the string data size, the string data, then each section
 * with its function and relocation records, and then dependencies, imports, dependency events,
 * replacements, exports, callbacks, provided events and hooks, in that order. parse_mod_symbols
 * checks the magic and version and has ParserV1 walk the blocks through a bounds-checked Reader
 * into a fresh Context. Only then does it copy each function's code words out of the separate code
 * image, using extents gathered during the walk. Any failure leaves the Context empty and returns
 * an error code; symbols_to_bin_v1 writes a Context back out in the same block order.
 */
#include "D64Ovodir/mod_symbols.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace D64Ovodir {

namespace {

// Eight-byte signature that must open the data; compared byte for byte, with no terminator.
constexpr char magic[8] = {'N', '6', '4', 'R', 'S', 'Y', 'M', 'S'};
constexpr uint32_t current_version = 1;
// The file header is the 8-byte magic plus a 32-bit version (12 bytes); the v1 header is ten
// 32-bit fields (40 bytes). Each record size below is its number of 32-bit fields times 4.
constexpr size_t file_header_size = 12;
constexpr size_t v1_header_size = 40;
constexpr size_t section_header_size = 28;
constexpr size_t func_record_size = 8;
constexpr size_t reloc_record_size = 16;
constexpr size_t dependency_record_size = 12;
constexpr size_t import_record_size = 12;
constexpr size_t dependency_event_record_size = 12;
constexpr size_t replacement_record_size = 16;
constexpr size_t export_record_size = 12;
constexpr size_t callback_record_size = 8;
constexpr size_t event_record_size = 8;
constexpr size_t hook_record_size = 16;

// Sentinels stored in a relocation record's target vrom field. Both sentinels also have
// target_local_flag set, so they must be tested before the flag is.
constexpr uint32_t target_import = 0xFFFFFFFE;
constexpr uint32_t target_event = 0xFFFFFFFD;
constexpr uint32_t target_local_flag = 0x80000000;

// In-memory copy of the first 12 bytes; filled field by field rather than cast over the data, so
// alignment and padding of the struct do not matter.
struct FileHeader {
    char magic[8];
    uint32_t version;
};

bool check_magic(const FileHeader* header) {
    return std::memcmp(header->magic, magic, sizeof(magic)) == 0;
}

// Assembles a little-endian value byte by byte, independent of host byte order; for example the
// bytes 78 56 34 12 give 0x12345678. The caller guarantees four readable bytes.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// One diagnostic line on standard output, flushed so that it keeps its place
// among the caller's own output.
void print_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// A bounds-checked cursor over the symbol data. Every size computation is
// done in 64 bits, so no count or offset in the file can wrap it.
class Reader {
public:
    // Starts at position 0; the span is viewed, not copied, so the data must outlive the Reader.
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }

    // Whether `count` records of `size` bytes remain.
    bool fits(uint64_t count, size_t size) const { return count <= remaining() / size; }

    // Takes `count` records of `size` bytes; nullptr when they do not fit.
    const uint8_t* take(uint64_t count, size_t size) {
        if (!fits(count, size)) {
            return nullptr;
        }
        const uint8_t* p = data_.data() + pos_;
        // The product cannot overflow here, because fits has already bounded it by remaining().
        pos_ += static_cast<size_t>(count) * size;
        return p;
    }

    // Performs no bounds check; the only caller moves to the end of the v1 header after parse has
    // checked that the data reaches that far.
    void skip_to(size_t pos) { pos_ = pos; }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// The ten counts in the order they follow the file header, at offsets 12 through 48 of the data.
// string_data_size is a byte count; the others count records.
struct HeaderV1 {
    uint32_t num_sections;
    uint32_t num_dependencies;
    uint32_t num_imports;
    uint32_t num_dependency_events;
    uint32_t num_replacements;
    uint32_t num_exports;
    uint32_t num_callbacks;
    uint32_t num_provided_events;
    uint32_t num_hooks;
    uint32_t string_data_size;
};

// Where each function's bytes lie in the code image, kept apart from the
// Context so that nothing is allocated for them before the image is checked.
struct FunctionExtent {
    uint64_t rom;
    uint32_t size;
};

// Fills a Context from a v1 body. The block parsers must run in file order, and each one relies on
// the counts left by earlier ones: functions come from sections, dependencies come before imports
// and dependency events, and dependency events come before callbacks.
class ParserV1 {
public:
    ParserV1(std::span<const uint8_t> data, const std::unordered_map<uint32_t, uint16_t>& sections_by_vrom,
             Context& out, std::vector<FunctionExtent>& extents)
        : reader_(data), data_(data), sections_by_vrom_(sections_by_vrom), ctx_(out), extents_(extents) {}

    bool parse();

private:
    // The name at (start, size) in the string data, or nothing when the range
    // leaves it.
    std::optional<std::string> name_at(uint32_t start, uint32_t size) const {
        // The sum is done in 64 bits, so a start near 0xFFFFFFFF cannot wrap past the check. For
        // example, start 8 and size 4 against 12 bytes of string data passes, while start 9 fails.
        // A size of 0 yields an empty string.
        if (static_cast<uint64_t>(start) + size > header_.string_data_size) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(strings_) + start, size);
    }

    bool parse_sections();
    bool parse_dependencies();
    bool parse_imports();
    bool parse_dependency_events();
    bool parse_replacements();
    bool parse_exports();
    bool parse_callbacks();
    bool parse_events();
    bool parse_hooks();
    bool check_reloc_symbols();

    Reader reader_;
    std::span<const uint8_t> data_;
    // Maps the vrom of each known section to its index. A relocation whose target is neither a
    // sentinel nor local must hit an entry here.
    const std::unordered_map<uint32_t, uint16_t>& sections_by_vrom_;
    Context& ctx_;
    // Parallels ctx_.functions entry for entry, because both are appended together and start
    // empty.
    std::vector<FunctionExtent>& extents_;
    HeaderV1 header_{};
    // Points into the caller's data once parse has taken the string block, and stays null before
    // then.
    const uint8_t* strings_ = nullptr;
    // Stored dependency event for each dependency-event record; empty for a
    // record that was dropped.
    std::vector<std::optional<size_t>> event_of_record_;
    // Indexed by function; sized lazily in parse_exports.
    std::vector<bool> exported_;
};

bool ParserV1::parse() {
    // Both fixed headers must be present before any count is read; the file header itself was
    // checked by the caller.
    if (data_.size() < file_header_size + v1_header_size) {
        return false;
    }
    const uint8_t* h = data_.data() + file_header_size;
    header_ = HeaderV1{read_u32(h + 0),  read_u32(h + 4),  read_u32(h + 8),  read_u32(h + 12), read_u32(h + 16),
                       read_u32(h + 20), read_u32(h + 24), read_u32(h + 28), read_u32(h + 32), read_u32(h + 36)};
    // Mirrors the writer, which pads the string block to a multiple of 4 bytes.
    if (header_.string_data_size % 4 != 0) {
        print_line("String data size of %zu is not a multiple of 4\n", static_cast<size_t>(header_.string_data_size));
        return false;
    }
    reader_.skip_to(file_header_size + v1_header_size);
    strings_ = reader_.take(header_.string_data_size, 1);
    if (strings_ == nullptr) {
        return false;
    }
    // Short-circuits at the first failing block. The relocation check runs after imports and
    // events so that their counts are known. at_end rejects trailing bytes, so the counts must
    // cover the data exactly.
    return parse_sections() && parse_dependencies() && parse_imports() && parse_dependency_events() &&
           parse_replacements() && parse_exports() && parse_callbacks() && parse_events() && parse_hooks() &&
           check_reloc_symbols() && reader_.at_end();
}

bool ParserV1::parse_sections() {
    const size_t num_sections = header_.num_sections;
    // Every section needs at least its header: a count that cannot fit is
    // rejected before anything is sized from it.
    if (!reader_.fits(num_sections, section_header_size)) {
        return false;
    }
    // Sections are indexed by their position in the file, and the synthesized names below use the
    // same index.
    ctx_.sections.resize(num_sections);
    for (size_t n = 0; n < num_sections; n++) {
        const uint8_t* sh = reader_.take(1, section_header_size);
        if (sh == nullptr) {
            return false;
        }
        const uint32_t flags = read_u32(sh + 0);
        Section& section = ctx_.sections[n];
        section.rom_addr = read_u32(sh + 4);
        section.ram_addr = read_u32(sh + 8);
        section.size = read_u32(sh + 12);
        section.bss_size = read_u32(sh + 16);
        const uint32_t num_funcs = read_u32(sh + 20);
        const uint32_t num_relocs = read_u32(sh + 24);
        section.name = "mod_section_" + std::to_string(n);
        section.relocatable = true;
        // Flag bit 0 marks a fixed address and bit 1 global loading. The two checks below accept
        // only both bits set or both clear.
        section.fixed_address = (flags & 1) != 0;
        section.globally_loaded = (flags & 2) != 0;
        if (section.globally_loaded && !section.fixed_address) {
            print_line("A globally loaded section must have a fixed address\n");
            return false;
        }
        if (section.fixed_address && !section.globally_loaded) {
            print_line("Fixed address sections that aren't globally loaded aren't currently supported\n");
            return false;
        }
        // Each section header is followed directly by its function records and then by its
        // relocation records, so both blocks are taken before either is decoded.
        const uint8_t* funcs = reader_.take(num_funcs, func_record_size);
        if (funcs == nullptr) {
            print_line("Failed to read funcs (count: %d)\n", static_cast<int>(num_funcs));
            return false;
        }
        const uint8_t* relocs = reader_.take(num_relocs, reloc_record_size);
        if (relocs == nullptr) {
            print_line("Failed to read relocs (count: %d)\n", static_cast<int>(num_relocs));
            return false;
        }

        // Function indices are global across all sections in file order: section 0's functions
        // come first, then section 1's, and so on.
        ctx_.functions.reserve(ctx_.functions.size() + num_funcs);
        for (size_t j = 0; j < num_funcs; j++) {
            const uint8_t* rec = funcs + j * func_record_size;
            const uint32_t section_offset = read_u32(rec + 0);
            const uint32_t size = read_u32(rec + 4);
            // Computed in 64 bits, so a ROM address near the 32-bit limit plus an offset cannot
            // wrap before the alignment check or the later range check against the code image.
            const uint64_t rom = static_cast<uint64_t>(section.rom_addr) + section_offset;
            if (rom % 4 != 0) {
                print_line("Function %zu in section %zu file offset is not a multiple of 4\n", j, n);
                return false;
            }
            if (size % 4 != 0) {
                print_line("Function %zu in section %zu size is not a multiple of 4\n", j, n);
                return false;
            }
            Function func;
            // Unlike rom, vram is computed in 32 bits and wraps modulo 2^32.
            func.vram = section.ram_addr + section_offset;
            func.rom = static_cast<uint32_t>(rom);
            func.section_index = static_cast<uint16_t>(n);
            const size_t index = ctx_.functions.size();
            // Several functions may share a vram; each index is appended to that address's list.
            ctx_.functions_by_vram[func.vram].push_back(index);
            ctx_.functions.push_back(std::move(func));
            extents_.push_back(FunctionExtent{rom, size});
        }

        section.relocs.resize(num_relocs);
        for (size_t j = 0; j < num_relocs; j++) {
            const uint8_t* rec = relocs + j * reloc_record_size;
            const uint32_t section_offset = read_u32(rec + 0);
            const uint32_t type = read_u32(rec + 4);
            const uint32_t target = read_u32(rec + 8);
            const uint32_t target_vrom = read_u32(rec + 12);
            // The relocated 32-bit word must lie wholly inside the section's initialized size, and
            // bss is not counted. With a size of 0x100, offset 0xFC passes and 0xFD fails.
            if (static_cast<uint64_t>(section_offset) + 4 > section.size) {
                print_line("Reloc %zu in section %zu has an offset of %u, which is beyond the section's size of %u\n",
                           j, n, static_cast<unsigned>(section_offset), static_cast<unsigned>(section.size));
                return false;
            }
            Reloc& reloc = section.relocs[j];
            reloc.address = section.ram_addr + section_offset;
            reloc.type = static_cast<uint8_t>(type & 0xFF);
            // Import and event targets only record the symbol index here; check_reloc_symbols
            // validates that index after the import and event blocks have been read.
            if (target_vrom == target_import) {
                reloc.target_section = import_section_index;
                reloc.symbol_index = target;
                reloc.target_section_offset = 0;
                reloc.reference_symbol = true;
            } else if (target_vrom == target_event) {
                reloc.target_section = event_section_index;
                reloc.symbol_index = target;
                reloc.target_section_offset = 0;
                reloc.reference_symbol = true;
            } else if ((target_vrom & target_local_flag) != 0) {
                // For a local target, only the low 16 bits select the section; target then holds
                // the offset within that section.
                const uint32_t index = target_vrom & 0xFFFF;
                if (index >= num_sections) {
                    print_line("Reloc %zu in section %zu references local section %u, but only %zu exist\n", j, n,
                               static_cast<unsigned>(index), num_sections);
                    return false;
                }
                reloc.target_section = static_cast<uint16_t>(index);
                reloc.target_section_offset = target;
                reloc.reference_symbol = false;
                reloc.symbol_index = 0;
            } else {
                // Any other value is a vrom that must name a known section, whose index becomes
                // the target; target is again the offset within that section.
                auto it = sections_by_vrom_.find(target_vrom);
                if (it == sections_by_vrom_.end()) {
                    print_line("Reloc %zu in section %zu has a target section vrom (%08X) that doesn't match any "
                               "original section\n",
                               j, n, static_cast<unsigned>(target_vrom));
                    return false;
                }
                reloc.target_section = it->second;
                reloc.target_section_offset = target;
                reloc.reference_symbol = true;
                reloc.symbol_index = 0;
            }
        }
    }
    return true;
}

bool ParserV1::parse_dependencies() {
    const size_t count = header_.num_dependencies;
    const uint8_t* recs = reader_.take(count, dependency_record_size);
    if (recs == nullptr) {
        print_line("Failed to read dependencies (count: %zu)\n", count);
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        const uint8_t* rec = recs + i * dependency_record_size;
        // The record's first 32-bit word is not read. The writer fills it with zero.
        const uint32_t start = read_u32(rec + 4);
        const uint32_t size = read_u32(rec + 8);
        auto name = name_at(start, size);
        if (!name) {
            print_line("Dependency %zu has a name start of %u and size of %u, which extend beyond the string data's "
                       "total size of %zu\n",
                       i, static_cast<unsigned>(start), static_cast<unsigned>(size),
                       static_cast<size_t>(header_.string_data_size));
            return false;
        }
        // A repeated name is skipped, so dependency indices count distinct names in their
        // first-seen order. The two per-dependency tables below grow in step with the list and
        // share its indices.
        if (ctx_.dependencies_by_name.count(*name)) {
            continue;
        }
        ctx_.dependencies_by_name.emplace(*name, ctx_.dependencies.size());
        ctx_.dependencies.push_back(std::move(*name));
        ctx_.dependency_events_by_name.emplace_back();
        ctx_.dependency_imports_by_name.emplace_back();
    }
    return true;
}

bool ParserV1::parse_imports() {
    const size_t count = header_.num_imports;
    const uint8_t* recs = reader_.take(count, import_record_size);
    if (recs == nullptr) {
        print_line("Failed to read imports (count: %zu)\n", count);
        return false;
    }
    ctx_.import_symbols.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* rec = recs + i * import_record_size;
        const uint32_t start = read_u32(rec + 0);
        const uint32_t size = read_u32(rec + 4);
        const uint32_t dependency = read_u32(rec + 8);
        auto name = name_at(start, size);
        if (!name) {
            print_line("Import %zu has a name start of %u and size of %u, which extend beyond the string data's "
                       "total size of %zu\n",
                       i, static_cast<unsigned>(start), static_cast<unsigned>(size),
                       static_cast<size_t>(header_.string_data_size));
            return false;
        }
        // Checked against the deduplicated dependency list, not against the header's record count.
        if (dependency >= ctx_.dependencies.size()) {
            print_line("Import %zu belongs to dependency %u, but only %zu dependencies were specified\n", i,
                       static_cast<unsigned>(dependency), ctx_.dependencies.size());
            return false;
        }
        // If a dependency lists the same import name twice, the name maps to the later import, but
        // both stay in import_symbols.
        ctx_.dependency_imports_by_name[dependency][*name] = ctx_.import_symbols.size();
        ctx_.import_symbols.push_back(
            ImportSymbol{ReferenceSymbol{std::move(*name), import_section_index, 0, true}, dependency});
    }
    return true;
}

bool ParserV1::parse_dependency_events() {
    const size_t count = header_.num_dependency_events;
    const uint8_t* recs = reader_.take(count, dependency_event_record_size);
    if (recs == nullptr) {
        print_line("Failed to read dependency events (count: %zu)\n", count);
        return false;
    }
    event_of_record_.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* rec = recs + i * dependency_event_record_size;
        const uint32_t start = read_u32(rec + 0);
        const uint32_t size = read_u32(rec + 4);
        const uint32_t dependency = read_u32(rec + 8);
        auto name = name_at(start, size);
        if (!name) {
            print_line("Dependency event %zu has a name start of %u and size of %u, which extend beyond the string "
                       "data's total size of %zu\n",
                       i, static_cast<unsigned>(start), static_cast<unsigned>(size),
                       static_cast<size_t>(header_.string_data_size));
            return false;
        }
        // The record still gets an empty slot, so that callback record numbers stay aligned with
        // record positions; a callback that uses the slot is rejected later.
        if (dependency >= ctx_.dependencies.size()) {
            event_of_record_.emplace_back();
            continue;
        }
        auto& by_name = ctx_.dependency_events_by_name[dependency];
        if (auto it = by_name.find(*name); it != by_name.end()) {
            // The same event again: callbacks on this record listen to it.
            event_of_record_.emplace_back(it->second);
            continue;
        }
        // Example: with one dependency, the records (0,"a"), (0,"a"), (9,"b") store a single event
        // and give record slots {0, 0, empty}.
        const size_t index = ctx_.dependency_events.size();
        by_name.emplace(*name, index);
        ctx_.dependency_events.push_back(DependencyEvent{dependency, std::move(*name)});
        event_of_record_.emplace_back(index);
    }
    return true;
}

bool ParserV1::parse_replacements() {
    const size_t count = header_.num_replacements;
    const uint8_t* recs = reader_.take(count, replacement_record_size);
    if (recs == nullptr) {
        print_line("Failed to read replacements (count: %zu)\n", count);
        return false;
    }
    ctx_.replacements.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* rec = recs + i * replacement_record_size;
        // The four fields are read in the order the writer emits them: function index, original
        // section vrom, original vram, flags. Only the function index is checked here.
        FunctionReplacement r{read_u32(rec + 0), read_u32(rec + 4), read_u32(rec + 8), read_u32(rec + 12)};
        if (r.func_index >= ctx_.functions.size()) {
            print_line("Replacement %zu has a function index of %u, but the symbol file only has %zu functions\n", i,
                       static_cast<unsigned>(r.func_index), ctx_.functions.size());
            return false;
        }
        ctx_.replacements.push_back(r);
    }
    return true;
}

bool ParserV1::parse_exports() {
    const size_t count = header_.num_exports;
    const uint8_t* recs = reader_.take(count, export_record_size);
    if (recs == nullptr) {
        print_line("Failed to read exports (count: %zu)\n", count);
        return false;
    }
    ctx_.exported_funcs.reserve(count);
    for (size_t j = 0; j < count; j++) {
        const uint8_t* rec = recs + j * export_record_size;
        const uint32_t func_index = read_u32(rec + 0);
        const uint32_t start = read_u32(rec + 4);
        const uint32_t size = read_u32(rec + 8);
        if (func_index >= ctx_.functions.size()) {
            print_line("Export %zu has a function index of %u, but the symbol file only has %zu functions\n", j,
                       static_cast<unsigned>(func_index), ctx_.functions.size());
            return false;
        }
        auto name = name_at(start, size);
        if (!name) {
            print_line("Export %zu has a name start of %u and size of %u, which extend beyond the string data's "
                       "total size of %zu\n",
                       j, static_cast<unsigned>(start), static_cast<unsigned>(size),
                       static_cast<size_t>(header_.string_data_size));
            return false;
        }
        Function& func = ctx_.functions[func_index];
        // Tracked apart from the name, which may be empty.
        if (exported_.size() < ctx_.functions.size()) {
            exported_.resize(ctx_.functions.size());
        }
        if (exported_[func_index]) {
            print_line("Function %u is exported twice (%s and %s)\n", static_cast<unsigned>(func_index),
                       func.name.c_str(), name->c_str());
            return false;
        }
        exported_[func_index] = true;
        ctx_.exported_funcs.push_back(func_index);
        // The export name replaces the function's name, which matters for the duplicate message
        // above.
        func.name = std::move(*name);
    }
    return true;
}

bool ParserV1::parse_callbacks() {
    const size_t count = header_.num_callbacks;
    const uint8_t* recs = reader_.take(count, callback_record_size);
    if (recs == nullptr) {
        print_line("Failed to read callbacks (count: %zu)\n", count);
        return false;
    }
    ctx_.callbacks.reserve(count);
    for (size_t j = 0; j < count; j++) {
        const uint8_t* rec = recs + j * callback_record_size;
        // This is a record position in the dependency event block, which is translated below into
        // the index of the stored, deduplicated event.
        const uint32_t event_record = read_u32(rec + 0);
        const uint32_t func_index = read_u32(rec + 4);
        if (event_record >= event_of_record_.size()) {
            print_line("Callback %zu is connected to dependency event %u, but only %zu dependency events were "
                       "specified\n",
                       j, static_cast<unsigned>(event_record), event_of_record_.size());
            return false;
        }
        const auto& event = event_of_record_[event_record];
        if (!event) {
            print_line("Callback %zu is connected to dependency event %u, whose dependency was not specified\n", j,
                       static_cast<unsigned>(event_record));
            return false;
        }
        if (func_index >= ctx_.functions.size()) {
            print_line("Callback %zu uses function %u, but only %zu functions were specified\n", j,
                       static_cast<unsigned>(func_index), ctx_.functions.size());
            return false;
        }
        ctx_.callbacks.push_back(Callback{func_index, *event});
    }
    return true;
}

bool ParserV1::parse_events() {
    const size_t count = header_.num_provided_events;
    const uint8_t* recs = reader_.take(count, event_record_size);
    if (recs == nullptr) {
        print_line("Failed to read events (count: %zu)\n", count);
        return false;
    }
    ctx_.event_symbols.reserve(count);
    for (size_t k = 0; k < count; k++) {
        const uint8_t* rec = recs + k * event_record_size;
        const uint32_t start = read_u32(rec + 0);
        const uint32_t size = read_u32(rec + 4);
        auto name = name_at(start, size);
        if (!name) {
            print_line("Event %zu has a name start of %u and size of %u, which extend beyond the string data's "
                       "total size of %zu\n",
                       k, static_cast<unsigned>(start), static_cast<unsigned>(size),
                       static_cast<size_t>(header_.string_data_size));
            return false;
        }
        // Each name goes to add_event_symbol; relocations to events are later checked against the
        // size of event_symbols.
        ctx_.add_event_symbol(*name);
    }
    return true;
}

bool ParserV1::parse_hooks() {
    const size_t count = header_.num_hooks;
    const uint8_t* recs = reader_.take(count, hook_record_size);
    if (recs == nullptr) {
        print_line("Failed to read hooks (count: %zu)\n", count);
        return false;
    }
    ctx_.hooks.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* rec = recs + i * hook_record_size;
        // The fields are read in the writer's order: function index, original section vrom,
        // original vram, flags. Only the index is checked.
        FunctionHook h{read_u32(rec + 0), read_u32(rec + 4), read_u32(rec + 8), read_u32(rec + 12)};
        if (h.func_index >= ctx_.functions.size()) {
            print_line("Hook %zu has a function index of %u, but the symbol file only has %zu functions\n", i,
                       static_cast<unsigned>(h.func_index), ctx_.functions.size());
            return false;
        }
        ctx_.hooks.push_back(h);
    }
    return true;
}

// Import and event relocations name symbols that are only known once their
// blocks have been read.
bool ParserV1::check_reloc_symbols() {
    // Walks every relocation of every section; only the import and event sentinel targets need
    // this late check.
    for (size_t n = 0; n < ctx_.sections.size(); n++) {
        const auto& relocs = ctx_.sections[n].relocs;
        for (size_t j = 0; j < relocs.size(); j++) {
            const Reloc& r = relocs[j];
            if (r.target_section == import_section_index && r.symbol_index >= ctx_.import_symbols.size()) {
                print_line("Reloc %zu in section %zu references import %u, but only %zu imports were specified\n", j,
                           n, static_cast<unsigned>(r.symbol_index), ctx_.import_symbols.size());
                return false;
            }
            if (r.target_section == event_section_index && r.symbol_index >= ctx_.event_symbols.size()) {
                print_line("Reloc %zu in section %zu references event %u, but only %zu events were specified\n", j, n,
                           static_cast<unsigned>(r.symbol_index), ctx_.event_symbols.size());
                return false;
            }
        }
    }
    return true;
}

// Appends the value in little-endian order, so 0x12345678 becomes 78 56 34 12, matching read_u32.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 24));
}

// Overwrites four bytes already in the vector. The offset plus 4 must not exceed its size.
void set_u32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    out[offset + 0] = static_cast<uint8_t>(value);
    out[offset + 1] = static_cast<uint8_t>(value >> 8);
    out[offset + 2] = static_cast<uint8_t>(value >> 16);
    out[offset + 3] = static_cast<uint8_t>(value >> 24);
}

void vec_put(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A name's byte offset from the start of the string block and its length, as stored in records and
// read back by name_at.
struct NameRange {
    uint32_t start;
    uint32_t size;
};

} // namespace

ModSymbolsError parse_mod_symbols(std::span<const uint8_t> data, std::span<const uint8_t> binary,
                                  const std::unordered_map<uint32_t, uint16_t>& sections_by_vrom, Context& out) {
    // The Context is cleared up front and again on every later failure, so a caller never sees
    // partially parsed symbols.
    out = Context{};
    // A null or too-short buffer is reported as a bad magic, because the magic cannot be read.
    if (data.data() == nullptr || data.size() < file_header_size) {
        return ModSymbolsError::BadMagic;
    }
    FileHeader header;
    std::memcpy(header.magic, data.data(), sizeof(header.magic));
    header.version = read_u32(data.data() + 8);
    if (!check_magic(&header)) {
        return ModSymbolsError::BadMagic;
    }
    if (header.version != current_version) {
        return ModSymbolsError::BadVersion;
    }

    std::vector<FunctionExtent> extents;
    ParserV1 parser(data, sections_by_vrom, out, extents);
    if (!parser.parse()) {
        out = Context{};
        return ModSymbolsError::Corrupt;
    }

    // Runs only after the whole parse succeeded, so the code image is read only for validated
    // counts; extents[i] belongs to functions[i].
    for (size_t i = 0; i < out.functions.size(); i++) {
        const FunctionExtent& extent = extents[i];
        // The sum is in 64 bits, so no extent can wrap. For example, rom 0x100 with size 0x20
        // needs a binary of at least 0x120 bytes.
        if (extent.rom + extent.size > binary.size()) {
            out = Context{};
            return ModSymbolsError::CodeOutOfRange;
        }
        Function& func = out.functions[i];
        // Sizes are multiples of 4, checked while parsing. The bytes are copied as they lie in the
        // image, without byte swapping, and the copy is skipped for an empty function.
        func.words.resize(extent.size / 4);
        if (extent.size != 0) {
            std::memcpy(func.words.data(), binary.data() + extent.rom, extent.size);
        }
    }
    return ModSymbolsError::Ok;
}

std::vector<uint8_t> symbols_to_bin_v1(const Context& context) {
    std::vector<uint8_t> out;
    // Every section needs an entry in section_functions. On this or any later internal
    // inconsistency the result is an empty vector, not partial output.
    if (context.section_functions.size() < context.sections.size()) {
        print_line("Internal error: %zu sections but functions listed for only %zu. Please report this issue.\n",
                   context.sections.size(), context.section_functions.size());
        return {};
    }

    out.insert(out.end(), magic, magic + sizeof(magic));
    put_u32(out, current_version);
    // The counts are written in the same order HeaderV1 reads them. The dependency count comes
    // from the name map, which matches the parser's deduplicated list.
    put_u32(out, static_cast<uint32_t>(context.sections.size()));
    put_u32(out, static_cast<uint32_t>(context.dependencies_by_name.size()));
    put_u32(out, static_cast<uint32_t>(context.import_symbols.size()));
    put_u32(out, static_cast<uint32_t>(context.dependency_events.size()));
    put_u32(out, static_cast<uint32_t>(context.replacements.size()));
    put_u32(out, static_cast<uint32_t>(context.exported_funcs.size()));
    put_u32(out, static_cast<uint32_t>(context.callbacks.size()));
    put_u32(out, static_cast<uint32_t>(context.event_symbols.size()));
    put_u32(out, static_cast<uint32_t>(context.hooks.size()));
    // The string size is not yet known, so a zero placeholder is written and patched once the
    // strings and padding are in.
    const size_t string_size_offset = out.size();
    put_u32(out, 0);

    // String data.
    const size_t strings_start = out.size();
    auto add_string = [&](std::string_view text) {
        // Offsets are relative to the start of the string block, not to the file. Strings are
        // neither deduplicated nor terminated.
        NameRange range{static_cast<uint32_t>(out.size() - strings_start), static_cast<uint32_t>(text.size())};
        vec_put(out, text);
        return range;
    };
    // Inverts the name-to-index map, so names are written in dependency index order and the parser
    // reassigns the same indices.
    std::vector<std::string_view> dependency_names(context.dependencies_by_name.size());
    for (const auto& [name, index] : context.dependencies_by_name) {
        if (index >= dependency_names.size()) {
            print_line("Internal error: dependency %s has index %zu, but only %zu exist. Please report this issue.\n",
                       name.c_str(), index, dependency_names.size());
            return {};
        }
        dependency_names[index] = name;
    }
    std::vector<NameRange> dependency_ranges, import_ranges, dependency_event_ranges, export_ranges, event_ranges;
    for (auto name : dependency_names) {
        dependency_ranges.push_back(add_string(name));
    }
    for (const auto& import : context.import_symbols) {
        import_ranges.push_back(add_string(import.base.name));
    }
    for (const auto& event : context.dependency_events) {
        dependency_event_ranges.push_back(add_string(event.event_name));
    }
    for (size_t func_index : context.exported_funcs) {
        if (func_index >= context.functions.size()) {
            print_line("Internal error: exported function %zu, but only %zu exist. Please report this issue.\n",
                       func_index, context.functions.size());
            return {};
        }
        export_ranges.push_back(add_string(context.functions[func_index].name));
    }
    for (const auto& event : context.event_symbols) {
        event_ranges.push_back(add_string(event.name));
    }
    // Pads with zero bytes to a multiple of 4, as the parser requires. For example, names of 5, 3
    // and 2 bytes total 10 and get 2 bytes of padding.
    while ((out.size() - strings_start) % 4 != 0) {
        out.push_back(0);
    }
    set_u32(out, string_size_offset, static_cast<uint32_t>(out.size() - strings_start));

    // Sections with their functions and relocations.
    for (size_t n = 0; n < context.sections.size(); n++) {
        const Section& section = context.sections[n];
        const auto& funcs = context.section_functions[n];
        // Same flag bits the parser decodes: 1 for a fixed address and 2 for global loading.
        put_u32(out, (section.fixed_address ? 1u : 0u) | (section.globally_loaded ? 2u : 0u));
        put_u32(out, section.rom_addr);
        put_u32(out, section.ram_addr);
        put_u32(out, section.size);
        put_u32(out, section.bss_size);
        put_u32(out, static_cast<uint32_t>(funcs.size()));
        put_u32(out, static_cast<uint32_t>(section.relocs.size()));
        // Functions are emitted in section_functions order, and the parser numbers them by
        // position in this output.
        for (size_t func_index : funcs) {
            if (func_index >= context.functions.size()) {
                print_line("Internal error: section %zu lists function %zu, but only %zu exist. Please report this "
                           "issue.\n",
                           n, func_index, context.functions.size());
                return {};
            }
            const Function& func = context.functions[func_index];
            // Stored as an offset from the section's RAM address. The byte size is the word count
            // times 4.
            put_u32(out, func.vram - section.ram_addr);
            put_u32(out, static_cast<uint32_t>(func.words.size() * 4));
        }
        for (size_t j = 0; j < section.relocs.size(); j++) {
            const Reloc& reloc = section.relocs[j];
            put_u32(out, reloc.address - section.ram_addr);
            put_u32(out, reloc.type);
            // Absolute targets have no encoding in this format and make the whole write fail.
            if (reloc.target_section == absolute_section_index) {
                print_line("Internal error: reloc %zu in section %zu references an absolute symbol and should have "
                           "been relocated already. Please report this issue.\n",
                           j, n);
                return {};
            }
            if (reloc.target_section == import_section_index) {
                put_u32(out, reloc.symbol_index);
                put_u32(out, target_import);
            } else if (reloc.target_section == event_section_index) {
                put_u32(out, reloc.symbol_index);
                put_u32(out, target_event);
            } else if (reloc.reference_symbol) {
                if (reloc.target_section >= context.reference_sections.size()) {
                    print_line("Internal error: reloc %zu in section %zu references reference section %u, but only "
                               "%zu exist. Please report this issue.\n",
                               j, n, static_cast<unsigned>(reloc.target_section), context.reference_sections.size());
                    return {};
                }
                // A reference section is written as its ROM address, which the parser resolves
                // back through its vrom map.
                put_u32(out, reloc.target_section_offset);
                put_u32(out, context.reference_sections[reloc.target_section].rom_addr);
            } else {
                if (reloc.target_section >= context.sections.size()) {
                    print_line("Internal error: reloc %zu in section %zu references section %u, but only %zu exist. "
                               "Please report this issue.\n",
                               j, n, static_cast<unsigned>(reloc.target_section), context.sections.size());
                    return {};
                }
                put_u32(out, reloc.target_section_offset);
                // The flag plus the section index puts the index in the low bits, which the parser
                // recovers with a 0xFFFF mask.
                put_u32(out, target_local_flag + reloc.target_section);
            }
        }
    }

    for (const auto& range : dependency_ranges) {
        // The leading word the parser skips.
        put_u32(out, 0);
        put_u32(out, range.start);
        put_u32(out, range.size);
    }
    for (size_t i = 0; i < context.import_symbols.size(); i++) {
        put_u32(out, import_ranges[i].start);
        put_u32(out, import_ranges[i].size);
        put_u32(out, static_cast<uint32_t>(context.import_symbols[i].dependency_index));
    }
    for (size_t i = 0; i < context.dependency_events.size(); i++) {
        put_u32(out, dependency_event_ranges[i].start);
        put_u32(out, dependency_event_ranges[i].size);
        put_u32(out, static_cast<uint32_t>(context.dependency_events[i].dependency_index));
    }
    for (const auto& r : context.replacements) {
        put_u32(out, r.func_index);
        put_u32(out, r.original_section_vrom);
        put_u32(out, r.original_vram);
        // Only the Force bit of the flags is kept.
        put_u32(out, r.flags & ReplacementFlags::Force);
    }
    for (size_t i = 0; i < context.exported_funcs.size(); i++) {
        put_u32(out, static_cast<uint32_t>(context.exported_funcs[i]));
        put_u32(out, export_ranges[i].start);
        put_u32(out, export_ranges[i].size);
    }
    for (const auto& cb : context.callbacks) {
        // Written as the stored event index. Because one record is emitted per stored event in
        // order, it also equals the record position the parser expects.
        put_u32(out, static_cast<uint32_t>(cb.dependency_event_index));
        put_u32(out, static_cast<uint32_t>(cb.function_index));
    }
    for (const auto& range : event_ranges) {
        put_u32(out, range.start);
        put_u32(out, range.size);
    }
    for (const auto& h : context.hooks) {
        put_u32(out, h.func_index);
        put_u32(out, h.original_section_vrom);
        put_u32(out, h.original_vram);
        // Only the AtReturn bit of the flags is kept.
        put_u32(out, h.flags & HookFlags::AtReturn);
    }
    return out;
}

} // namespace D64Ovodir
