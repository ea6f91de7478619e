// What an opened mod offers other mods once its code is loaded: exports,
// events and the native libraries it brings.
#include "D64Ovodir/context.hpp"
#include "recomp/files.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

#ifdef _WIN32
constexpr const char* native_library_extension = ".dll";
#else
constexpr const char* native_library_extension = ".so";
#endif

} // namespace

CodeModLoadError ModHandle::load_native_library(const NativeLibraryManifest& lib_manifest, std::string& error_param) {
    const std::string file_name = lib_manifest.name + native_library_extension;
    // A library name from a manifest names a file beside the mod: never a
    // path that climbs out of the mods folder, an absolute path or a share.
    if (!recomp::is_plain_file_name(lib_manifest.name)) {
        error_param = file_name;
        return CodeModLoadError::FailedToLoadNativeLibrary;
    }
    const std::filesystem::path path = manifest.mod_root_path.parent_path() / file_name;
    native_libraries.push_back(std::make_unique<DynamicLibrary>(path));
    const DynamicLibrary& library = *native_libraries.back();
    if (!library.loaded()) {
        error_param = file_name;
        return CodeModLoadError::FailedToLoadNativeLibrary;
    }
    std::string version_detail;
    const CodeModLoadError version_error = validate_api_version(library.api_version, version_detail);
    if (version_error != CodeModLoadError::Good) {
        error_param = version_error == CodeModLoadError::UnsupportedApiVersion ? file_name + ":" + version_detail
                                                                               : file_name;
        return version_error;
    }
    // The table holds the exports of every library of the mod: load_mod_code
    // empties it once per code load, before the first library, so a name
    // that another library of the mod already exports is a duplicate.
    for (const std::string& name : lib_manifest.exports) {
        if (native_library_exports.contains(name)) {
            error_param = name;
            return CodeModLoadError::DuplicateExport;
        }
        void* address = library.get_symbol(name.c_str());
        if (address == nullptr) {
            error_param = lib_manifest.name + ":" + name;
            return CodeModLoadError::FailedToFindNativeExport;
        }
        native_library_exports.emplace(name, reinterpret_cast<GuestFunction*>(address));
    }
    return CodeModLoadError::Good;
}

void ModHandle::populate_exports() {
    for (size_t index : recompiler_context->exported_funcs) {
        exported_funcs.emplace(recompiler_context->functions[index].name, index);
    }
}

void ModHandle::populate_events() {
    for (size_t i = 0; i < recompiler_context->event_symbols.size(); i++) {
        events_by_name.emplace(recompiler_context->event_symbols[i].name, i);
    }
}

bool ModHandle::get_export_function(const std::string& name, FunctionHandle& function) const {
    if (auto it = exported_funcs.find(name); it != exported_funcs.end()) {
        function = code_handle->get_function_handle(it->second);
        return true;
    }
    if (auto it = native_library_exports.find(name); it != native_library_exports.end()) {
        function = it->second;
        return true;
    }
    return false;
}

bool ModHandle::get_global_event_index(const std::string& name, size_t& index) const {
    auto it = events_by_name.find(name);
    if (it == events_by_name.end()) {
        return false;
    }
    index = it->second + code_handle->get_base_event_index();
    return true;
}

size_t ModHandle::num_exports() const { return recompiler_context->exported_funcs.size(); }
size_t ModHandle::num_events() const { return recompiler_context->event_symbols.size(); }

} // namespace recomp::mods
