// Rebuilding hooked base-game functions is not available in this build: a
// load that needs it fails instead of running hooks that would never fire.
#include "recomp/mods.hpp"

namespace recomp::mods {

std::vector<ModLoadErrorDetails> ModContext::regenerate_with_hooks(
    const std::vector<std::pair<HookDefinition, size_t>>&, const SectionVromMap&, const BasePatchedFuncs&,
    std::span<const uint8_t>) {
    return {ModLoadErrorDetails{"", ModLoadError::FailedToLoadCode, error_to_string(CodeModLoadError::InternalError)}};
}

} // namespace recomp::mods
