#include "core/sensors/sensor_plane.h"

#include "core/geometry/mesh_cache.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_scene.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/image.h"
#include "core/utility/ray.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Merix::Core {

void SensorPlane::reinitializeField()
{
    DataFieldWrapper<float>::reinitializeField();
    setInactiveCells();
}

void SensorPlane::setInactiveCells()
{
    if (!m_field)
        return;
    switch (m_imageInput) {
    case ImageInput::image:
        setInactiveCellsFromImage();
        break;
    case ImageInput::trimesh:
        setInactiveCellsFromTriangleMeshes();
        break;
    case ImageInput::all:
        break;
    }
}

void SensorPlane::setInactiveCellsFromImage()
{
    const QString name = objectName();
    if (m_activeCellsImageItem->unspecified()) {
        qWarning().noquote().nospace() << name << ": "
                                       << "\"active cells\" is set to \"image\", but no image path is given.";
        return;
    }
    const QString path = m_activeCellsImageItem->absolutePath();
    if (const std::optional<FileReadRefusal> refusal = fileReadRefusal(path)) {
        // What is there, when something is: a FIFO would keep the image's reader waiting.
        if (refusal->notRegular)
            qCritical().noquote().nospace() << name << ": " << path << " is no file: " << refusal->cause;
        else
            qCritical().noquote().nospace() << name << ": " << path << " is no file.";
        return;
    }
    const Image image(path.toUtf8());
    if (image.m_Pixels.empty() || image.m_Width <= 0 || image.m_Height <= 0) {
        qCritical().noquote().nospace() << name << ": " << path << " could not be opened or is empty.";
        return;
    }
    const int nx = m_field->width();
    const int nz = m_field->height();
    const auto w = static_cast<int>(image.m_Width);
    const auto h = static_cast<int>(image.m_Height);
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < nz; ++j) {
            // std::lround rounds halves away from zero.
            const auto px = static_cast<int>(std::clamp(
                std::lround(static_cast<float>(w - 1) * static_cast<float>(i) * (1.0f / static_cast<float>(nx))), 0L,
                static_cast<long>(w - 1)));
            const auto py = static_cast<int>(std::clamp(
                std::lround(static_cast<float>(j) * (1.0f / static_cast<float>(nz)) * static_cast<float>(h - 1)), 0L,
                static_cast<long>(h - 1)));
            const Color32& pixel = image.m_Pixels[static_cast<std::size_t>(px) + static_cast<std::size_t>(py) * w];
            m_field->at(i, j).active = pixel.asGray() < 255;
        }
}

void SensorPlane::setInactiveCellsFromTriangleMeshes()
{
    std::vector<std::shared_ptr<MeshCache<TriangleSurfaceFast>>> caches;
    BVHScene<TriangleSurfaceFast> triangles;
    std::size_t triangleCount = 0;
    m_triangleMeshSlot.forEachConnectedObject([&](SphRigid* solid) {
        if (!solid)
            return;
        auto cache = std::make_shared<MeshCache<TriangleSurfaceFast>>();
        cache->m_Mesh = &solid->triangleMesh();
        cache->m_Transform = solid->transform();
        triangleCount += solid->triangleMesh().getNumTriangles();
        triangles.addMeshCache(cache);
        caches.push_back(std::move(cache));
    });
    const int nx = m_field->width();
    const int nz = m_field->height();
    if (triangleCount == 0) {
        for (FieldEntry& entry : m_field->data())
            entry.active = false;
        return;
    }
    triangles.buildBVH();
    updateWorldTransform();
    Math::vec3d n = storedGlobalOrientation().rotatedVector(Math::vec3d(0.0, 1.0, 0.0));
    n.normalize();
    const Math::vec3f normal = Math::cast<float>(n);
    std::vector<BVHScene<TriangleSurfaceFast>::Hit> hits;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < nz; ++j) {
            const Math::vec3f centre = Math::cast<float>(worldCellCenter(i, j));
            bool hit = false;
            for (const Math::vec3f& direction : { normal, -normal }) {
                hits.clear();
                triangles.rayIntersectAll(Ray(centre, direction), hits);
                hit = hit
                    || std::any_of(hits.begin(), hits.end(), [](const auto& h) { return h.second.m_Distance > 0.0f; });
            }
            m_field->at(i, j).active = hit;
        }
}

void SensorPlane::setImageInput(ImageInput value)
{
    m_imageInput = value;
    m_activeCellsImageItem->setActive(value == ImageInput::image);
    setPropertyGroupEnabled(QStringLiteral("Image"), value == ImageInput::image);
    if (isInitialized()) {
        reinitializeField();
        markForReevaluation();
    }
}

void SensorPlane::setActiveCellsImagePath(const FilePath& filePath)
{
    m_activeCellsImageItem->setPath(filePath.m_path);
    if (isInitialized()) {
        reinitializeField();
        markForReevaluation();
    }
}

FilePath SensorPlane::activeCellsImagePath() const
{
    return m_activeCellsImageItem->filePathObj();
}

void SensorPlane::updateTriMeshActiveCells()
{
    if (m_tearingDown || behavior() == NodeState::inactive || !isInitialized() || m_imageInput != ImageInput::trimesh)
        return;
    setInactiveCells();
    markForReevaluation();
}

void SensorPlane::saveCellStatusInImage(const QString& fileName) const
{
    if (!m_field)
        return;
    const int nx = m_field->width();
    const int nz = m_field->height();
    Image image(nx, nz);
    const std::size_t count = static_cast<std::size_t>(nx) * static_cast<std::size_t>(nz);
    const auto& entries = m_field->data();
#pragma omp parallel for schedule(static) default(none) shared(image, entries, count)
    for (std::size_t n = 0; n < count; ++n)
        image.m_Pixels[n] = entries[n].active ? Color32(0, 0, 0, 255) : Color32(255, 255, 255, 255);
    if (!image.save(fileName.toUtf8()))
        throwCritical<FileIOException>(QStringLiteral("The image \"%1\" of the sensor \"%2\" could not be written (the "
                                                      "message before tells why).")
                                           .arg(fileName, objectName())
                                           .toStdString());
}

} // namespace Merix::Core
