// DWARF call frame information (an .eh_frame image: one CIE, one FDE per
// code range, a zero terminator), registered with the unwinder of the C++
// runtime (libgcc) through __register_frame.
#include "unwind_tables.hpp"

#include <cstring>

extern "C" void __register_frame(void* eh_frame);
extern "C" void __deregister_frame(void* eh_frame);

namespace D64Ovodir::live {

namespace {

// Call frame instructions and encodings (DWARF 4, section 6.4.2; the .eh_frame
// pointer encodings of the LSB).
constexpr uint8_t kAdvanceLoc = 0x40;  // low 6 bits: the delta
constexpr uint8_t kAdvanceLoc1 = 0x02; // one byte of delta follows
constexpr uint8_t kOffset = 0x80;      // low 6 bits: the register
constexpr uint8_t kDefCfa = 0x0C;
constexpr uint8_t kDefCfaOffset = 0x0E;
constexpr uint8_t kNop = 0x00;
constexpr uint8_t kPcRelativeSigned4 = 0x1B; // DW_EH_PE_pcrel | DW_EH_PE_sdata4
constexpr uint8_t kDwarfRsp = 7;
constexpr uint8_t kDwarfReturnAddress = 16;
constexpr int kDataAlignment = -8;

// DWARF numbers of the x86-64 registers, by hardware number.
constexpr uint8_t kDwarfRegister[16] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};

class Writer {
public:
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u32(uint32_t v) {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(&bytes[at], &v, 4);
    }
    void uleb(uint32_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            u8(v != 0 ? (b | 0x80) : b);
        } while (v != 0);
    }
    void put_u32(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    // Pads an entry that began (with its length field) at `start` to a
    // multiple of 8 bytes, then writes its length.
    void close_entry(size_t start) {
        while ((bytes.size() - start) % 8 != 0) {
            u8(kNop);
        }
        put_u32(start, static_cast<uint32_t>(bytes.size() - start - 4));
    }
};

// The canonical frame address is rsp + `cfa_offset`; a register pushed when
// it was rsp + n sits at CFA - n.
void saved_at(Writer& w, uint8_t x86_register, uint32_t cfa_offset) {
    w.u8(kOffset | kDwarfRegister[x86_register & 15]);
    w.uleb(cfa_offset / -kDataAlignment);
}

void advance(Writer& w, uint32_t delta) {
    if (delta < 64) {
        w.u8(static_cast<uint8_t>(kAdvanceLoc | delta));
    } else {
        w.u8(kAdvanceLoc1);
        w.u8(static_cast<uint8_t>(delta));
    }
}

void frame_instructions(Writer& w, const CodeRange& range, const FrameLayout& frame) {
    uint32_t cfa_offset = 8; // the return address
    uint32_t at = 0;
    for (const FramePush& push : frame.pushes) {
        cfa_offset += 8;
        if (range.starts_with_prologue) {
            advance(w, push.end_offset - at);
            at = push.end_offset;
            w.u8(kDefCfaOffset);
            w.uleb(cfa_offset);
        }
        saved_at(w, push.x86_register, cfa_offset);
    }
    if (range.starts_with_prologue) {
        advance(w, frame.allocation_end - at);
    }
    w.u8(kDefCfaOffset);
    w.uleb(cfa_offset + frame.allocation_bytes);
}

} // namespace

std::vector<uint8_t> unwind_tables(uint32_t tables_offset, std::span<const CodeRange> ranges,
                                   const FrameLayout& frame) {
    if (ranges.empty()) {
        return {};
    }
    Writer w;
    // The CIE: augmentation "zR" with pc-relative code addresses, so the
    // tables hold no absolute address.
    const size_t cie = w.bytes.size();
    w.u32(0);
    w.u32(0); // CIE id
    w.u8(1);  // version
    for (char c : {'z', 'R', '\0'}) {
        w.u8(static_cast<uint8_t>(c));
    }
    w.uleb(1);                                     // code alignment
    w.u8(static_cast<uint8_t>(kDataAlignment & 0x7F)); // -8 as SLEB128
    w.u8(kDwarfReturnAddress);
    w.uleb(1); // augmentation data: the pointer encoding
    w.u8(kPcRelativeSigned4);
    w.u8(kDefCfa);
    w.uleb(kDwarfRsp);
    w.uleb(8);
    w.u8(kOffset | kDwarfReturnAddress);
    w.uleb(1);
    w.close_entry(cie);
    for (const CodeRange& range : ranges) {
        const size_t fde = w.bytes.size();
        w.u32(0);
        w.u32(static_cast<uint32_t>(fde + 4 - cie)); // back to the CIE
        const uint32_t field = tables_offset + static_cast<uint32_t>(w.bytes.size());
        w.u32(range.begin - field); // pc-relative start
        w.u32(range.end - range.begin);
        w.uleb(0); // no augmentation data
        frame_instructions(w, range, frame);
        w.close_entry(fde);
    }
    w.u32(0); // terminator
    return w.bytes;
}

std::unique_ptr<UnwindRegistration> UnwindRegistration::add(uint8_t* block, uint32_t tables_offset, size_t) {
    void* eh_frame = block + tables_offset;
    __register_frame(eh_frame);
    return std::unique_ptr<UnwindRegistration>(new UnwindRegistration(eh_frame));
}

UnwindRegistration::~UnwindRegistration() {
    __deregister_frame(registered);
}

} // namespace D64Ovodir::live
