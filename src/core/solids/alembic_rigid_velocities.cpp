// The surface records of an Alembic solid's boundary particles, written by the sampling's creation hooks, and the
// particle velocities of a deforming mesh computed from them.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/alembic_rigid.h"
#include "core/statistics/statistic_register_item.h"

#include <QtCore/QDebug>

#include <chrono>
#include <cmath>
#include <limits>

namespace Merix::Core {

AlembicRigidBodySamplingExtension::AlembicRigidBodySamplingExtension(RigidParticleSubsampling* cell)
    : RigidParticleSubsamplingComponent(cell)
{
    cell->registerVelocityBufferUser();
    BufferSet& set = cell->particleSet();
    set.addUniqueBuffer<Math::vec2d>("Barycentric Coordinate", true, &m_barycentric, Math::vec2d(0.0, 0.0));
    set.addUniqueBuffer<std::uint32_t>("triangle,vertex,edge", true, &m_codes, 0u);
}

AlembicRigidBodySamplingExtension::~AlembicRigidBodySamplingExtension()
{
    m_cell->unregisterVelocityBufferUser();
    BufferSet& set = m_cell->particleSet();
    set.releaseBuffer(m_barycentric.buffer());
    set.releaseBuffer(m_codes.buffer());
}

void AlembicRigid::finalizeCreatedSubsampling(RigidParticleSubsampling* cell)
{
    SphFileRigid::finalizeCreatedSubsampling(cell);
    cell->addComponent(std::make_unique<AlembicRigidBodySamplingExtension>(cell));
}

void AlembicRigid::generateBoundaryParticles()
{
    SphFileRigid::generateBoundaryParticles();
    m_pendingTriangleSamples.clear();
    m_pendingTriangleSamples.shrink_to_fit();
}

void AlembicRigid::clearSphParticles()
{
    SphFileRigid::clearSphParticles();
    m_edges.clear();
}

// Creation hooks.

namespace {

/// The extension of the single cell with room for `particle`, or null.
AlembicRigidBodySamplingExtension* recordsFor(RigidParticleSubsampling* cell, std::uint32_t particle)
{
    if (!cell)
        return nullptr;
    auto* extension = cell->findComponent<AlembicRigidBodySamplingExtension>();
    if (!extension || !extension->codes().buffer() || particle >= extension->codes().buffer()->size())
        return nullptr;
    return extension;
}

Math::vec3d widened(const Math::vec3f& v)
{
    return { static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]) };
}

} // namespace

std::pair<double, double> AlembicRigid::barycentricCoordinates(
    const Math::vec3f& p, const TriangleIndexed& triangle) const
{
    const IndexedTriMesh& mesh = triangleMesh();
    const std::size_t v = mesh.getNumVertices();
    if (triangle.first >= v || triangle.second >= v || triangle.third >= v)
        return { 0.0, 0.0 };
    const Math::vec3f* positions = mesh.getPositions().data();
    const Math::vec3d a = widened(positions[triangle.first]);
    const Math::vec3d b = widened(positions[triangle.second]);
    const Math::vec3d c = widened(positions[triangle.third]);
    const Math::vec3d q = widened(p);
    const Math::vec3d n = Math::vec3d::crossProduct(b - a, c - a);
    const double nn = n.dot(n);
    if (nn < kEpsilon)
        return { 0.0, 0.0 };
    const double x = Math::vec3d::crossProduct(c - b, q - b).dot(n) / nn;
    const double y = Math::vec3d::crossProduct(a - c, q - c).dot(n) / nn;
    return { x, y };
}

void AlembicRigid::particleCreationCallbackEdgeList(const std::vector<std::pair<unsigned, unsigned>>& edges)
{
    m_edges = edges;
}

void AlembicRigid::particleCreationCallbackVertexEdge(
    std::uint32_t source, const Math::vec3f& meshPosition, std::uint32_t particle)
{
    AlembicRigidBodySamplingExtension* records = recordsFor(singularSubsampling(false), particle);
    if (!records)
        return;
    const IndexedTriMesh& mesh = triangleMesh();
    const auto t = static_cast<std::uint32_t>(mesh.getNumTriangles());
    const auto v = static_cast<std::uint32_t>(mesh.getNumVertices());
    if (source < v) {
        records->barycentric()[particle] = Math::vec2d(0.0, 0.0);
        records->codes()[particle] = t + source;
        return;
    }
    const std::uint32_t e = source - v;
    if (e >= m_edges.size() || m_edges[e].first >= v || m_edges[e].second >= v)
        return;
    const Math::vec3f* positions = mesh.getPositions().data();
    const Math::vec3f& a = positions[m_edges[e].first];
    const Math::vec3f& b = positions[m_edges[e].second];
    const float r = (meshPosition - a).length() / (a - b).length();
    records->barycentric()[particle] = Math::vec2d(static_cast<double>(r), 1.0 - static_cast<double>(r));
    records->codes()[particle] = t + v + e;
}

void AlembicRigid::particleCreationCallbackPreTriangleSampling(std::uint64_t numLists)
{
    m_pendingTriangleSamples.resize(static_cast<std::size_t>(numLists));
}

void AlembicRigid::particleCreationCallbackTrianglePerThreadResize(std::uint64_t list, std::uint64_t size)
{
    if (list < m_pendingTriangleSamples.size())
        m_pendingTriangleSamples[static_cast<std::size_t>(list)].resize(static_cast<std::size_t>(size));
}

void AlembicRigid::particleCreationCallbackTriangle(
    std::uint64_t list, std::uint64_t indexInList, std::uint64_t triangle, const Math::vec3f& meshPosition)
{
    const std::vector<TriangleIndexed>& triangles = triangleMesh().getTriangles();
    if (list >= m_pendingTriangleSamples.size() || triangle >= triangles.size())
        return;
    std::vector<PendingTriangleSample>& samples = m_pendingTriangleSamples[static_cast<std::size_t>(list)];
    if (indexInList >= samples.size())
        return;
    const auto [w0, w1] = barycentricCoordinates(meshPosition, triangles[static_cast<std::size_t>(triangle)]);
    samples[static_cast<std::size_t>(indexInList)] = { w0, w1, triangle };
}

void AlembicRigid::particleCreationCallbackTriangleCopy(
    std::uint64_t list, std::uint64_t indexInList, std::uint32_t particle)
{
    if (list >= m_pendingTriangleSamples.size() || indexInList >= m_pendingTriangleSamples[list].size())
        return;
    AlembicRigidBodySamplingExtension* records = recordsFor(singularSubsampling(false), particle);
    if (!records)
        return;
    const PendingTriangleSample& sample = m_pendingTriangleSamples[list][static_cast<std::size_t>(indexInList)];
    records->barycentric()[particle] = Math::vec2d(sample.w0, sample.w1);
    records->codes()[particle] = static_cast<std::uint32_t>(sample.triangle);
}

// Particle velocities.

bool AlembicRigid::collectVelocityChunks()
{
    m_velocityChunks.clear();
    bool complete = true;
    const std::size_t count = getNumParticleChunks();
    for (std::size_t c = 0; c < count; ++c) {
        const ParticleChunk chunk = getParticleChunk(c);
        auto* cell = static_cast<RigidParticleSubsampling*>(chunk.array);
        VelocityChunk entry;
        entry.begin = chunk.begin;
        entry.end = chunk.end;
        auto* extension = cell ? cell->findComponent<AlembicRigidBodySamplingExtension>() : nullptr;
        auto* velocity = cell ? cell->particleSet().getTypedBuffer<Math::vec3f>("Velocity", true) : nullptr;
        if (velocity && velocity->size() >= chunk.end)
            entry.velocities = velocity->typedData();
        if (extension && extension->codes().buffer() && extension->codes().buffer()->size() >= chunk.end) {
            entry.barycentric = extension->barycentric().data();
            entry.codes = extension->codes().data();
        }
        complete = complete && entry.velocities && entry.codes;
        m_velocityChunks.push_back(entry);
    }
    return complete;
}

namespace {

/// Where a surface record lies on the mesh with vertex positions `v`; false for a record outside the mesh.
struct SurfaceEvaluator
{
    const TriangleIndexed* triangles;
    std::uint32_t t;
    std::uint32_t v;
    const std::pair<unsigned, unsigned>* edges;
    std::size_t e;

    bool operator()(const Math::vec3f* positions, std::uint32_t vertexCount, const Math::vec2d& w, std::uint32_t code,
        Math::vec3f& p) const
    {
        // Each weighted term in double, rounded to single precision, the terms summed in single precision.
        const auto term = [](double weight, const Math::vec3f& x) {
            return Math::vec3f(static_cast<float>(weight * static_cast<double>(x[0])),
                static_cast<float>(weight * static_cast<double>(x[1])),
                static_cast<float>(weight * static_cast<double>(x[2])));
        };
        if (code < t) {
            const TriangleIndexed& tri = triangles[code];
            if (tri.first >= vertexCount || tri.second >= vertexCount || tri.third >= vertexCount)
                return false;
            p = term(w[0], positions[tri.first]) + term(w[1], positions[tri.second])
                + term(1.0 - w[0] - w[1], positions[tri.third]);
            return true;
        }
        if (code - t < v) {
            if (code - t >= vertexCount)
                return false;
            p = positions[code - t];
            return true;
        }
        const std::uint64_t edge = static_cast<std::uint64_t>(code) - t - v;
        if (edge >= e || edges[edge].first >= vertexCount || edges[edge].second >= vertexCount)
            return false;
        p = term(w[1], positions[edges[edge].first]) + term(w[0], positions[edges[edge].second]);
        return true;
    }
};

} // namespace

void AlembicRigid::updateParticleVelocities(const IndexedTriMesh& current, const IndexedTriMesh& next,
    const Math::matrix44f& m0, const Math::matrix44f& m1, double dt)
{
    regenerateParticles(false);
    if (!(std::abs(dt) >= kEpsilon)) {
        setParticleVelocitiesToZero();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    m_maxSpeed = -static_cast<double>(std::numeric_limits<float>::max());
    const bool complete = collectVelocityChunks();

    const SurfaceEvaluator at { current.getTriangles().data(), static_cast<std::uint32_t>(current.getNumTriangles()),
        static_cast<std::uint32_t>(current.getNumVertices()), m_edges.data(), m_edges.size() };
    const Math::vec3f* oldPositions = current.getPositions().data();
    const Math::vec3f* newPositions = next.getPositions().data();
    const auto oldCount = static_cast<std::uint32_t>(current.getNumVertices());
    const auto newCount = static_cast<std::uint32_t>(next.getNumVertices());
    const double inverse = 1.0 / dt;
    const VelocityChunk* chunks = m_velocityChunks.data();
    const auto chunkCount = static_cast<std::int64_t>(m_velocityChunks.size());
    double maxSpeed = m_maxSpeed;
    bool outside = false;

#pragma omp parallel default(none)                                                                                     \
    shared(at, oldPositions, newPositions, oldCount, newCount, inverse, chunks, chunkCount, m0, m1, maxSpeed, outside)
    {
        float threadMax = -std::numeric_limits<float>::max();
        bool threadOutside = false;
#pragma omp for schedule(guided, 2)
        for (std::int64_t c = 0; c < chunkCount; ++c) {
            const VelocityChunk& chunk = chunks[c];
            if (!chunk.velocities)
                continue;
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                Math::vec3f pOld;
                Math::vec3f pNew;
                if (!chunk.codes || !at(oldPositions, oldCount, chunk.barycentric[i], chunk.codes[i], pOld)
                    || !at(newPositions, newCount, chunk.barycentric[i], chunk.codes[i], pNew)) {
                    chunk.velocities[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
                    threadOutside = true;
                    threadMax = std::max(threadMax, 0.0f);
                    continue;
                }
                const Math::vec3f d = m1 * pNew - m0 * pOld;
                const Math::vec3f velocity(static_cast<float>(static_cast<double>(d[0]) * inverse),
                    static_cast<float>(static_cast<double>(d[1]) * inverse),
                    static_cast<float>(static_cast<double>(d[2]) * inverse));
                chunk.velocities[i] = velocity;
                threadMax = std::max(threadMax, velocity.length());
            }
        }
#pragma omp critical(merix_alembic_velocity_max)
        {
            maxSpeed = std::max(maxSpeed, static_cast<double>(threadMax));
            outside = outside || threadOutside;
        }
    }
    m_maxSpeed = maxSpeed;
    if (outside || !complete)
        qWarning() << objectName()
                   << ": boundary particles whose surface record lies outside the mesh were given zero velocity.";
    if (m_velocityTimingStatistic) {
        m_velocityTimingStatistic->updateForAverageReduction();
        m_velocityTimingStatistic->logFloat(static_cast<float>(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()));
    }
}

void AlembicRigid::setParticleVelocitiesToZero()
{
    collectVelocityChunks();
    const VelocityChunk* chunks = m_velocityChunks.data();
    const auto chunkCount = static_cast<std::int64_t>(m_velocityChunks.size());
#pragma omp parallel for schedule(guided, 2) default(none) shared(chunks, chunkCount)
    for (std::int64_t c = 0; c < chunkCount; ++c)
        if (chunks[c].velocities)
            for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i)
                chunks[c].velocities[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
    m_maxSpeed = 0.0;
}

} // namespace Merix::Core
