// Build-time tool: translates every function of a MIPS ELF file into C text
// with the recompiler's C generator and lists them in a table.
//   translate_gen_c <elf> <output> <name prefix> <table name>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "D64Ovodir/generator.hpp"
#include "elf_context.hpp"

// Writes a prototype for every function first, so bodies can call each other in any order. Then it
// writes each translated body, then a table of symbol, vram and function under the given name.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <elf> <output> <name prefix> <table name>\n", argv[0]);
        return 2;
    }
    translate_test::LoadedElf elf;
    std::string error;
    if (!translate_test::load_elf(argv[1], elf, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const std::string prefix = argv[3];
    const std::string table = argv[4];
    D64Ovodir::Context context = translate_test::build_context(elf, prefix);

    std::ostringstream text;
    text << "#include \"recomp.h\"\n#include \"translated_table.hpp\"\n\n";
    for (const D64Ovodir::Function& f : context.functions) {
        text << "RECOMP_FUNC void " << f.name << "(uint8_t* rdram, recomp_context* ctx);\n";
    }
    text << "\n";
    // One list per section is handed to recompile_function. Any entry left once all functions are
    // done is reported as a call where no function starts, and the tool exits 1.
    std::vector<std::vector<uint32_t>> statics(context.sections.size());
    for (size_t i = 0; i < context.functions.size(); i++) {
        // A failure exits before the output file is opened, so no partial file is written.
        if (!D64Ovodir::recompile_function(context, i, text, statics, false)) {
            std::fprintf(stderr, "%s: translating %s failed\n", argv[1], elf.functions[i].symbol.c_str());
            return 1;
        }
        text << "\n";
    }
    for (const auto& list : statics) {
        if (!list.empty()) {
            std::fprintf(stderr, "%s: calls to addresses where no function starts\n", argv[1]);
            return 1;
        }
    }
    text << "static const translate_test::TranslatedFunction " << table << "_functions[] = {\n";
    for (size_t i = 0; i < context.functions.size(); i++) {
        char line[256];
        std::snprintf(line, sizeof line, "    {\"%s\", 0x%08XU, %s},\n", elf.functions[i].symbol.c_str(),
                      context.functions[i].vram, context.functions[i].name.c_str());
        text << line;
    }
    // The extern declaration comes before the definition because a const object at namespace scope
    // otherwise has internal linkage in C++, and other files could not link to the table.
    text << "};\nextern const translate_test::TranslatedProgram " << table << ";\n"
         << "const translate_test::TranslatedProgram " << table << " = {" << table << "_functions, "
         << context.functions.size() << "};\n";

    std::ofstream out(argv[2], std::ios::binary);
    out << text.str();
    out.close();
    // Exits 1 if the write or close failed.
    return out ? 0 : 1;
}
