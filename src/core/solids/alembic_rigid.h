#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_file_rigid.h"
#include "core/utility/math/matrix.h"

#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace Abc {
class IObject;
}

/// The surface records of one cell of an Alembic solid: for every boundary particle where on the mesh it was
/// created ("Barycentric Coordinate" and "triangle,vertex,edge"), and a use of the cell's "Velocity" column,
/// which receives the particles' own velocities.
///
/// Code c < T: triangle c, weights (x, y) of its first two vertices. T ≤ c < T + V: vertex c − T. T + V ≤ c:
/// edge c − T − V of the solid's edge list, (x, y) = (r, 1 − r) with r the distance from its first vertex over
/// its length. T and V are the triangle and vertex counts of the mesh that was sampled.
class AlembicRigidBodySamplingExtension : public RigidParticleSubsamplingComponent
{
public:
    explicit AlembicRigidBodySamplingExtension(RigidParticleSubsampling* cell);
    ~AlembicRigidBodySamplingExtension() override;
    AlembicRigidBodySamplingExtension(const AlembicRigidBodySamplingExtension&) = delete;
    AlembicRigidBodySamplingExtension& operator=(const AlembicRigidBodySamplingExtension&) = delete;

    BufferSet::TypedBufferRef<Math::vec2d>& barycentric() { return m_barycentric; }
    BufferSet::TypedBufferRef<std::uint32_t>& codes() { return m_codes; }

private:
    BufferSet::TypedBufferRef<Math::vec2d> m_barycentric;
    BufferSet::TypedBufferRef<std::uint32_t> m_codes;
};

/// A mesh-file solid whose file is an Alembic archive: its mesh is one poly-mesh object of the archive
/// ("alembicObjectPath"), its placement the transform samples of that object's parent. The scene's time t reads
/// the archive at (t − "animationStartTime") × "animationTimeFactor". With
/// "loadMeshSamples" the mesh follows the archive's mesh samples, blended between them, and every boundary
/// particle moves with its point of the deforming surface (alembic_rigid_velocities.cpp).
class AlembicRigid : public SphFileRigid
{
    Q_OBJECT
    Q_PROPERTY(QString alembicObjectPath READ alembicObjectPath WRITE setAlembicObjectPath)
    Q_PROPERTY(bool loadMeshSamples READ loadMeshSamples WRITE setLoadMeshSamples)
    Q_PROPERTY(bool loadTransformationSamples READ loadTransformationSamples WRITE setLoadTransformationSamples)
    Q_PROPERTY(bool flipTriangleOrientation READ flipTriangleOrientation WRITE setFlipTriangleOrientation)
    Q_PROPERTY(double animationStartTime READ animationStartTime WRITE setAnimationStartTime)
    Q_PROPERTY(double animationTimeFactor READ animationTimeFactor WRITE setAnimationTimeFactor)

public:
    /// One triangle sample waiting for its particle: the weights of the triangle's first two vertices.
    struct PendingTriangleSample
    {
        double w0 = 0.0;
        double w1 = 0.0;
        std::uint64_t triangle = 0;
    };

    /// Below this, factors and steps count as zero: nothing is divided by them.
    static constexpr double kEpsilon = 2.220446049250313e-15;

    explicit AlembicRigid(PluginFactory* factory = nullptr);
    ~AlembicRigid() override;

    // Settings.
    const QString& alembicObjectPath() const { return m_alembicObjectPath; }
    /// Reopens the archive object once initialised.
    Q_INVOKABLE void setAlembicObjectPath(const QString& path);
    Q_INVOKABLE bool loadMeshSamples() const { return m_loadMeshSamples; }
    /// Also switches the boundary particles' own velocities, and Mesh_Independent sampling to Mesh_Thinned.
    Q_INVOKABLE void setLoadMeshSamples(bool load);
    Q_INVOKABLE bool loadTransformationSamples() const { return m_loadTransformationSamples; }
    Q_INVOKABLE Constants::ReturnType setLoadTransformationSamples(bool load);
    Q_INVOKABLE bool flipTriangleOrientation() const { return m_flipTriangleOrientation; }
    Q_INVOKABLE Constants::ReturnType setFlipTriangleOrientation(bool flip);
    Q_INVOKABLE double animationStartTime() const { return m_animationStartTime; }
    /// A NaN always counts as a change.
    Q_INVOKABLE Constants::ReturnType setAnimationStartTime(double offset);
    Q_INVOKABLE double animationTimeFactor() const { return m_animationTimeFactor; }
    Q_INVOKABLE void setAnimationTimeFactor(double factor);
    /// Once initialised: the current mesh and transformation again, the cache range, and the scene changed.
    void reloadSamples();

    /// The archive file: ReturnCannotOpenFile with "File <path> not found!" unless a file exists at the
    /// absolute path, and with a critical message naming the problem, the solid keeping its file and its mesh,
    /// when the file is no readable archive or the mesh at "alembicObjectPath" cannot be read from it. The archive
    /// object reopens once initialised.
    Q_INVOKABLE Constants::ReturnType setObjFile(const Merix::Core::FilePath& path) override;
    using SphFileRigid::setObjFile;

    // Archive time.
    double getAnimationTime(double t) const { return (t - m_animationStartTime) * m_animationTimeFactor; }
    /// The first and last sample times, in scene time, of the mesh and transform samples in use; (0, 0) with
    /// both switches off. A schema without samples contributes nothing.
    std::pair<double, double> findMinAndMaxSampleTimes() const;
    /// A scripted solid's cache range becomes the frames of the sample range; "Alembic Rigid: Scene not set."
    /// (std::runtime_error) without a scene.
    void updateCacheInformation();
    /// The archive object found at "alembicObjectPath" when it is a poly mesh, else the empty object; then the
    /// current mesh, transformation and cache range.
    void updateIObjectAndReloadResources();
    /// The poly-mesh object in use, or the empty object.
    const Abc::IObject& archiveObject() const { return *m_archiveObject; }
    /// With an archive set but no poly mesh found at "alembicObjectPath" (none given, or none there): the text that
    /// names the solid, the path and the archive's poly meshes; empty otherwise. The solid then has no mesh, and
    /// liquid passes through it.
    QString missingArchiveObject() const;
    /// missingArchiveObject, or the want of an archive at all: a run with a solid that has no surface is refused.
    QString runRefusal() const override;

    // Transformation.
    /// The parent's transform at the archive time of scene time t. An object without a transform parent
    /// gives no scale: `scale` then keeps the value it came with.
    void alembicPosAt(double t, Math::vec3d* position, Math::quatd* rotation, Math::vec3d* scale) const;
    void loadAndSetTransformation(double archiveTime);
    /// The pose at `archiveTime` and the velocities over the step, each rate times "animationTimeFactor".
    void loadAndSetTransformationAtT(double archiveTime, double archiveStep);
    void computeAndSetVelocities(double archiveTime, double archiveStep);
    void loadAndSetCurrentTransformation();

    // Mesh samples.
    /// The mesh at archive time u: the floor and the next sample blended, the first before the first sample,
    /// the last after the last one; empty without a poly-mesh object. A damaged sample gives an empty mesh and
    /// a critical message.
    IndexedTriMesh loadMeshAtT(double u) const;
    /// The mesh of the poly-mesh `object` at archive time u, as loadMeshAtT, but a damaged sample throws the
    /// reader's error.
    IndexedTriMesh meshOf(const Abc::IObject& object, double u) const;
    /// `out` becomes `a` with its positions blended towards `b` by s. Meshes of different triangle or vertex
    /// counts are not blended: `out` stays `a`, with a critical message.
    void interpolateTriMesh(IndexedTriMesh* out, const IndexedTriMesh& a, const IndexedTriMesh& b, double s) const;
    /// Replaces the solid's own mesh by loadMeshAtT(u) and runs meshCreated; timed into "Load and Set Mesh".
    void loadAndSetMeshAtT(double u);
    void loadAndSetCurrentMesh();

    // Surface records and particle velocities (alembic_rigid_velocities.cpp).
    /// The weights of the triangle's first and second vertex for point p, in the solid's mesh; (0, 0) for a
    /// degenerate triangle.
    std::pair<double, double> barycentricCoordinates(const Math::vec3f& p, const TriangleIndexed& triangle) const;
    /// Each boundary particle's "Velocity": its surface point on `current` through M0 to its point on `next`
    /// through M1, over dt. A particle whose record lies outside either mesh gets zero velocity (one warning per
    /// call). |dt| below kEpsilon gives zero velocities and a maximum speed of 0.
    void updateParticleVelocities(const IndexedTriMesh& current, const IndexedTriMesh& next, const Math::matrix44f& m0,
        const Math::matrix44f& m1, double dt);
    void setParticleVelocitiesToZero();
    const std::vector<std::pair<unsigned, unsigned>>& edgeList() const { return m_edges; }
    const std::vector<std::vector<PendingTriangleSample>>& pendingTriangleSamples() const
    {
        return m_pendingTriangleSamples;
    }

    // Overrides.
    void addProperties() override;
    Q_INVOKABLE void addPropertyGroups() override;
    using SphFileRigid::addPropertyGroups;
    void enableDisableProperties() override;
    void registerStatistics() override;
    bool initInstance(Constants::InitMode mode) override;
    void updateProperties() override;
    void updatePropertiesBasedOnTimestep(double dt) override;
    /// Ignored while the solid is scripted: its range is the archive's.
    Q_INVOKABLE void setCacheInformation(int first, int last, bool complete) override;
    bool interpolateLocalPoseAt(double t, Math::vec3d& position, Math::quatd& rotation, Math::vec3d& scale) override;
    bool hasStaticTransform() const override { return false; }
    bool loadScaleFromCache() const override { return true; }
    bool rigidTypeSupportsLazySampling() const override { return false; }
    void finalizeCreatedSubsampling(RigidParticleSubsampling* cell) override;
    void generateBoundaryParticles() override;
    void clearSphParticles() override;

    bool hasParticleCreationHooks() const override { return true; }
    void particleCreationCallbackEdgeList(const std::vector<std::pair<unsigned, unsigned>>& edges) override;
    void particleCreationCallbackVertexEdge(
        std::uint32_t source, const Math::vec3f& meshPosition, std::uint32_t particle) override;
    void particleCreationCallbackPreTriangleSampling(std::uint64_t numLists) override;
    void particleCreationCallbackTrianglePerThreadResize(std::uint64_t list, std::uint64_t size) override;
    void particleCreationCallbackTriangle(std::uint64_t list, std::uint64_t indexInList, std::uint64_t triangle,
        const Math::vec3f& meshPosition) override;
    void particleCreationCallbackTriangleCopy(
        std::uint64_t list, std::uint64_t indexInList, std::uint32_t particle) override;

private:
    /// missingArchiveObject as a warning, when there is one.
    void tellMissingArchiveObject() const;
    /// One chunk of the velocity loop with its columns resolved; null columns give zero velocities.
    struct VelocityChunk
    {
        const Math::vec2d* barycentric = nullptr;
        const std::uint32_t* codes = nullptr;
        Math::vec3f* velocities = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    /// Resolves the extension and "Velocity" of every chunk; false when a chunk lacks one of them.
    bool collectVelocityChunks();
    /// The absolute path of the archive file, or empty.
    QString archivePath() const;

    std::vector<std::vector<PendingTriangleSample>> m_pendingTriangleSamples;
    std::vector<std::pair<unsigned, unsigned>> m_edges;
    bool m_flipTriangleOrientation = true;
    QString m_alembicObjectPath;
    bool m_loadMeshSamples = false;
    bool m_loadTransformationSamples = true;
    double m_animationStartTime = 0.0;
    double m_animationTimeFactor = 1.0;
    std::unique_ptr<Abc::IObject> m_archiveObject;
    StatisticRegisterItemBase* m_loadMeshStatistic = nullptr;
    StatisticRegisterItemBase* m_velocityTimingStatistic = nullptr;
    /// Scratch of the velocity loop, kept so that a step allocates nothing.
    std::vector<VelocityChunk> m_velocityChunks;
};

} // namespace Merix::Core
