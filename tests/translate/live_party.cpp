/*
 * Turns MIPS functions into a LiveProgram of host code for the tests. machine_inputs wires the
 * test machine's runtime services into the generator. compile_live translates every function of a
 * Context in one LiveGenerator batch and pairs each resulting host function with its vram.
 * compile_live_words first wraps raw instruction words in a one-section Context.
 */
#include "live_party.hpp"

#include <sstream>

#include "recomp.h"

namespace translate_test {

// Linear search: returns the first function whose vram matches, or null when none starts there.
recomp_func_t* LiveProgram::func(uint32_t vram) const {
    for (const TranslatedFunction& f : functions) {
        if (f.vram == vram) {
            return f.func;
        }
    }
    return nullptr;
}

D64Ovodir::LiveGeneratorInputs machine_inputs() {
    D64Ovodir::LiveGeneratorInputs inputs;
    inputs.cop0_status_write = &cop0_status_write;
    inputs.cop0_status_read = &cop0_status_read;
    inputs.switch_error = &switch_error;
    inputs.do_break = &do_break;
    inputs.get_function = &get_function;
    inputs.syscall_handler = &recomp_syscall_handler;
    inputs.pause_self = &pause_self;
    return inputs;
}

std::unique_ptr<LiveProgram> compile_live(const D64Ovodir::Context& context, std::string& error) {
    D64Ovodir::LiveGenerator generator(context.functions.size(), machine_inputs());
    std::vector<std::vector<uint32_t>> statics(context.sections.size());
    std::ostringstream text;
    for (size_t i = 0; i < context.functions.size(); i++) {
        // All functions share one generator so calls between them can be linked; the first failure
        // abandons the batch.
        if (!D64Ovodir::recompile_function_live(generator, context, i, text, statics, false)) {
            error = "translation failed: " + context.functions[i].name;
            return nullptr;
        }
    }
    auto program = std::make_unique<LiveProgram>();
    program->output = generator.finish();
    if (!program->output.good) {
        error = "finish failed";
        return nullptr;
    }
    for (size_t i = 0; i < context.functions.size(); i++) {
        // output.functions follows the order of context.functions, so entry i pairs with function
        // i's vram; names stay empty.
        program->functions.push_back({"", context.functions[i].vram, program->output.functions[i]});
    }
    // The table points into the functions vector, which must not grow afterwards.
    program->table = {program->functions.data(), program->functions.size()};
    return program;
}

std::unique_ptr<LiveProgram> compile_live_words(const uint32_t* words, size_t count, uint32_t vram,
                                                std::string& error) {
    D64Ovodir::Context context;
    D64Ovodir::Section section;
    section.ram_addr = 0x80000000u;
    section.size = 0x10000;
    context.sections.push_back(section);
    context.rom.assign(0x10000, 0);
    D64Ovodir::Function func;
    func.vram = vram;
    // The rom offset is vram minus the section base, so it fits the 0x10000-byte rom only for vram
    // below 0x80010000.
    func.rom = vram - 0x80000000u;
    func.name = "live_function";
    for (size_t i = 0; i < count; i++) {
        // Words are stored byte-swapped, so callers pass instruction values: 0x03E00008 is stored
        // as 0x0800E003.
        func.words.push_back(__builtin_bswap32(words[i]));
    }
    context.functions_by_vram[vram].push_back(0);
    context.functions.push_back(std::move(func));
    return compile_live(context, error);
}

} // namespace translate_test
