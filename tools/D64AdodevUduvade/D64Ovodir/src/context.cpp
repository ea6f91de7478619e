/*
 * Implements moving a Context and registering event symbols. Each member is handed to the target
 * and the source is reset to a fresh value. Event symbols live in their own vector under
 * event_section_index, and the name map stores each symbol's position in that vector, so both must
 * be updated together.
 */
#include "D64Ovodir/context.hpp"

#include <utility>

namespace D64Ovodir {

namespace {

// Moves a member and leaves the source in its default state, so that a
// moved-from Context is the same as a fresh one.
template <typename T>
void take(T& dst, T& src, T empty = T{}) {
    dst = std::move(src);
    src = std::move(empty);
}

} // namespace

Context::Context(Context&& other) noexcept {
    *this = std::move(other);
}

Context& Context::operator=(Context&& o) noexcept {
    // Without this check, take would move each member into itself and then reset it, emptying the
    // object.
    if (this == &o) {
        return *this;
    }
    take(reference_sections, o.reference_sections);
    take(reference_symbols, o.reference_symbols);
    take(reference_symbols_by_name, o.reference_symbols_by_name);
    take(keep_all_reference_relocs, o.keep_all_reference_relocs);
    take(sections, o.sections);
    take(functions, o.functions);
    take(section_functions, o.section_functions);
    take(functions_by_vram, o.functions_by_vram);
    take(section_redirects, o.section_redirects);
    take(rom, o.rom);
    // This flag resets to true rather than to a value-initialised false.
    take(skip_jal_addend_check, o.skip_jal_addend_check, true);
    take(lookup_all_jals, o.lookup_all_jals);
    take(indices_by_name, o.indices_by_name);
    take(dependencies, o.dependencies);
    take(dependencies_by_name, o.dependencies_by_name);
    take(import_symbols, o.import_symbols);
    take(dependency_events, o.dependency_events);
    take(dependency_events_by_name, o.dependency_events_by_name);
    take(dependency_imports_by_name, o.dependency_imports_by_name);
    take(replacements, o.replacements);
    take(exported_funcs, o.exported_funcs);
    take(callbacks, o.callbacks);
    take(event_symbols, o.event_symbols);
    take(hooks, o.hooks);
    take(trace_mode, o.trace_mode);
    return *this;
}

void Context::add_event_symbol(const std::string& name) {
    // The index is the size before push_back, which is the slot the new symbol is about to fill;
    // with three event symbols, the new one gets index 3. A repeated name repoints the map entry,
    // and the older vector entry stays.
    reference_symbols_by_name[name] = SymbolReference{event_section_index, event_symbols.size()};
    event_symbols.push_back(ReferenceSymbol{name, event_section_index, 0, true});
}

} // namespace D64Ovodir
