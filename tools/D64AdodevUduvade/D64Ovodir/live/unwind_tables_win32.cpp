// Win64 function tables: one RUNTIME_FUNCTION per code range, then two
// UNWIND_INFO records (one for code that starts with the prologue, one for
// code that runs inside a built frame), every address relative to the
// block's start; registered with RtlAddFunctionTable.
#include <windows.h>

#include <cstring>

#include "unwind_tables.hpp"

namespace D64Ovodir::live {

namespace {

// Unwind operations (the UNWIND_CODE of the Win64 exception data).
constexpr uint8_t kPushNonvolatile = 0;
constexpr uint8_t kAllocLarge = 1;
constexpr uint8_t kAllocSmall = 2;
constexpr uint8_t kUnwindVersion = 1; // and no flags: no handler
constexpr uint32_t kLargestSmallAllocation = 128;

void push_code(std::vector<uint8_t>& slots, uint32_t offset, uint8_t operation, uint8_t info) {
    slots.push_back(static_cast<uint8_t>(offset));
    slots.push_back(static_cast<uint8_t>(operation | (info << 4)));
}

// The UNWIND_CODE slots, in reverse order of the prologue. Without the
// prologue every operation counts as done at the range's first byte.
std::vector<uint8_t> unwind_codes(const FrameLayout& frame, bool prologue) {
    std::vector<uint8_t> slots;
    const uint32_t allocation_at = prologue ? frame.allocation_end : 0;
    if (frame.allocation_bytes <= kLargestSmallAllocation) {
        push_code(slots, allocation_at, kAllocSmall, static_cast<uint8_t>((frame.allocation_bytes - 8) / 8));
    } else {
        push_code(slots, allocation_at, kAllocLarge, 0);
        const auto eighths = static_cast<uint16_t>(frame.allocation_bytes / 8);
        slots.push_back(static_cast<uint8_t>(eighths));
        slots.push_back(static_cast<uint8_t>(eighths >> 8));
    }
    for (size_t i = frame.pushes.size(); i-- > 0;) {
        const FramePush& push = frame.pushes[i];
        push_code(slots, prologue ? push.end_offset : 0, kPushNonvolatile, push.x86_register);
    }
    return slots;
}

void append_unwind_info(std::vector<uint8_t>& bytes, const FrameLayout& frame, bool prologue) {
    std::vector<uint8_t> slots = unwind_codes(frame, prologue);
    const size_t count = slots.size() / 2;
    bytes.push_back(kUnwindVersion);
    bytes.push_back(static_cast<uint8_t>(prologue ? frame.allocation_end : 0));
    bytes.push_back(static_cast<uint8_t>(count));
    bytes.push_back(0); // no frame register
    slots.resize((count + count % 2) * 2, 0); // an even number of slots
    bytes.insert(bytes.end(), slots.begin(), slots.end());
}

} // namespace

std::vector<uint8_t> unwind_tables(uint32_t tables_offset, std::span<const CodeRange> ranges,
                                   const FrameLayout& frame) {
    if (ranges.empty()) {
        return {};
    }
    std::vector<uint8_t> bytes(ranges.size() * sizeof(RUNTIME_FUNCTION));
    const auto prologue_info = static_cast<uint32_t>(tables_offset + bytes.size());
    append_unwind_info(bytes, frame, true);
    const auto body_info = static_cast<uint32_t>(tables_offset + bytes.size());
    append_unwind_info(bytes, frame, false);
    for (size_t i = 0; i < ranges.size(); i++) {
        RUNTIME_FUNCTION entry{};
        entry.BeginAddress = ranges[i].begin;
        entry.EndAddress = ranges[i].end;
        entry.UnwindData = ranges[i].starts_with_prologue ? prologue_info : body_info;
        std::memcpy(&bytes[i * sizeof entry], &entry, sizeof entry);
    }
    return bytes;
}

std::unique_ptr<UnwindRegistration> UnwindRegistration::add(uint8_t* block, uint32_t tables_offset,
                                                            size_t range_count) {
    auto* table = reinterpret_cast<PRUNTIME_FUNCTION>(block + tables_offset);
    if (!RtlAddFunctionTable(table, static_cast<DWORD>(range_count), reinterpret_cast<DWORD64>(block))) {
        return nullptr;
    }
    return std::unique_ptr<UnwindRegistration>(new UnwindRegistration(table));
}

UnwindRegistration::~UnwindRegistration() {
    RtlDeleteFunctionTable(static_cast<PRUNTIME_FUNCTION>(registered));
}

} // namespace D64Ovodir::live
