#include "core/io/alembic/alembic_interface.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/rigid_frame_cache.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/rotation_utils.h"

#include <QtCore/QDebug>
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
        const Abc::IArchive archive(archivePath.toLatin1().toStdString());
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

void getSample(const Abc::IPolyMeshSchema& schema, IPolyMeshSamplePtrs& sample, const Abc::ISampleSelector& selector)
{
    Abc::IPolyMeshSchema::Sample read;
    schema.get(read, selector);
    sample.positions = std::move(read.positions);
    sample.faceIndices = std::move(read.faceIndices);
    sample.faceCounts = std::move(read.faceCounts);
    sample.normals.reset();
    sample.uvs.reset();
}

namespace {

const std::vector<std::int32_t>& orEmpty(const std::shared_ptr<const std::vector<std::int32_t>>& values)
{
    static const std::vector<std::int32_t> empty;
    return values ? *values : empty;
}

} // namespace

void polyMeshSampleToTriMesh(const IPolyMeshSamplePtrs& sample, IndexedTriMesh& mesh, bool flip)
{
    const std::vector<std::int32_t>& counts = orEmpty(sample.faceCounts);
    const std::vector<std::int32_t>& indices = orEmpty(sample.faceIndices);
    const std::size_t pointCount = sample.positions ? sample.positions->size() : 0;
    // The archive is outside input: every face must lie in the index array, every index among the points.
    std::size_t corners = 0;
    std::size_t triangleCount = 0;
    for (const std::int32_t count : counts) {
        if (count < 0 || static_cast<std::size_t>(count) > indices.size() - corners)
            throw Abc::Exception("A poly mesh whose faces run past its face indices");
        corners += static_cast<std::size_t>(count);
        triangleCount += count == 3 ? 1 : (count == 4 ? 2 : 0);
    }
    for (std::size_t i = 0; i < corners; ++i)
        if (indices[i] < 0 || static_cast<std::size_t>(indices[i]) >= pointCount)
            throw Abc::Exception("A poly mesh with a face index outside its points");

    std::vector<TriangleIndexed> triangles = mesh.getTriangles();
    triangles.reserve(triangles.size() + triangleCount);
    std::size_t b = 0;
    for (const std::int32_t count : counts) {
        const auto c = [&](std::size_t k) { return static_cast<std::uint32_t>(indices[b + k]); };
        if (count == 3) {
            triangles.push_back(flip ? TriangleIndexed(c(0), c(2), c(1)) : TriangleIndexed(c(0), c(1), c(2)));
        } else if (count == 4) {
            triangles.push_back(flip ? TriangleIndexed(c(0), c(2), c(1)) : TriangleIndexed(c(0), c(1), c(2)));
            triangles.push_back(flip ? TriangleIndexed(c(0), c(3), c(2)) : TriangleIndexed(c(0), c(2), c(3)));
        }
        b += static_cast<std::size_t>(count);
    }
    mesh.resize(pointCount, triangles.size());
    mesh.getTriangles() = std::move(triangles);
    Math::vec3f* positions = mesh.getPositions().data();
    for (std::size_t i = 0; i < pointCount; ++i)
        positions[i] = (*sample.positions)[i];
    // Normals are not read from archives yet: they are always recomputed, and there are no texture coordinates.
    mesh.recomputeNormals();
    mesh.setHasTexCoordBuffer(sample.uvs != nullptr);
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

} // namespace Merix::Core::AlembicInterface
