#include "core/rendering/texture_material.h"

#include "core/rendering/tracer_records.h"
#include "core/solids/sph_plane.h"
#include "core/storage/storage_item.h"
#include "core/utility/image.h"
#include "core/utility/qt_helper_tools.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

namespace {

/// The file-dialog filter of the image formats the engine reads.
QString textureFileFilter()
{
    const QtHelperTools* tools = QtHelperTools::Instance();
    return QtHelperTools::getDialogFileTypeFilter(tools->getImageReaderFormatSuffixes(),
        tools->getImageReaderFormatDescriptions(), true, QStringLiteral("Image"));
}

} // namespace

TextureMaterial::TextureMaterial(PluginFactory* factory)
    : SurfaceMaterial(factory)
    , m_uvGeneratorSlot(this, this)
{
    m_uvGeneratorSlot.setLabel(QStringLiteral("UVGenerator"));
    addBuiltInSlot(&m_uvGeneratorSlot);
    m_textureFileItem = registerStorage(
        Storage::variableFile(textureFileFilter(), QStringLiteral("Images"), Storage::Category::Resources));
}

TextureMaterial::~TextureMaterial()
{
    m_uvGeneratorSlot.deleteAllConnections(true);
    removeBuiltInSlot(&m_uvGeneratorSlot);
}

void TextureMaterial::addProperties()
{
    SurfaceMaterial::addProperties();
    addProperty(QStringLiteral("textureFile"), QStringLiteral("texture file"), QStringLiteral("Material properties"),
        QStringLiteral("Sets the texture file."), false);
}

FilePath TextureMaterial::textureFile() const
{
    return m_textureFileItem->filePathObj();
}

void TextureMaterial::setTextureFile(const FilePath& path)
{
    m_textureFileItem->setPath(path.m_path);
    const QString absolute = m_textureFileItem->absolutePath();
    // Clearing the file is no failed read: nothing is opened and the texture goes.
    Image image = absolute.isEmpty() ? Image(0, 0) : Image(absolute.toUtf8());
    m_textureWidth = image.m_Width;
    m_textureHeight = image.m_Height;
    m_texturePixels = std::move(image.m_Pixels);
}

Math::vec3f TextureMaterial::texturedColor(const Math::vec3f& base, const Renderer::TracerIntersection& I) const
{
    if (m_texturePixels.empty() || m_uvGeneratorSlot.size() == 0)
        return base;
    using PlaneSide = UVGeneratorSlot::Input::Mirror;
    const SphPlane* plane = static_cast<const PlaneSide*>(m_uvGeneratorSlot.getConnection(0))->getSlotObject();
    if (!plane)
        return base;
    const Math::vec3f P = I.ray.origin() + I.ray.direction() * I.hit.m_Distance;
    double u = 0.0;
    double v = 0.0;
    try {
        plane->computeBarycentricCoordinates(P, u, v);
    } catch (const std::domain_error&) {
        // A plane without orientation maps nothing (its critical message is logged); an exception must not
        // leave a rendering thread.
        return base;
    }
    // Also false for NaN coordinates of a plane without extent.
    if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0))
        return base;
    const auto row = static_cast<std::int64_t>(v * static_cast<double>(m_textureHeight - 1));
    const auto column = static_cast<std::int64_t>(u * static_cast<double>(m_textureWidth - 1));
    const Math::vec<4, float> texel
        = m_texturePixels[static_cast<std::size_t>(row * m_textureWidth + column)].asRgbaF();
    const float alpha = texel[3];
    return Math::vec3f(texel[0], texel[1], texel[2]) * alpha + base * (1.0f - alpha);
}

Renderer::ShadedColor TextureMaterial::getColor(
    Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection, Renderer::RandomEngine* engine)
{
    const Math::vec3f base = overrideColor() ? color().asRgbF() : intersection.color;
    return SurfaceMaterial::getColor(renderer, texturedColor(base, intersection), intersection, engine);
}

} // namespace Merix::Core
