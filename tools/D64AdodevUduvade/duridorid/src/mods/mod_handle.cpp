// One opened mod.
#include "D64Ovodir/context.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

// Every input is moved in, which leaves the caller's manifest, config, game indices, content types
// and thumbnail moved-from. Each handle creates its own recompiler context.
ModHandle::ModHandle(const ModContext& context, ModManifest&& manifest_in, recomp::config::Config&& config_in,
                     std::vector<uint64_t>&& game_indices_in, std::vector<ModContentTypeId>&& content_types_in,
                     std::vector<char>&& thumbnail_in)
    : manifest(std::move(manifest_in)),
      config(std::move(config_in)),
      recompiler_context(std::make_unique<D64Ovodir::Context>()),
      content_types(std::move(content_types_in)),
      thumbnail(std::move(thumbnail_in)),
      game_indices(std::move(game_indices_in)) {
    // A mod is toggleable while the game runs only when all of its content is.
    for (ModContentTypeId id : content_types) {
        // The constructor only ever clears runtime_toggleable, never sets it, so a mod with no
        // content types keeps the value the field starts with.
        if (!context.is_content_runtime_toggleable(id)) {
            runtime_toggleable = false;
            break;
        }
    }
}

ModHandle::ModHandle(ModHandle&&) noexcept = default;
ModHandle& ModHandle::operator=(ModHandle&&) noexcept = default;
ModHandle::~ModHandle() = default;

// Builds an independent value from the manifest and the toggle flag, so the details stay usable
// after the handle changes or is destroyed.
ModDetails ModHandle::get_details() const {
    return ModDetails{
        .mod_id = manifest.mod_id,
        .display_name = manifest.display_name,
        .description = manifest.description,
        .short_description = manifest.short_description,
        .version = manifest.version,
        .authors = manifest.authors,
        .dependencies = manifest.dependencies,
        .runtime_toggleable = runtime_toggleable,
        .enabled_by_default = manifest.enabled_by_default,
        .custom_gamemode = manifest.custom_gamemode,
    };
}

} // namespace recomp::mods
