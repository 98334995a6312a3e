#pragma once

#include "core/objects/connections.h"
#include "core/rendering/surface_material.h"
#include "core/utility/color32.h"
#include "core/utility/file_path.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

namespace Storage {
class VariableStorageItem;
}

/// A surface material that projects an image file onto a plane: the plane connected to "UVGenerator" maps
/// each hit point to texture coordinates, and the texel, blended by its alpha, replaces the base colour. All
/// shading after that is the surface material's. Points outside the plane's square keep the base colour, so the
/// texture does not repeat.
class TextureMaterial : public SurfaceMaterial
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::FilePath textureFile READ textureFile WRITE setTextureFile)

public:
    explicit TextureMaterial(PluginFactory* factory);
    /// Disconnects the plane before the slot goes.
    ~TextureMaterial() override;

    /// The file as stored (relative to the cache directory where possible).
    FilePath textureFile() const;
    /// Stores the path and reads the image at once from its absolute path; a file that cannot be read (or no
    /// file) leaves no texture, and the material shades as a surface material. Not while a frame renders.
    void setTextureFile(const FilePath& path);

    /// The base colour (texture over the override or hit colour), then the surface material's shading.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) override;
    /// The colour the surface shading starts from at `intersection`: `base` with the texel at the hit's
    /// plane coordinates blended over it by the texel's alpha, or `base` alone.
    Math::vec3f texturedColor(const Math::vec3f& base, const Renderer::TracerIntersection& intersection) const;

    std::int32_t textureWidth() const { return m_textureWidth; }
    std::int32_t textureHeight() const { return m_textureHeight; }
    const std::vector<Color32>& texturePixels() const { return m_texturePixels; }
    UVGeneratorSlot::Input& uvGeneratorInputSlot() { return m_uvGeneratorSlot; }

protected:
    void addProperties() override;

private:
    Storage::VariableStorageItem* m_textureFileItem = nullptr;
    std::int32_t m_textureWidth = 0;
    std::int32_t m_textureHeight = 0;
    std::vector<Color32> m_texturePixels;
    UVGeneratorSlot::Input m_uvGeneratorSlot;
};

} // namespace Merix::Core
