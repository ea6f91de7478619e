/*
 * Keeps a table of which recompiled function sits at each guest RAM address as overlay code
 * sections are loaded and unloaded. It also holds the handlers that end the process on a missing
 * function, an out-of-range switch, a break or an unexpected status-register change.
 * register_overlays must run before init_overlays. init_overlays sorts the sections by ROM
 * address, resets every section's address, builds the ROM map and maps the patch functions. The
 * load and unload entry points then change func_map and loaded_sections together and keep
 * section_addresses at each section's current RAM address.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "recomp/game.hpp"
#include "recomp/overlays.hpp"
#include "overlays_internal.hpp"
#include "zaziridured/error_handling.hpp"

namespace {

// One loaded copy of a code section: where it was placed and its position in the sorted
// code-section array, so unloading can rebuild the same func_map keys.
struct LoadedSection {
    int32_t ram_addr;
    size_t section_index;
};

// Copied in by register_overlays. The code_sections array it points to is shared and is sorted in
// place by init_overlays.
recomp::overlays::overlay_section_table_data_t sections_info{};
recomp::overlays::overlays_by_index_t overlays_info{};
// Owns the array that section_addresses points into, one slot per section index. make_unique
// value-initializes the slots to zero.
std::unique_ptr<int32_t[]> section_addresses_storage;
// ROM address to position in the sorted array. On duplicate ROM addresses the later section wins,
// because this is a plain assignment.
std::unordered_map<uint32_t, uint16_t> code_sections_by_rom;
// Guest RAM address to recompiled function, the only table get_function consults.
std::unordered_map<int32_t, recomp_func_t*> func_map;
std::vector<LoadedSection> loaded_sections;

// Keys are built in unsigned arithmetic so they wrap rather than overflow. Example: ram 0x80300000
// with a function at offset 0x40 gives key 0x80300040. The section's address slot then records
// where it now lives.
void load_overlay(size_t position, int32_t ram) {
    const SectionTableEntry& section = sections_info.code_sections[position];
    for (size_t i = 0; i < section.num_funcs; i++) {
        const FuncEntry& f = section.funcs[i];
        func_map[static_cast<int32_t>(static_cast<uint32_t>(ram) + f.offset)] = f.func;
    }
    loaded_sections.push_back({ram, position});
    section_addresses[section.index] = ram;
}

// Erases exactly the keys load_overlay made for this copy and puts the section's address back to
// its link-time ram_addr. The caller must also remove the record from loaded_sections.
void unload_loaded_section(const LoadedSection& loaded) {
    const SectionTableEntry& section = sections_info.code_sections[loaded.section_index];
    for (size_t i = 0; i < section.num_funcs; i++) {
        func_map.erase(static_cast<int32_t>(static_cast<uint32_t>(loaded.ram_addr) + section.funcs[i].offset));
    }
    section_addresses[section.index] = static_cast<int32_t>(section.ram_addr);
}

} // namespace

extern "C" {
// Null until init_overlays allocates the storage.
int32_t* section_addresses = nullptr;
}

namespace recomp::overlays {

void register_overlays(const overlay_section_table_data_t& sections, const overlays_by_index_t& overlays) {
    sections_info = sections;
    overlays_info = overlays;
}

// The maps are cleared first so no earlier load survives. Sorting comes before the ROM map so the
// stored positions match the sorted order. Patch functions are mapped last so they land in the
// freshly cleared func_map.
void init_overlays() {
    func_map.clear();
    loaded_sections.clear();
    section_addresses_storage = std::make_unique<int32_t[]>(sections_info.total_num_sections);
    section_addresses = section_addresses_storage.get();

    SectionTableEntry* begin = sections_info.code_sections;
    SectionTableEntry* end = begin + sections_info.num_code_sections;
    // With no table registered there is nothing to sort, and the loops below run zero times.
    if (begin != nullptr) {
        std::sort(begin, end, [](const SectionTableEntry& a, const SectionTableEntry& b) { return a.rom_addr < b.rom_addr; });
    }

    code_sections_by_rom.clear();
    for (size_t i = 0; i < sections_info.num_code_sections; i++) {
        const SectionTableEntry& section = sections_info.code_sections[i];
        section_addresses[section.index] = static_cast<int32_t>(section.ram_addr);
        code_sections_by_rom[section.rom_addr] = static_cast<uint16_t>(i);
    }
    internal::map_patch_section_functions();
}

void add_loaded_function(int32_t ram_addr, recomp_func_t* func) { func_map[ram_addr] = func; }

const int32_t* get_section_addresses() { return section_addresses; }
size_t num_loaded_sections() { return loaded_sections.size(); }
size_t num_mapped_functions() { return func_map.size(); }

const overlay_section_table_data_t& internal::code_section_table() { return sections_info; }
const std::unordered_map<uint32_t, uint16_t>& internal::code_sections_by_rom_map() { return code_sections_by_rom; }

} // namespace recomp::overlays

// Each section is placed at the same distance from ram_addr as it lies from rom. Example: rom
// 0x1000, ram 0x80200000, sections at ROM 0x1000 and 0x1800 load at 0x80200000 and 0x80200800.
extern "C" void load_overlays(uint32_t rom, int32_t ram_addr, uint32_t size) {
    size_t count = sections_info.num_code_sections;
    if (count == 0) {
        return;
    }
    const SectionTableEntry* begin = sections_info.code_sections;
    const SectionTableEntry* end = begin + count;
    const SectionTableEntry* first =
        std::lower_bound(begin, end, rom, [](const SectionTableEntry& s, uint32_t value) { return s.rom_addr < value; });
    // The sections are sorted by ROM address; the first one that ends past the
    // range bounds the loaded run.
    uint32_t range_end = rom + size;
    // The search starts at begin, not first, so the run ends at the first section anywhere in the
    // table whose end passes range_end.
    const SectionTableEntry* last = std::find_if(begin, end, [range_end](const SectionTableEntry& s) {
        return static_cast<uint32_t>(s.rom_addr + s.size) > range_end;
    });
    for (const SectionTableEntry* s = first; s < last; s++) {
        load_overlay(static_cast<size_t>(s - begin),
                     static_cast<int32_t>(static_cast<uint32_t>(ram_addr) + s->rom_addr - rom));
    }
}

// Removes only the first record for this section. If the section is not loaded, nothing changes.
extern "C" void unload_overlay_by_id(uint32_t id) {
    size_t position = static_cast<size_t>(overlays_info.table[id]);
    auto it = std::find_if(loaded_sections.begin(), loaded_sections.end(),
                           [position](const LoadedSection& l) { return l.section_index == position; });
    if (it == loaded_sections.end()) {
        return;
    }
    unload_loaded_section(*it);
    loaded_sections.erase(it);
}

extern "C" void load_overlay_by_id(uint32_t id, int32_t ram_addr) {
    size_t position = static_cast<size_t>(overlays_info.table[id]);
    const SectionTableEntry& section = sections_info.code_sections[position];
    // The section is unloaded first only when its current address differs from its link-time
    // address.
    if (section_addresses[section.index] != static_cast<int32_t>(section.ram_addr)) {
        unload_overlay_by_id(id);
    }
    load_overlay(position, ram_addr);
}

extern "C" void unload_overlays(int32_t ram_addr, uint32_t size) {
    uint32_t ram = static_cast<uint32_t>(ram_addr);
    // i is not advanced after an erase, because the next record shifts into slot i.
    for (size_t i = 0; i < loaded_sections.size();) {
        const LoadedSection& loaded = loaded_sections[i];
        const SectionTableEntry& section = sections_info.code_sections[loaded.section_index];
        uint32_t start = static_cast<uint32_t>(loaded.ram_addr);
        // Skips sections that do not overlap the range [ram, ram + size).
        if (ram >= start + section.size || ram + size <= start) {
            i++;
            continue;
        }
        // A section that overlaps the range without lying wholly inside it ends the process.
        if (start < ram || start + section.size > ram + size) {
            std::fprintf(stderr,
                         "Cannot partially unload section\n  rom: 0x%08X size: 0x%08X loaded_addr: 0x%08X\n"
                         "  unloaded_ram: 0x%08X unloaded_size : 0x%08X\n",
                         section.rom_addr, section.size, start, ram, size);
            zaziridured::terminate_process(1);
        }
        unload_loaded_section(loaded);
        loaded_sections.erase(loaded_sections.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// A missing address ends the process, so callers never receive null.
extern "C" recomp_func_t* get_function(int32_t vram) {
    auto it = func_map.find(vram);
    if (it != func_map.end()) {
        return it->second;
    }
    std::fprintf(stderr, "Failed to find function at 0x%08X\n", static_cast<uint32_t>(vram));
    zaziridured::terminate_process(1);
}

extern "C" void switch_error(const char* func, uint32_t vram, uint32_t jtbl) {
    std::printf("Switch-case out of bounds in %s at 0x%08X for jump table at 0x%08X\n", func, vram, jtbl);
    zaziridured::terminate_process(1);
}

extern "C" void do_break(uint32_t vram) {
    std::printf("Encountered break at original vram 0x%08X\n", vram);
    zaziridured::terminate_process(1);
}

namespace {
// Chooses which 32 bits the odd float register view reads. With FR set it reads f1's low word;
// otherwise it reads f0's high word.
void set_fr_view(recomp_context* ctx, bool fr) {
    if (fr) {
        ctx->f_odd = &ctx->f1.u32l;
        ctx->fr_mode = 1;
    } else {
        ctx->f_odd = &ctx->f0.u32h;
        ctx->fr_mode = 0;
    }
}
} // namespace

extern "C" void cop0_status_write(recomp_context* ctx, uint32_t value) {
    // Only the FR bit may change. Any other changed bit ends the process before the new value is
    // stored.
    uint32_t changed = ctx->cop0_status ^ value;
    if (changed & RECOMP_STATUS_FR) {
        set_fr_view(ctx, (value & RECOMP_STATUS_FR) != 0);
        changed &= ~RECOMP_STATUS_FR;
    }
    if (changed != 0) {
        std::printf("Unhandled status register bits changed: 0x%08X\n", changed);
        zaziridured::terminate_process(1);
    }
    ctx->cop0_status = value;
}

extern "C" gpr cop0_status_read(recomp_context* ctx) {
    // Sign-extends through int64_t. Example: status 0x80000000 reads back as 0xFFFFFFFF80000000.
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ctx->cop0_status)));
}

// Starts from a zeroed context with FR clear, sets the stack pointer and the argument register,
// lets the game adjust the context, then calls the function found at entry.
void run_thread_function(uint8_t* rdram, uint64_t entry, uint64_t sp, uint64_t arg) {
    recomp_context ctx{};
    ctx.r29 = sp;
    ctx.r4 = arg;
    set_fr_view(&ctx, false);
    const recomp::GameEntry* game = recomp::current_game_entry();
    if (game != nullptr && game->thread_create_callback != nullptr) {
        game->thread_create_callback(rdram, &ctx);
    }
    recomp_func_t* func = get_function(static_cast<int32_t>(entry));
    func(rdram, &ctx);
}
