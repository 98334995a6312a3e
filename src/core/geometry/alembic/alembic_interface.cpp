#include "core/geometry/alembic/alembic_interface.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/rigid_frame_cache.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/rotation_utils.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>

namespace Merix::Core::AlembicInterface {

Abc::IObject getTopObject(const QString& archivePath)
{
    if (archivePath.isEmpty() || !QFileInfo(archivePath).isFile())
        return {};
    try {
        const Abc::IArchive archive(QFile::encodeName(archivePath).toStdString());
        if (archive.valid())
            return archive.getTop();
        qCritical() << "Cannot load" << archivePath;
    } catch (const std::exception& error) {
        logCritical(error.what());
    }
    return {};
}

std::vector<Abc::IObject> getObjectChildren(const Abc::IObject& object)
{
    std::vector<Abc::IObject> children;
    const std::size_t count = object.getNumChildren();
    children.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        children.push_back(object.getChild(i));
    return children;
}

Abc::IObject findObject(const QString& objectPath, const Abc::IObject& root)
{
    Abc::IObject current = root;
    for (const QString& segment : objectPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const std::string name = segment.toUtf8().toStdString();
        const std::vector<Abc::IObject> children = getObjectChildren(current);
        const auto match = std::find_if(
            children.begin(), children.end(), [&](const Abc::IObject& c) { return c.getName() == name; });
        if (match == children.end())
            return {};
        current = *match;
    }
    return current;
}

Abc::IObject getIObject(const QString& archivePath, const QString& objectPath)
{
    const Abc::IObject top = getTopObject(archivePath);
    if (objectPath.isEmpty() || !top.valid())
        return {};
    return findObject(objectPath, top);
}

std::vector<QString> polyMeshPaths(const Abc::IObject& root, std::size_t most, std::size_t* total)
{
    std::vector<QString> paths;
    std::size_t count = 0;
    std::vector<Abc::IObject> pending;
    if (root.valid())
        pending.push_back(root);
    // Depth first in archive order: each object's children go onto the stack last one first.
    while (!pending.empty()) {
        const Abc::IObject object = pending.back();
        pending.pop_back();
        // The test the solid and the import make of their objects.
        if (object.getHeader().metaData.get("schema") == Abc::IPolyMeshSchema::kTitle && count++ < most)
            paths.push_back(QString::fromStdString(object.getFullName()));
        const std::vector<Abc::IObject> children = getObjectChildren(object);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    if (total)
        *total = count;
    return paths;
}

void getSample(const Abc::IPolyMeshSchema& schema, IPolyMeshSamplePtrs& sample, const Abc::ISampleSelector& selector)
{
    Abc::IPolyMeshSchema::Sample read;
    schema.get(read, selector);
    sample.positions = std::move(read.positions);
    sample.faceIndices = std::move(read.faceIndices);
    sample.faceCounts = std::move(read.faceCounts);
    sample.normals = std::move(read.normals);
    sample.uvs = std::move(read.uvs);
}

namespace {

template <class T>
const std::vector<T>& orEmpty(const std::shared_ptr<const std::vector<T>>& values)
{
    static const std::vector<T> empty;
    return values ? *values : empty;
}

/// Squared lengths at or below this (ten times the double epsilon, in single precision) mark a normal unusable.
constexpr float kMinimumNormalLength2 = static_cast<float>(10.0 * 2.220446049250313e-16);

/// Below this many vertices or triangles a copy runs on the calling thread: starting the team costs more.
constexpr std::ptrdiff_t kParallelItems = 4096;

} // namespace

void polyMeshSampleToTriMesh(const IPolyMeshSamplePtrs& sample, IndexedTriMesh& mesh, bool flip)
{
    const std::vector<std::int32_t>& counts = orEmpty(sample.faceCounts);
    const std::vector<std::int32_t>& indices = orEmpty(sample.faceIndices);
    const std::vector<Math::vec3f>& points = orEmpty(sample.positions);
    const std::size_t pointCount = points.size();

    std::vector<TriangleIndexed> triangles = std::move(mesh.getTriangles());
    triangles.reserve(triangles.size() + counts.size());
    // For every vertex the corner that lends it its normal and UV: the last one of a triangle or quad holding it.
    std::vector<std::size_t> vertexCorner(pointCount, 0);
    std::size_t largestCorner = 0;
    bool damaged = false;
    std::size_t b = 0;
    for (const std::int32_t count : counts) {
        // The archive is outside input: a negative count leaves no way to find the next face.
        if (count < 0) {
            damaged = true;
            break;
        }
        const auto n = static_cast<std::size_t>(count);
        if (n == 3 || n == 4) {
            bool inside = b <= indices.size() && n <= indices.size() - b;
            for (std::size_t k = 0; inside && k < n; ++k)
                inside = indices[b + k] >= 0 && static_cast<std::size_t>(indices[b + k]) < pointCount;
            if (!inside) {
                damaged = true;
            } else {
                const auto c = [&](std::size_t k) { return static_cast<std::uint32_t>(indices[b + k]); };
                if (n == 3) {
                    triangles.push_back(flip ? TriangleIndexed(c(0), c(2), c(1)) : TriangleIndexed(c(0), c(1), c(2)));
                } else {
                    triangles.push_back(flip ? TriangleIndexed(c(0), c(2), c(1)) : TriangleIndexed(c(0), c(1), c(2)));
                    triangles.push_back(flip ? TriangleIndexed(c(0), c(3), c(2)) : TriangleIndexed(c(0), c(2), c(3)));
                }
                for (std::size_t k = 0; k < n; ++k)
                    vertexCorner[c(k)] = b + k;
                largestCorner = std::max(largestCorner, b + n - 1);
            }
        }
        b += n;
    }
    if (damaged)
        qWarning() << "Alembic poly mesh: faces that run past the face indices or use indices outside the points"
                   << "were skipped.";

    mesh.resize(pointCount, triangles.size());
    mesh.getTriangles() = std::move(triangles);
    const auto vertices = static_cast<std::ptrdiff_t>(pointCount);
    Math::vec3f* positions = mesh.getPositions().data();
#pragma omp parallel for schedule(static) if (vertices > kParallelItems)
    for (std::ptrdiff_t i = 0; i < vertices; ++i)
        positions[i] = points[static_cast<std::size_t>(i)];

    const std::vector<Math::vec3f>& normals = orEmpty(sample.normals);
    bool useNormals = sample.normals && normals.size() > largestCorner;
    if (useNormals) {
        Math::vec3f* out = mesh.getNormals().data();
#pragma omp parallel for schedule(static) reduction(&& : useNormals) if (vertices > kParallelItems)
        for (std::ptrdiff_t i = 0; i < vertices; ++i) {
            const Math::vec3f& n = normals[vertexCorner[static_cast<std::size_t>(i)]];
            out[i] = n;
            useNormals = useNormals && n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > kMinimumNormalLength2;
        }
    }
    if (!useNormals)
        mesh.recomputeNormals();

    mesh.setHasTexCoordBuffer(sample.uvs != nullptr);
    const std::vector<Math::vec2f>& uvs = orEmpty(sample.uvs);
    if (sample.uvs && uvs.size() > largestCorner) {
        Math::vec3f* out = mesh.getTexCoords().data();
#pragma omp parallel for schedule(static) if (vertices > kParallelItems)
        for (std::ptrdiff_t i = 0; i < vertices; ++i) {
            const Math::vec2f& uv = uvs[vertexCorner[static_cast<std::size_t>(i)]];
            out[i] = Math::vec3f(uv[0], uv[1], 0.0f);
        }
    }
}

void writeTriMeshToPolymesh(const IndexedTriMesh& mesh, Abc::OPolyMesh& polyMesh, bool flip)
{
    const std::vector<TriangleIndexed>& triangles = mesh.getTriangles();
    const std::size_t vertexCount = mesh.getNumVertices();
    const auto triangleCount = static_cast<std::ptrdiff_t>(triangles.size());
    Abc::OPolyMeshSchema::Sample sample;
    sample.positions.resize(vertexCount);
    const Math::vec3f* positions = mesh.getPositions().data();
#pragma omp parallel for schedule(static) if (static_cast <std::ptrdiff_t>(vertexCount) > kParallelItems)
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(vertexCount); ++i)
        sample.positions[static_cast<std::size_t>(i)] = positions[i];

    const std::size_t corners = 3 * triangles.size();
    sample.faceIndices.resize(corners);
    sample.faceCounts.assign(triangles.size(), 3);
    std::vector<Math::vec3f> normals(corners);
    std::vector<Math::vec2f> uvs(corners, Math::vec2f(0.0f, 0.0f));
    const Math::vec3f* vertexNormals = mesh.getNormals().data();
    const Math::vec3f* texCoords = mesh.hasTexCoordBuffer() ? mesh.getTexCoords().data() : nullptr;
    const std::size_t order[3] = { 0, flip ? 2u : 1u, flip ? 1u : 2u };
#pragma omp parallel for schedule(static) if (triangleCount > kParallelItems)
    for (std::ptrdiff_t t = 0; t < triangleCount; ++t) {
        const TriangleIndexed& tri = triangles[static_cast<std::size_t>(t)];
        const std::uint32_t vertex[3] = { tri.first, tri.second, tri.third };
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t corner = 3 * static_cast<std::size_t>(t) + order[k];
            sample.faceIndices[corner] = static_cast<std::int32_t>(vertex[k]);
            normals[corner] = vertexNormals[vertex[k]];
            if (texCoords)
                uvs[corner] = Math::vec2f(texCoords[vertex[k]][0], texCoords[vertex[k]][1]);
        }
    }
    sample.normals = std::move(normals);
    sample.uvs = std::move(uvs);
    polyMesh.getSchema().set(sample);
}

void xFormSampleToRigidCache(const Abc::XformSample& sample, RigidFrameCache& cache)
{
    cache.m_position = sample.getTranslation();
    cache.m_scale = sample.getScale();
    cache.m_orientation = Math::eulerd(sample.getXRotation(), sample.getYRotation(), sample.getZRotation());
}

namespace {

RigidFrameCache readSample(const Abc::IXformSchema& schema, std::int64_t index)
{
    Abc::XformSample sample;
    schema.get(sample, Abc::ISampleSelector(index));
    RigidFrameCache cache;
    xFormSampleToRigidCache(sample, cache);
    return cache;
}

double dot(const Math::quatd& a, const Math::quatd& b)
{
    return a.w() * b.w() + a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}

} // namespace

Transform getTransformAtT(const Abc::IObject& object, double time, bool /*flag*/)
{
    Transform result;
    if (!object.valid() || !Abc::IXformSchema::matches(object.getHeader().metaData))
        return result;
    const Abc::IXformSchema schema(object);
    const auto n = static_cast<std::int64_t>(schema.getNumSamples());
    if (!schema.valid() || n == 0)
        return result;
    const Abc::TimeSamplingPtr sampling = schema.getTimeSampling();
    // One sample more than the schema has, so that the floor of a time past the last sample is the last one.
    const auto [i0, t0] = sampling->getFloorIndex(time, n + 1);
    const std::int64_t i1 = std::min(i0 + 1, n);
    const double t1 = sampling->getSampleTime(i1);
    const RigidFrameCache c0 = readSample(schema, i0);
    const RigidFrameCache c1 = readSample(schema, i1);

    double a = (1.0 / (t1 - t0)) * (time - t0);
    double b = 0.0;
    if (a > 0.0) {
        if (a < 1.0)
            b = 1.0 - a;
        else
            a = 1.0;
    } else {
        a = 0.0;
        b = 1.0;
    }
    result.position = b * c0.m_position + a * c1.m_position;
    result.scale = b * c0.m_scale + a * c1.m_scale;

    const Math::quatd q0 = Math::RotationUtils::quaternionsFromEulerAngles(c0.m_orientation);
    Math::quatd q1 = Math::RotationUtils::quaternionsFromEulerAngles(c1.m_orientation);
    if (a <= 0.0) {
        result.orientation = q0;
    } else if (a >= 1.0) {
        result.orientation = q1;
    } else {
        double d = dot(q0, q1);
        if (d < 0.0) {
            q1 = Math::quatd(-q1.w(), -q1.x(), -q1.y(), -q1.z());
            d = -d;
        }
        double w0 = b;
        double w1 = a;
        if (1.0 - d > 1e-7) {
            const double theta = std::acos(d);
            const double s = std::sin(theta);
            if (s > 1e-7) {
                w0 = std::sin(b * theta) / s;
                w1 = std::sin(a * theta) / s;
            }
        }
        result.orientation = Math::quatd(
            w0 * q0.w() + w1 * q1.w(), w0 * q0.x() + w1 * q1.x(), w0 * q0.y() + w1 * q1.y(), w0 * q0.z() + w1 * q1.z());
    }
    return result;
}

Transform getTransform(const Abc::IObject& object, double time, double step, bool flag)
{
    Transform a = getTransformAtT(object, time, flag);
    if (!(std::abs(step) >= kMinimumStep))
        return a;
    const Transform b = getTransformAtT(object, time + step, flag);
    a.linearVelocity = (b.position - a.position) / step;
    a.scalingVelocity = (b.scale - a.scale) / step;
    const Math::eulerd ea = Math::RotationUtils::eulerAnglesFromQuaternion(a.orientation);
    const Math::eulerd eb = Math::RotationUtils::eulerAnglesFromQuaternion(b.orientation);
    if (!(ea == eb))
        a.angularVelocity = Math::RotationUtils::angularVelocity(
            Math::RotationUtils::matrixFromEulerAngle(ea), Math::RotationUtils::matrixFromEulerAngle(eb), step);
    return a;
}

Transform getTransformAtSample(const Abc::IObject& object, std::int32_t index)
{
    Transform result;
    if (!object.valid() || !Abc::IXformSchema::matches(object.getHeader().metaData))
        return result;
    const Abc::IXformSchema schema(object);
    if (!schema.valid() || schema.getNumSamples() == 0)
        return result;
    const RigidFrameCache cache = readSample(schema, index);
    result.position = cache.m_position;
    result.scale = cache.m_scale;
    result.orientation = Math::RotationUtils::quaternionsFromEulerAngles(cache.m_orientation);
    return result;
}

} // namespace Merix::Core::AlembicInterface
