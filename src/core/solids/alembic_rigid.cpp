#include "core/solids/alembic_rigid.h"

#include "core/geometry/alembic/alembic_interface.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/keyframes.h"
#include "core/objects/scene_paths.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/statistics/statistic_register_item.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/math/matrix_utils.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

namespace Merix::Core {

namespace {

/// The transform of the archive object's parent; a damaged transform sample gives the default and a message.
AlembicInterface::Transform readAlembicParentTransform(
    const Abc::IObject& object, double archiveTime, double archiveStep, bool withRates)
{
    try {
        const Abc::IObject parent = object.getParent();
        return withRates ? AlembicInterface::getTransform(parent, archiveTime, archiveStep, true)
                         : AlembicInterface::getTransformAtT(parent, archiveTime, true);
    } catch (const std::exception& error) {
        logCritical(error.what());
    }
    return {};
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

AlembicRigid::AlembicRigid(PluginFactory* factory)
    : SphFileRigid(factory)
    , m_archiveObject(std::make_unique<Abc::IObject>())
{
    objFileItem().setFilter(QStringLiteral("Alembic archive (*.abc)"));
    meshResourceInputSlot().setNumAllowedConnections(0);
    // Cells made while the base classes were built did not reach this class's finalizeCreatedSubsampling.
    for (const std::unique_ptr<UniformRigidSampling>& level : samplings())
        for (std::size_t i = 0; i < level->numSubsamplings(); ++i) {
            RigidParticleSubsampling* cell = level->getSubsampling(i);
            if (!cell->findComponent<AlembicRigidBodySamplingExtension>())
                finalizeCreatedSubsampling(cell);
        }
}

AlembicRigid::~AlembicRigid() = default;

// Properties.

void AlembicRigid::addProperties()
{
    SphFileRigid::addProperties();
    const QString general = QStringLiteral("General");
    addProperty(QStringLiteral("alembicObjectPath"), QStringLiteral("alembic object path"), general,
        QStringLiteral("The path of the object inside the alembic file."), false);
    addProperty(QStringLiteral("loadMeshSamples"), QStringLiteral("load mesh samples"), general,
        QStringLiteral("If false, only the first mesh sample is laoded."), false);
    addProperty(QStringLiteral("loadTransformationSamples"), QStringLiteral("load transformation samples"), general,
        QStringLiteral("If false, no transformation information will be loaded from the Alembic-file."), false);
    addProperty(QStringLiteral("flipTriangleOrientation"), QStringLiteral("flip triangle orientation"), general,
        QStringLiteral(
            "Determines if the triangle orientation should be flipped when loading the mesh from the Alembic-file."),
        false);
    addProperty(QStringLiteral("animationStartTime"), QStringLiteral("animation time offset"), general,
        QStringLiteral("Offset for the alembic sample times."), true);
    addProperty(QStringLiteral("animationTimeFactor"), QStringLiteral("animation time factor"), general,
        QStringLiteral("Factor for the animation time. Allows to play the animation faster or slower."), true);
    setShowInPropertyAndKeyframeEditor("rigidType", false);
}

void AlembicRigid::addPropertyGroups()
{
    SphFileRigid::addPropertyGroups();
    enableDisableProperties();
}

void AlembicRigid::enableDisableProperties()
{
    SphFileRigid::enableDisableProperties();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), !m_loadTransformationSamples);
}

void AlembicRigid::registerStatistics()
{
    SphFileRigid::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    m_loadMeshStatistic
        = registerTiming<units::time::milliseconds, float>(Identifier("Load and Set Mesh", StatisticType::None()), " ");
    m_velocityTimingStatistic = registerTiming<units::time::milliseconds, float>(
        Identifier("Computing Velocities", StatisticType::None()), " ");
}

// Settings.

void AlembicRigid::setAlembicObjectPath(const QString& path)
{
    m_alembicObjectPath = path;
    if (isInitialized())
        updateIObjectAndReloadResources();
}

void AlembicRigid::setLoadMeshSamples(bool load)
{
    if (load == m_loadMeshSamples)
        return;
    m_loadMeshSamples = load;
    setUseParticleVelocities(load);
    if (load && particleSamplingMethod() == Mesh_Independent) {
        setParticleSamplingMethod(Mesh_Thinned);
        setDirtyParticleSampling(true);
        qWarning() << objectName()
                   << ": Automatically switched sampling method to Mesh_Thinned to improve performance.";
    }
    if (!isInitialized())
        return;
    loadAndSetCurrentMesh();
    updateCacheInformation();
    if (SceneContext* owner = sceneContext())
        updatePropertiesBasedOnTimestep(owner->sceneState().m_timeStep);
}

Constants::ReturnType AlembicRigid::setLoadTransformationSamples(bool load)
{
    if (load == m_loadTransformationSamples)
        return Constants::ReturnType::ReturnNotChanged;
    m_loadTransformationSamples = load;
    if (isInitialized()) {
        loadAndSetCurrentTransformation();
        updateCacheInformation();
        if (SceneContext* owner = sceneContext())
            updatePropertiesBasedOnTimestep(owner->sceneState().m_timeStep);
    }
    enableDisableProperties();
    if (SceneContext* owner = sceneContext())
        owner->notifySceneChanged();
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType AlembicRigid::setFlipTriangleOrientation(bool flip)
{
    if (flip == m_flipTriangleOrientation)
        return Constants::ReturnType::ReturnNotChanged;
    m_flipTriangleOrientation = flip;
    if (isInitialized())
        loadAndSetCurrentMesh();
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType AlembicRigid::setAnimationStartTime(double offset)
{
    if (offset == m_animationStartTime)
        return Constants::ReturnType::ReturnNotChanged;
    m_animationStartTime = offset;
    reloadSamples();
    return Constants::ReturnType::ReturnSuccess;
}

void AlembicRigid::setAnimationTimeFactor(double factor)
{
    if (factor == m_animationTimeFactor)
        return;
    m_animationTimeFactor = factor;
    reloadSamples();
}

void AlembicRigid::reloadSamples()
{
    if (!isInitialized())
        return;
    loadAndSetCurrentMesh();
    loadAndSetCurrentTransformation();
    updateCacheInformation();
    if (SceneContext* owner = sceneContext())
        owner->notifySceneChanged();
}

QString AlembicRigid::archivePath() const
{
    if (objFileItem().unspecified())
        return {};
    const FilePath path = objFile();
    if (const SceneContext* owner = sceneContext())
        return owner->serializer().absolutePath(path);
    return objFileItem().absolutePath();
}

Constants::ReturnType AlembicRigid::setObjFile(const FilePath& path)
{
    const QString absolute = scene() ? sceneContext()->serializer().absolutePath(path) : path.m_path;
    const std::optional<FileReadRefusal> refusal = fileReadRefusal(path.m_path.isEmpty() ? QString() : absolute);
    if (refusal && refusal->missing) {
        qCritical() << "File " << absolute << " not found!";
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    // Checked before it replaces the solid's file: a solid never takes an archive it cannot read its mesh from. A
    // FIFO, a device or a folder is refused by its kind before anything opens it.
    const Abc::IObject top = refusal ? Abc::IObject() : AlembicInterface::getTopObject(absolute);
    QString problem = refusal ? refusal->cause.chopped(1)
        : top.valid()         ? QString()
                              : QStringLiteral("it is no Alembic archive that can be read");
    if (top.valid() && !m_alembicObjectPath.isEmpty()) {
        const Abc::IObject object = AlembicInterface::findObject(m_alembicObjectPath, top);
        try {
            const SceneContext* owner = sceneContext();
            static_cast<void>(
                meshOf(object, m_loadMeshSamples && owner ? getAnimationTime(owner->sceneState().m_time) : 0.0));
        } catch (const std::exception& error) {
            problem = QStringLiteral("the mesh of %1 is damaged (%2)")
                          .arg(m_alembicObjectPath, QString::fromUtf8(error.what()));
        }
    }
    if (!problem.isEmpty()) {
        logCritical(QStringLiteral("The file %1 cannot be the archive of %2: %3. The solid keeps its file.")
                        .arg(absolute, objectName(), problem)
                        .toStdString());
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    objFileItem().setPath(path.m_path);
    if (isInitialized())
        updateIObjectAndReloadResources();
    return Constants::ReturnType::ReturnSuccess;
}

// The archive object and the sample range.

void AlembicRigid::updateIObjectAndReloadResources()
{
    if (objFileItem().unspecified())
        return;
    Abc::IObject object = AlembicInterface::getIObject(archivePath(), m_alembicObjectPath);
    if (!object.valid() || object.getHeader().metaData.get("schema") != Abc::IPolyMeshSchema::kTitle)
        object = Abc::IObject();
    *m_archiveObject = object;
    // A path that names no poly mesh is told where it was set or read; a path not yet given (the file set first) only
    // when the solid is initialised without one.
    if (!m_alembicObjectPath.isEmpty())
        tellMissingArchiveObject();
    loadAndSetCurrentMesh();
    loadAndSetCurrentTransformation();
    updateCacheInformation();
}

QString AlembicRigid::missingArchiveObject() const
{
    if (objFileItem().unspecified() || m_archiveObject->valid())
        return {};
    const QString archive = archivePath();
    constexpr std::size_t kMostNamed = 10;
    std::size_t total = 0;
    const std::vector<QString> meshes
        = AlembicInterface::polyMeshPaths(AlembicInterface::getTopObject(archive), kMostNamed, &total);
    QString named;
    for (const QString& mesh : meshes)
        named += (named.isEmpty() ? QString() : QStringLiteral(", ")) + QLatin1Char('"') + mesh + QLatin1Char('"');
    if (total > meshes.size())
        named += QStringLiteral(" and %1 more").arg(total - meshes.size());
    const QString lacks = m_alembicObjectPath.isEmpty()
        ? QStringLiteral("has no \"alembic object path\" naming a poly mesh of the archive %1").arg(archive)
        : QStringLiteral("finds no poly mesh at its \"alembic object path\" \"%1\" in the archive %2")
              .arg(m_alembicObjectPath, archive);
    return QStringLiteral("The Alembic Mesh \"%1\" %2: it has no mesh, and liquid passes through it. Set \"alembic "
                          "object path\" to one of the archive's poly meshes (%3).")
        .arg(objectName(), lacks, total == 0 ? QStringLiteral("it holds none") : named);
}

void AlembicRigid::tellMissingArchiveObject() const
{
    if (const QString missing = missingArchiveObject(); !missing.isEmpty())
        qWarning().noquote() << missing;
}

QString AlembicRigid::runRefusal() const
{
    // No archive at all leaves the solid as meshless as an archive without the object named.
    if (objFileItem().unspecified())
        return QStringLiteral("The Alembic Mesh \"%1\" has no archive: it has no mesh, and liquid passes through it. "
                              "Set its \"path\" to an Alembic archive (.abc), or make it inactive.")
            .arg(objectName());
    return missingArchiveObject();
}

std::pair<double, double> AlembicRigid::findMinAndMaxSampleTimes() const
{
    if (!m_loadMeshSamples && !m_loadTransformationSamples)
        return { 0.0, 0.0 };
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    for (Abc::IObject object = *m_archiveObject; object.valid(); object = object.getParent()) {
        const Abc::MetaData& meta = object.getHeader().metaData;
        std::size_t n = 0;
        Abc::TimeSamplingPtr sampling;
        if (Abc::IXformSchema::matches(meta) && m_loadTransformationSamples) {
            const Abc::IXformSchema schema(object);
            n = schema.getNumSamples();
            sampling = schema.getTimeSampling();
        } else if (Abc::IPolyMeshSchema::matches(meta) && m_loadMeshSamples) {
            const Abc::IPolyMeshSchema schema(object);
            n = schema.getNumSamples();
            sampling = schema.getTimeSampling();
        }
        // A schema without samples has no first or last time.
        if (!sampling || n == 0)
            continue;
        lo = std::min(lo, sampling->getSampleTime(0));
        hi = std::max(hi, sampling->getSampleTime(static_cast<std::int64_t>(n) - 1));
    }
    if (std::abs(m_animationTimeFactor) >= kEpsilon) {
        lo /= m_animationTimeFactor;
        hi /= m_animationTimeFactor;
    }
    return { lo + m_animationStartTime, hi + m_animationStartTime };
}

void AlembicRigid::updateCacheInformation()
{
    if (rigidType() != scripted)
        return;
    const SceneContext* owner = sceneContext();
    if (!owner)
        throwCritical<std::runtime_error>("Alembic Rigid: Scene not set.");
    const auto [lo, hi] = findMinAndMaxSampleTimes();
    const FrameMapper& mapper = objectFrameMapper();
    SphFileRigid::setCacheInformation(mapper.computeFrameNumber(lo), mapper.computeFrameNumber(hi), false);
}

void AlembicRigid::setCacheInformation(int first, int last, bool complete)
{
    if (rigidType() == scripted)
        return;
    SphFileRigid::setCacheInformation(first, last, complete);
}

// Node hooks.

bool AlembicRigid::initInstance(Constants::InitMode mode)
{
    if (!SphFileRigid::initInstance(mode))
        return false;
    updateIObjectAndReloadResources();
    if (m_alembicObjectPath.isEmpty())
        tellMissingArchiveObject();
    if (m_loadMeshSamples && MPI::World::Instance()->implementation().supportsDistributedComputation()) {
        const QString text = objectName()
            + QStringLiteral(" uses the option load mesh samples which is not supported in MPI simulations.");
        logCritical(text.toStdString());
        throw ExceptionHelper::getException(text);
    }
    return true;
}

void AlembicRigid::updateProperties()
{
    SphFileRigid::updateProperties();
    const SceneContext* owner = sceneContext();
    if (!owner)
        return;
    const double a = getAnimationTime(owner->sceneState().m_time);
    if (m_loadTransformationSamples)
        loadAndSetTransformation(a);
    if (m_loadMeshSamples)
        loadAndSetMeshAtT(a);
}

void AlembicRigid::updatePropertiesBasedOnTimestep(double dt)
{
    SphFileRigid::updatePropertiesBasedOnTimestep(dt);
    const SceneContext* owner = sceneContext();
    if (!owner)
        return;
    const double t = owner->sceneState().m_time;
    const double a = getAnimationTime(t);
    const double b = getAnimationTime(t + dt);
    if (m_loadTransformationSamples)
        computeAndSetVelocities(a, b - a);
    if (m_loadMeshSamples) {
        const auto worldAt = [this](double time) {
            Math::vec3d position = this->position();
            Math::quatd rotation;
            Math::vec3d scale = this->scale();
            Keyframes::interpolateGlobalPoseAt(this, time, &position, &rotation, &scale);
            return Math::matrix44f(Math::MatrixUtils::worldTransform(position, rotation, scale));
        };
        const Math::matrix44f m0 = worldAt(t);
        const Math::matrix44f m1 = worldAt(t + dt);
        const IndexedTriMesh next = loadMeshAtT(b);
        updateParticleVelocities(triangleMesh(), next, m0, m1, dt);
        setMaxSpeed(maxSpeed());
    }
    setPendingWorldSpaceParticleUpdate(true);
}

bool AlembicRigid::interpolateLocalPoseAt(double t, Math::vec3d& position, Math::quatd& rotation, Math::vec3d& scale)
{
    if (!m_loadTransformationSamples)
        return SphFileRigid::interpolateLocalPoseAt(t, position, rotation, scale);
    alembicPosAt(t, &position, &rotation, &scale);
    return false;
}

// Transformation.

void AlembicRigid::alembicPosAt(double t, Math::vec3d* position, Math::quatd* rotation, Math::vec3d* scale) const
{
    const AlembicInterface::Transform transform
        = readAlembicParentTransform(*m_archiveObject, getAnimationTime(t), 0.0, false);
    *position = transform.position;
    *rotation = transform.orientation;
    if (transform.scale[0] > 0.0 && transform.scale[1] > 0.0 && transform.scale[2] > 0.0)
        *scale = transform.scale;
}

void AlembicRigid::loadAndSetTransformation(double archiveTime)
{
    const AlembicInterface::Transform transform = readAlembicParentTransform(*m_archiveObject, archiveTime, 0.0, false);
    setPosition(transform.position);
    // A zero scale (no transform parent) is refused: the solid keeps its own.
    setScale(transform.scale);
    setFullLocalOrientationQuat(transform.orientation);
}

void AlembicRigid::loadAndSetTransformationAtT(double archiveTime, double archiveStep)
{
    const AlembicInterface::Transform transform
        = readAlembicParentTransform(*m_archiveObject, archiveTime, archiveStep, true);
    setPosition(transform.position);
    setScale(transform.scale);
    setFullLocalOrientationQuat(transform.orientation);
    setLinearVelocity(transform.linearVelocity * m_animationTimeFactor);
    setAngularVelocity(transform.angularVelocity * m_animationTimeFactor);
    setScalingVelocity(transform.scalingVelocity * m_animationTimeFactor);
}

void AlembicRigid::computeAndSetVelocities(double archiveTime, double archiveStep)
{
    const AlembicInterface::Transform transform
        = readAlembicParentTransform(*m_archiveObject, archiveTime, archiveStep, true);
    setLinearVelocity(transform.linearVelocity * m_animationTimeFactor);
    setAngularVelocity(transform.angularVelocity * m_animationTimeFactor);
    setScalingVelocity(transform.scalingVelocity * m_animationTimeFactor);
}

void AlembicRigid::loadAndSetCurrentTransformation()
{
    const SceneContext* owner = sceneContext();
    if (!m_loadTransformationSamples || !owner)
        return;
    const double t = owner->sceneState().m_time;
    const double a = getAnimationTime(t);
    const double b = getAnimationTime(t + owner->sceneState().m_timeStep);
    loadAndSetTransformationAtT(a, b - a);
}

// Mesh samples.

IndexedTriMesh AlembicRigid::loadMeshAtT(double u) const
{
    try {
        return meshOf(*m_archiveObject, u);
    } catch (const std::exception& error) {
        logCritical(error.what());
        return IndexedTriMesh();
    }
}

IndexedTriMesh AlembicRigid::meshOf(const Abc::IObject& object, double u) const
{
    IndexedTriMesh result;
    if (!object.valid() || object.getHeader().metaData.get("schema") != Abc::IPolyMeshSchema::kTitle)
        return result;
    {
        const Abc::IPolyMeshSchema schema(object);
        const auto n = static_cast<std::int64_t>(schema.getNumSamples());
        if (n == 0)
            return result;
        const Abc::TimeSamplingPtr sampling = schema.getTimeSampling();
        const std::int64_t f = sampling->getFloorIndex(u, n).first;
        const std::int64_t next = std::min(f + 1, n - 1);
        const auto read = [&](std::int64_t index) {
            AlembicInterface::IPolyMeshSamplePtrs sample;
            AlembicInterface::getSample(schema, sample, Abc::ISampleSelector(index));
            IndexedTriMesh mesh;
            AlembicInterface::polyMeshSampleToTriMesh(sample, mesh, m_flipTriangleOrientation);
            return mesh;
        };
        IndexedTriMesh a = read(f);
        if (next == f)
            return a;
        const IndexedTriMesh b = read(next);
        const double tf = sampling->getSampleTime(f);
        const double s = (u - tf) / (sampling->getSampleTime(next) - tf);
        if (s < 0.0)
            return a;
        if (s > 1.0)
            return b;
        interpolateTriMesh(&result, a, b, s);
    }
    return result;
}

void AlembicRigid::interpolateTriMesh(
    IndexedTriMesh* out, const IndexedTriMesh& a, const IndexedTriMesh& b, double s) const
{
    *out = a;
    if (static_cast<std::uint32_t>(a.getNumTriangles()) != static_cast<std::uint32_t>(b.getNumTriangles())) {
        logCritical("Different number of triangles.");
        return;
    }
    // A later sample with fewer vertices would be read past its end.
    if (a.getNumVertices() != b.getNumVertices()) {
        logCritical("Different number of vertices.");
        return;
    }
    Math::vec3f* target = out->getPositions().data();
    const Math::vec3f* pa = a.getPositions().data();
    const Math::vec3f* pb = b.getPositions().data();
    const auto count = static_cast<std::int64_t>(a.getNumVertices());
    const double r = 1.0 - s;
#pragma omp parallel for schedule(static) default(none) shared(target, pa, pb, count, r, s)
    for (std::int64_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k)
            target[i][k] = static_cast<float>(static_cast<double>(pa[i][k]) * r)
                + static_cast<float>(static_cast<double>(pb[i][k]) * s);
    out->getDirtyFlag().setDirty();
}

void AlembicRigid::loadAndSetMeshAtT(double u)
{
    const auto start = std::chrono::steady_clock::now();
    m_triMesh.resize(0, 0);
    m_triMesh = loadMeshAtT(u);
    meshCreated();
    if (m_loadMeshStatistic) {
        m_loadMeshStatistic->updateForAverageReduction();
        m_loadMeshStatistic->logFloat(static_cast<float>(millisecondsSince(start)));
    }
}

void AlembicRigid::loadAndSetCurrentMesh()
{
    if (!m_loadMeshSamples) {
        loadAndSetMeshAtT(0.0);
        return;
    }
    if (const SceneContext* owner = sceneContext())
        loadAndSetMeshAtT(getAnimationTime(owner->sceneState().m_time));
}

} // namespace Merix::Core
