// The functions of a translated test program, as the build's C-text tool
// lists them at the end of the generated file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recomp.h"

namespace translate_test {

struct TranslatedFunction {
    const char* symbol;   // the function's ELF symbol
    uint32_t vram;
    recomp_func_t* func;
};

struct TranslatedProgram {
    const TranslatedFunction* functions;
    size_t count;
};

} // namespace translate_test
