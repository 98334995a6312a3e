#pragma once

// Scenes saved in a folder with one cube solid of the rigid manager, for the tests of the sampling cache and the
// extension data files; a second scene on the same folder is the saved scene opened again.

#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"
#include "solids/solid_test_support.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Merix::Test {

/// A cube solid named "Cube" of the rigid manager in a scene saved in `folder`, sampled at spacing 0.1, set up as a
/// new object or, with FromData, as one read from the scene file with `sceneStamp` as its scene sampling timestamp.
/// The scene simulates, as during a run (the sampling cache is written only then).
class CacheScene
{
public:
    CacheScene(const QString& folder, bool lazy, double edge,
        Core::Constants::InitMode mode = Core::Constants::InitMode::New, std::uint64_t sceneStamp = 0)
        : solid(edge)
    {
        Core::SceneSerializer& serializer = managed.scene.serializer();
        serializer.setSaveDir(Core::FilePath(folder));
        serializer.setSceneFilePath(Core::FilePath(folder + QStringLiteral("/flow.mxscene")));
        QDir(folder).mkpath(QStringLiteral("flow"));
        serializer.setCacheDir(Core::FilePath(QStringLiteral(".")));
        managed.scene.setInitialized();
        // As a run's preparation samples, which writes the cache: readers of stored frames leave it alone.
        managed.scene.sceneState().m_isSimulating = true;
        solid.setObjectName(QStringLiteral("Cube"));
        solid.setManager(managed.root.simulationManager()->rigidManager());
        solid.setSpacing(0.1);
        solid.setAllowLazySampling(lazy);
        managed.enter(&solid);
        solid.initialize(mode);
        if (mode == Core::Constants::InitMode::FromData)
            solid.setSceneSamplingTimestamp(sceneStamp);
    }
    ~CacheScene() { managed.leaveScene(); }
    CacheScene(const CacheScene&) = delete;
    CacheScene& operator=(const CacheScene&) = delete;

    Core::UniformRigidSampling& base() { return *solid.getUniformSamplingForLevel(0); }
    Core::RigidParticleSubsampling& cell(std::size_t i) { return *base().getSubsampling(i); }
    /// The cells in the order of their regions' lower corners, farthest from the origin first: on a cube that just
    /// exceeds one cell per side (edge 6.6 at spacing 0.1), the first ones hold only thin strips of its faces.
    std::vector<std::size_t> cellsFarthestFirst()
    {
        std::vector<std::size_t> order(base().numSubsamplings());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        const auto key = [this](std::size_t i) {
            const Math::vec3f& corner = cell(i).region().min();
            return corner[0] + corner[1] + corner[2];
        };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
        return order;
    }
    /// Samples cell `i` as the collider does and lists it among the active cells.
    Core::RigidParticleSubsampling& generateCell(std::size_t i)
    {
        Core::UniformRigidSampling::CachedSamplingResources resources;
        Core::RigidParticleSubsampling& c = cell(i);
        solid.generateBoundarySamplingForSubrigid(&c, resources);
        c.setRelevant(true);
        solid.updateRelevantSubsamplingsByCollider();
        return c;
    }

    ManagedScene managed;
    CubeSolid solid;
};

/// A path or name as a debug stream shows a text value.
inline QString quotedText(const std::string& text)
{
    return QStringLiteral("\"") + QString::fromStdString(text) + QStringLiteral("\"");
}

inline QByteArray fileBytes(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Replaces the file by a new one: truncating a written file would make some file systems put its old blocks on
/// the disk first, which the loops over damaged files would wait for every time.
inline void writeFileBytes(const std::string& path, const QByteArray& bytes)
{
    QFile::remove(QString::fromStdString(path));
    QFile file(QString::fromStdString(path));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

template <class T>
T valueAt(const QByteArray& bytes, std::size_t offset)
{
    T value {};
    if (offset + sizeof(T) <= static_cast<std::size_t>(bytes.size()))
        std::memcpy(&value, bytes.constData() + offset, sizeof(T));
    return value;
}

template <class T>
void putValueAt(QByteArray& bytes, std::size_t offset, const T& value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline std::vector<Math::vec3f> objectSpacePositionsOf(const Core::RigidParticleSubsampling& cell)
{
    const Math::vec3f* positions = cell.objectSpacePositions();
    return std::vector<Math::vec3f>(positions, positions + cell.getNumParticles());
}

} // namespace Merix::Test
