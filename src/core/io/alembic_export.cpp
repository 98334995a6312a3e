#include "core/io/alembic_export.h"

#include "core/geometry/alembic/alembic_interface.h"
#include "core/objects/spatial.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/alembic_rigid.h"
#include "core/solids/rigid.h"
#include "core/timing/scene_state.h"
#include "core/utility/progress_interface.h"
#include "core/utility/version.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

namespace Merix::Core {

const char* const AlembicExport::kDescription = "Calvento particle-based fluid simulation";

namespace {

/// Moves the scene's time as the scene handler does: a different time becomes the current one, the old one
/// the previous one; the same time only marks the time valid.
void moveSceneTime(SceneState& state, double time)
{
    if (time != state.m_time) {
        state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
        state.m_time = time;
    }
    state.m_timeValid = true;
}

/// The solid and every transform parent above it show the saved state of the scene's current time.
void bringUpToDate(Spatial* solid)
{
    for (Spatial* object = solid; object; object = object->transformParent()) {
        object->loadFrameDataIfNecessary(true);
        object->updateProperties();
    }
}

/// The start of `frame` in the segment that holds it: the last segment starting at or before it, else the first.
double segmentFrameTime(const FrameMapper& mapper, std::uint32_t frame)
{
    const std::vector<FrameMapper::Entry>& entries = mapper.entries();
    const auto f = static_cast<double>(frame);
    const FrameMapper::Entry* segment = &entries.front();
    for (const FrameMapper::Entry& entry : entries)
        if (entry.frame <= f)
            segment = &entry;
    return segment->time + (f - segment->frame) / segment->rate;
}

/// Brings the scene back to the time it had and the solid up to date when it leaves scope, also while an error
/// unwinds; an error of that restoring is then dropped, so that the first one reaches the caller.
class SceneTimeRestorer
{
public:
    SceneTimeRestorer(SceneState& state, Spatial* solid)
        : m_state(state)
        , m_solid(solid)
        , m_time(state.m_time)
        , m_uncaught(std::uncaught_exceptions())
    { }
    SceneTimeRestorer(const SceneTimeRestorer&) = delete;
    SceneTimeRestorer& operator=(const SceneTimeRestorer&) = delete;
    ~SceneTimeRestorer() noexcept(false)
    {
        if (m_restored)
            return;
        if (std::uncaught_exceptions() == m_uncaught) {
            restore();
            return;
        }
        try {
            restore();
        } catch (...) { }
    }
    void restore()
    {
        m_restored = true;
        moveSceneTime(m_state, m_time);
        bringUpToDate(m_solid);
    }

private:
    SceneState& m_state;
    Spatial* m_solid;
    double m_time;
    int m_uncaught;
    bool m_restored = false;
};

} // namespace

bool AlembicExport::alembicExport(std::uint32_t firstFrame, std::uint32_t lastFrame, QList<Spatial*> objects,
    const QString& fileName, ProgressInterface* progress) const
{
    qInfo() << "Export of frames " << firstFrame << "to " << lastFrame << " with Alembic to file " << fileName;
    std::optional<Abc::OArchive> archive;
    try {
        const std::string application = "Calvento v" + MerixCore::getVersion().toString().toStdString();
        archive.emplace(QFile::encodeName(fileName).toStdString(), application, kDescription);
    } catch (const std::exception&) {
        qCritical() << "Something went wrong when creating the alembic-archive.";
        return false;
    }
    Abc::OObject top = archive->getTop();
    if (progress)
        progress->setProgressRange(0, static_cast<int>(objects.size()));
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (progress)
            progress->setProgress(static_cast<int>(i));
        exportObject(objects[i], top, firstFrame, lastFrame);
    }
    if (!archive->close()) {
        qCritical() << "Could not write the alembic-archive" << fileName;
        return false;
    }
    return true;
}

void AlembicExport::exportObject(
    Spatial* object, Abc::OObject& parent, std::uint32_t firstFrame, std::uint32_t lastFrame) const
{
    if (auto* solid = dynamic_cast<Rigid*>(object)) {
        exportRigid(solid, parent, firstFrame, lastFrame);
        return;
    }
    qCritical() << "Could not export " << (object ? object->objectName() : QString())
                << ", because Object-Type ist not yet supported.";
}

void AlembicExport::exportRigid(
    Rigid* solid, Abc::OObject& parent, std::uint32_t firstFrame, std::uint32_t lastFrame) const
{
    Scene* scene = solid->scene();
    if (!scene) {
        qCritical() << "Could not export " << solid->objectName() << ", because it belongs to no scene.";
        return;
    }
    SceneState& state = scene->sceneState();
    const FrameMapper& mapper = state.m_simulationFrameMapper;
    double fastest = 0.0;
    for (const FrameMapper::Entry& entry : mapper.entries())
        fastest = std::max(fastest, entry.rate);
    const double dt = 1.0 / fastest;

    const std::string name = solid->objectName().toUtf8().toStdString();
    Abc::OXform xform(parent, "XForm_of_" + name);
    Abc::OPolyMesh mesh(xform, name);
    const bool alembicSolid = dynamic_cast<AlembicRigid*>(solid) != nullptr;
    if (!alembicSolid)
        AlembicInterface::writeTriMeshToPolymesh(solid->triangleMesh(), mesh, true);

    SceneTimeRestorer restorer(state, solid);
    if (lastFrame >= firstFrame) {
        for (std::uint64_t f = firstFrame; f <= lastFrame; ++f) {
            moveSceneTime(state, segmentFrameTime(mapper, static_cast<std::uint32_t>(f)));
            bringUpToDate(solid);
            // Both keep the translation at positions 12 to 14: the values are copied as they are.
            const Math::matrix44d& world = solid->transform();
            Abc::XformOp op;
            op.type = Abc::XformOp::Matrix;
            op.values.assign(world.data(), world.data() + 16);
            Abc::XformSample sample;
            sample.ops.push_back(std::move(op));
            xform.getSchema().set(sample);
            if (alembicSolid)
                AlembicInterface::writeTriMeshToPolymesh(solid->triangleMesh(), mesh, true);
        }
    }
    restorer.restore();

    const Abc::TimeSampling sampling = Abc::TimeSampling::uniform(dt, static_cast<double>(firstFrame) * dt);
    xform.getSchema().setTimeSampling(sampling);
    if (alembicSolid)
        mesh.getSchema().setTimeSampling(sampling);
}

} // namespace Merix::Core
