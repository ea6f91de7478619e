// Code handles against real prebuilt libraries, the API version rule, and the
// redirection of a real host function.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "D64Ovodir/context.hpp"
#include "recomp/mod_code.hpp"
#include "recomp/mods.hpp"
#include "temp_folder.hpp"

namespace {

using recomp::mods::CodeModLoadError;
using recomp::mods::DynamicLibrary;
using recomp::mods::DynamicLibraryCodeHandle;
using recomp::mods::GuestFunction;

// --- the API version rule ----------------------------------------------------

TEST(ModApiVersion, OnlyVersionOneIsAccepted) {
    // Each row gives a version, the result expected for it and the text that detail must hold
    // afterwards. detail starts as "kept", so a row expecting "kept" checks that the call leaves
    // detail untouched.
    struct Row {
        uint32_t version;
        CodeModLoadError expected;
        std::string detail;
    };
    // Only 1 is accepted. 0xFFFFFFFF is reported as no version at all and leaves detail alone.
    // Every other rejected value writes its decimal form into detail, including 0xFFFFFFFE, one
    // below it, as 4294967294.
    const Row rows[] = {
        {1, CodeModLoadError::Good, "kept"},
        {0, CodeModLoadError::UnsupportedApiVersion, "0"},
        {2, CodeModLoadError::UnsupportedApiVersion, "2"},
        {0xFFFFFFFEu, CodeModLoadError::UnsupportedApiVersion, "4294967294"},
        {0xFFFFFFFFu, CodeModLoadError::NoSpecifiedApiVersion, "kept"},
    };
    for (const Row& row : rows) {
        // Reset for every row, so a detail written by one row cannot make the next row pass or
        // fail.
        std::string detail = "kept";
        EXPECT_EQ(recomp::mods::validate_api_version(row.version, detail), row.expected) << row.version;
        EXPECT_EQ(detail, row.detail) << row.version;
    }
}

// --- prebuilt libraries --------------------------------------------------------

// The Context a prebuilt library was made from: function 0 named, function 1
// unnamed, two imports and one section.
D64Ovodir::Context prebuilt_context() {
    // What matters here are the counts the prebuilt libraries are checked against: two functions,
    // two imports and one section. Only function 0 gets a name; function 1 keeps an empty one,
    // which is why it is found as mod_func_1 below.
    D64Ovodir::Context context;
    context.functions.resize(2);
    context.functions[0].name = "mod_alpha";
    context.import_symbols.resize(2);
    context.sections.resize(1);
    return context;
}

recomp::mods::ModCodeHandleInputs test_inputs() {
    // 41 becomes the handle's base event index, which every test reads back through
    // get_base_event_index.
    recomp::mods::ModCodeHandleInputs inputs = recomp::mods::runtime_code_inputs(41);
    return inputs;
}

template <class T>
T library_variable(const DynamicLibrary& library, const char* name) {
    // Reads a variable of the library, not a function. The symbol's address points at storage
    // holding a T, and its bytes are copied out. When the symbol is missing, the expectation fails
    // and a value-initialised T comes back, so the caller's own comparison reports it rather than
    // dereferencing null.
    void* address = library.get_symbol(name);
    EXPECT_NE(address, nullptr) << name;
    T value{};
    if (address != nullptr) std::memcpy(&value, address, sizeof(T));
    return value;
}

// Counts the calls that reach counting_import. It is reset just before the one call being
// measured.
int import_calls = 0;
void counting_import(uint8_t*, recomp_context*) { import_calls++; }

TEST(DynamicLibraryCodeHandle, BindsACompleteLibrary) {
    const D64Ovodir::Context context = prebuilt_context();
    // ASSERT rather than EXPECT: if the handle did not bind, every later check of the library's
    // variables would fail for that one reason.
    DynamicLibraryCodeHandle handle{PREBUILT_MOD_COMPLETE, context, test_inputs()};
    ASSERT_TRUE(handle.good());
    EXPECT_EQ(handle.get_api_version(), 1u);
    EXPECT_EQ(handle.get_base_event_index(), 41u);

    // The same library, seen from outside the handle.
    DynamicLibrary view{PREBUILT_MOD_COMPLETE};
    // Opening the same path again is expected to reach the library the handle bound, so what the
    // handle wrote into it can be read through view.
    ASSERT_TRUE(view.loaded());
    // Binding wrote the host's own get_function and do_break addresses into the library's pointer
    // variables. It also pointed reference_section_addresses at the host's section_addresses
    // array.
    EXPECT_EQ(library_variable<void*>(view, "get_function"), reinterpret_cast<void*>(&get_function));
    EXPECT_EQ(library_variable<void*>(view, "do_break"), reinterpret_cast<void*>(&do_break));
    EXPECT_EQ(library_variable<int32_t*>(view, "reference_section_addresses"), section_addresses);

    // 0x81000400 cast to int32_t is a negative value. The library's own section_addresses[0] must
    // then hold that same bit pattern.
    handle.set_local_section_address(0, static_cast<int32_t>(0x81000400u));
    EXPECT_EQ(static_cast<const int32_t*>(view.get_symbol("section_addresses"))[0],
              static_cast<int32_t>(0x81000400u));

    // Function 1 has no name and is found as mod_func_1; function 0 calls
    // import 0 once it is bound.
    EXPECT_EQ(reinterpret_cast<void*>(recomp::mods::host_function(handle.get_function_handle(1))),
              view.get_symbol("mod_func_1"));
    // Import 0 is what function 0 calls. Binding it to counting_import and calling function 0 once
    // must raise the count by exactly one.
    handle.set_imported_function(0, &counting_import);
    import_calls = 0;
    // Memory is passed as nullptr, since only the import call is observed.
    recomp_context ctx{};
    recomp::mods::host_function(handle.get_function_handle(0))(nullptr, &ctx);
    EXPECT_EQ(import_calls, 1);
}

TEST(DynamicLibraryCodeHandle, AnIncompleteLibraryIsRefusedWithoutBeingWritten) {
    struct Row {
        const char* path;
        const char* why;
    };
    // Each library lacks something prebuilt_context requires. Binding must fail without writing
    // any of the library's variables.
    const Row rows[] = {
        {PREBUILT_MOD_MISSING_FUNCTION, "a mod function is missing"},
        {PREBUILT_MOD_SHORT_IMPORTS, "its import array is shorter than the imports"},
    };
    const D64Ovodir::Context context = prebuilt_context();
    for (const Row& row : rows) {
        DynamicLibraryCodeHandle handle{row.path, context, test_inputs()};
        EXPECT_FALSE(handle.good()) << row.why;
        DynamicLibrary view{row.path};
        ASSERT_TRUE(view.loaded()) << row.why;
        // base_event_index keeps the value the library was built with instead of 41, and both
        // pointer variables stay null. Together they show the refusal came before any write.
        EXPECT_EQ(library_variable<uint32_t>(view, "base_event_index"), 0xDEADu) << row.why;
        EXPECT_EQ(library_variable<void*>(view, "get_function"), nullptr) << row.why;
        EXPECT_EQ(library_variable<int32_t*>(view, "reference_section_addresses"), nullptr) << row.why;
    }
}

TEST(DynamicLibraryCodeHandle, ReportsTheLibrarysApiVersion) {
    const D64Ovodir::Context context = prebuilt_context();
    // A library that declares no API version still binds, and its version reads as no_api_version.
    // One declaring 2 reports 2; judging that value is left to validate_api_version.
    DynamicLibraryCodeHandle absent{PREBUILT_MOD_NO_API_VERSION, context, test_inputs()};
    EXPECT_TRUE(absent.good());
    EXPECT_EQ(absent.get_api_version(), recomp::mods::no_api_version);
    DynamicLibraryCodeHandle two{PREBUILT_MOD_API_VERSION_2, context, test_inputs()};
    EXPECT_EQ(two.get_api_version(), 2u);
}

TEST(DynamicLibraryCodeHandle, AMissingLibraryIsNotGood) {
    const D64Ovodir::Context context = prebuilt_context();
    // Two ways to be not good: a path that exists nowhere, and set_bad() on a handle that did
    // bind.
    DynamicLibraryCodeHandle handle{"no_such_library_anywhere.offline.so", context, test_inputs()};
    EXPECT_FALSE(handle.good());
    DynamicLibraryCodeHandle bad{PREBUILT_MOD_COMPLETE, context, test_inputs()};
    bad.set_bad();
    EXPECT_FALSE(bad.good());
}

TEST(LiveRecompilerCodeHandle, AnEmptyContextCompilesAndReportsVersionOne) {
    const D64Ovodir::Context context;
    // An empty Context has nothing to compile, yet the handle is good. It reports API version 1
    // and keeps base event index 41 from its inputs.
    recomp::mods::LiveRecompilerCodeHandle handle{context, test_inputs(), {}, {}, {}, false};
    EXPECT_TRUE(handle.good());
    EXPECT_EQ(handle.get_api_version(), 1u);
    EXPECT_EQ(handle.get_base_event_index(), 41u);
}

// --- native libraries ------------------------------------------------------------

#ifdef _WIN32
constexpr const char* library_extension = ".dll";
#else
// A native library is found by its name plus this extension, so every copy below carries it.
constexpr const char* library_extension = ".so";
#endif

TEST(NativeLibraries, LoadFromBesideTheModAndBindTheirExports) {
    namespace fs = std::filesystem;
    // Each test works in its own temporary folder, so copies from one test never collide with
    // another's.
    krvl_test::TempFolder folder{"krvl_native_libs"};
    // The mod sits in "mods"; a library one folder up must stay out of reach.
    fs::create_directories(folder / "mods");
    const std::string ext = library_extension;
    // Three copies go beside the mod in "mods". The fourth goes one folder up, where only the
    // escaping names below would reach it.
    fs::copy_file(PREBUILT_MOD_COMPLETE, folder / "mods" / ("native" + ext));
    fs::copy_file(PREBUILT_MOD_API_VERSION_2, folder / "mods" / ("v2" + ext));
    fs::copy_file(PREBUILT_MOD_NO_API_VERSION, folder / "mods" / ("nover" + ext));
    fs::copy_file(PREBUILT_MOD_COMPLETE, folder / ("outside" + ext));
    // Absolute path of the outside copy, without its extension; load_native_library adds the
    // extension itself.
    const std::string outside_absolute = (folder / "outside").string();

    // libraries_loaded counts the records added to native_libraries. A load that fails inside the
    // mods folder, even on a missing file, still adds one. A name refused for leaving the folder
    // adds none.
    struct Row {
        std::string name;
        std::vector<std::string> exports;
        CodeModLoadError expected;
        std::string detail;
        size_t libraries_loaded; // records added to the mod's library list
    };
    // The detail texts differ by error. A missing export is library:export. A bad version is the
    // file name with ":2". A missing version is the bare file name, and a duplicate is just the
    // export's name. Escaping names are echoed with the extension added.
    const Row rows[] = {
        {"native", {"mod_alpha", "mod_func_1"}, CodeModLoadError::Good, "", 1},
        {"native", {"mod_alpha", "mod_alpha"}, CodeModLoadError::DuplicateExport, "mod_alpha", 1},
        {"native", {"nope"}, CodeModLoadError::FailedToFindNativeExport, "native:nope", 1},
        {"v2", {}, CodeModLoadError::UnsupportedApiVersion, "v2" + ext + ":2", 1},
        {"nover", {}, CodeModLoadError::NoSpecifiedApiVersion, "nover" + ext, 1},
        {"missing", {}, CodeModLoadError::FailedToLoadNativeLibrary, "missing" + ext, 1},
        // Names that leave the mods folder are refused before anything loads.
        {"../outside", {}, CodeModLoadError::FailedToLoadNativeLibrary, "../outside" + ext, 0},
        {"..\\outside", {}, CodeModLoadError::FailedToLoadNativeLibrary, "..\\outside" + ext, 0},
        {outside_absolute, {}, CodeModLoadError::FailedToLoadNativeLibrary, outside_absolute + ext, 0},
        {"\\\\server\\share\\native", {}, CodeModLoadError::FailedToLoadNativeLibrary,
         "\\\\server\\share\\native" + ext, 0},
        {"C:native", {}, CodeModLoadError::FailedToLoadNativeLibrary, "C:native" + ext, 0},
        {"..", {}, CodeModLoadError::FailedToLoadNativeLibrary, ".." + ext, 0},
    };
    // One ModContext serves every row, but each row builds a new ModHandle, so libraries and
    // exports never carry over from one row to the next.
    recomp::mods::ModContext context;
    for (const Row& row : rows) {
        recomp::mods::ModManifest manifest;
        // The mod's root path places it in "mods". The library names of the rows resolve against
        // that folder.
        manifest.mod_root_path = folder / "mods" / "a_mod.nrm";
        recomp::mods::ModHandle mod{context, std::move(manifest), recomp::config::Config{}, {}, {}, {}};
        std::string detail;
        EXPECT_EQ(mod.load_native_library({row.name, row.exports}, detail), row.expected) << row.name;
        EXPECT_EQ(detail, row.detail) << row.name;
        EXPECT_EQ(mod.native_libraries.size(), row.libraries_loaded) << row.name;
        if (row.expected == CodeModLoadError::Good) {
            // Starts null, so the non-null check that follows shows get_export_function filled it
            // in.
            recomp::mods::FunctionHandle function{static_cast<GuestFunction*>(nullptr)};
            EXPECT_TRUE(mod.get_export_function("mod_func_1", function));
            EXPECT_NE(recomp::mods::host_function(function), nullptr);
        }
    }
}

// A mod's native libraries share one export table, filled library by library
// within one code load: each library's exports stay reachable, and a name
// that a second library repeats is a duplicate.
TEST(NativeLibraries, EveryLibraryOfAModKeepsItsExports) {
    namespace fs = std::filesystem;
    // Both libraries are copies of one prebuilt library, so each can export mod_alpha and
    // mod_func_1.
    krvl_test::TempFolder folder{"krvl_native_libs_two"};
    const std::string ext = library_extension;
    fs::copy_file(PREBUILT_MOD_COMPLETE, folder / ("first" + ext));
    fs::copy_file(PREBUILT_MOD_COMPLETE, folder / ("second" + ext));
    struct Row {
        std::vector<std::string> second_exports;
        CodeModLoadError expected;
        std::string detail;
    };
    // The second row lists mod_alpha again for the second library. Because the first library
    // already entered it, the load reports DuplicateExport naming it.
    const Row rows[] = {
        {{"mod_func_1"}, CodeModLoadError::Good, ""},
        {{"mod_func_1", "mod_alpha"}, CodeModLoadError::DuplicateExport, "mod_alpha"},
    };
    recomp::mods::ModContext context;
    for (const Row& row : rows) {
        recomp::mods::ModManifest manifest;
        manifest.mod_root_path = folder / "a_mod.nrm";
        recomp::mods::ModHandle mod{context, std::move(manifest), recomp::config::Config{}, {}, {}, {}};
        std::string detail;
        ASSERT_EQ(mod.load_native_library({"first", {"mod_alpha"}}, detail), CodeModLoadError::Good) << detail;
        EXPECT_EQ(mod.load_native_library({"second", row.second_exports}, detail), row.expected);
        EXPECT_EQ(detail, row.detail);
        // Even after a duplicate, both libraries stay recorded, and the exports entered before it
        // remain reachable with their host functions.
        EXPECT_EQ(mod.native_libraries.size(), 2u);
        for (const char* name : {"mod_alpha", "mod_func_1"}) {
            recomp::mods::FunctionHandle function{static_cast<GuestFunction*>(nullptr)};
            EXPECT_TRUE(mod.get_export_function(name, function)) << name;
            EXPECT_NE(recomp::mods::host_function(function), nullptr) << name;
        }
    }
}

// --- redirecting a host function ------------------------------------------------

// Long enough (more than 16 bytes of code) to be redirected.
__attribute__((noinline)) void patch_target(uint8_t*, recomp_context* ctx) {
    // Three stores with distinct values let the test tell the original body, which sets r2, r3 and
    // r4, from the replacement, which sets only r2.
    ctx->r2 = 0x1111;
    ctx->r3 = 0x2222;
    ctx->r4 = 0x3333;
}
__attribute__((noinline)) void patch_replacement(uint8_t*, recomp_context* ctx) { ctx->r2 = 0x9999; }

TEST(PatchFunc, RedirectsARealFunctionAndRestoresIt) {
    // volatile makes the compiler load the pointer at each call instead of calling or inlining
    // patch_target directly. A direct or inlined call would run the compiled body and never see
    // the rewritten bytes.
    GuestFunction* volatile target = &patch_target;
    // The function's leading bytes, copied before patching. They are compared against afterwards
    // and are what unpatch_func restores.
    const recomp::mods::PatchData saved = recomp::mods::save_func_bytes(target);

    ASSERT_TRUE(recomp::mods::patch_func(target, &patch_replacement));
    const auto* bytes = reinterpret_cast<const uint8_t*>(target);
    // Two fixed bytes come first. Bytes 2 to 9 hold the replacement's address, least significant
    // byte first, which is how the loop below rebuilds it. Then come two more fixed bytes at 10
    // and 11.
    EXPECT_EQ(bytes[0], 0x48);
    EXPECT_EQ(bytes[1], 0xB8);
    uint64_t address = 0;
    for (int i = 0; i < 8; i++) address |= uint64_t{bytes[2 + i]} << (8 * i);
    EXPECT_EQ(address, reinterpret_cast<uint64_t>(&patch_replacement));
    EXPECT_EQ(bytes[10], 0xFF);
    EXPECT_EQ(bytes[11], 0xE0);
    // Only the first 12 bytes change; bytes 12 to 15 of the 16 saved ones stay as they were.
    EXPECT_EQ(std::memcmp(bytes + 12, saved.data() + 12, 4), 0);

    recomp_context ctx{};
    target(nullptr, &ctx);
    EXPECT_EQ(ctx.r2, 0x9999u);
    // r3 stays 0 because the replacement writes only r2; the original body would have written
    // 0x2222.
    EXPECT_EQ(ctx.r3, 0u);

    ASSERT_TRUE(recomp::mods::unpatch_func(target, saved));
    // After unpatching, all 16 bytes match the saved copy. A call through the same pointer then
    // runs the original body again, overwriting the 0x9999 left in r2.
    EXPECT_EQ(std::memcmp(bytes, saved.data(), 16), 0);
    target(nullptr, &ctx);
    EXPECT_EQ(ctx.r2, 0x1111u);
    EXPECT_EQ(ctx.r4, 0x3333u);
}

} // namespace
