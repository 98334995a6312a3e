#pragma once

// Helpers over the archive reader for the solids read from Alembic archives: opening an archive, finding an
// object by path, reading and converting poly-mesh samples, and reading transforms with their rates.

#include "core/geometry/alembic/abc_archive.h"
#include "core/geometry/alembic/abc_writer.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
struct RigidFrameCache;

namespace AlembicInterface {

/// One poly-mesh sample, sharing the arrays that were read. Normals and texture coordinates are expanded per
/// corner; null when the schema has none.
struct IPolyMeshSamplePtrs
{
    std::shared_ptr<const std::vector<Math::vec3f>> positions;
    std::shared_ptr<const std::vector<std::int32_t>> faceIndices;
    std::shared_ptr<const std::vector<std::int32_t>> faceCounts;
    std::shared_ptr<const std::vector<Math::vec3f>> normals;
    std::shared_ptr<const std::vector<Math::vec2f>> uvs;
};

/// A transform at a time: the pose, and its rates when read over a step. The scale is zero by default, so an
/// object that is not a transform gives a zero scale.
struct Transform
{
    Math::vec3d position { 0.0, 0.0, 0.0 };
    Math::quatd orientation;
    Math::vec3d scale { 0.0, 0.0, 0.0 };
    Math::vec3d linearVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d angularVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d scalingVelocity { 0.0, 0.0, 0.0 };
};

/// Steps shorter than this give zero rates instead of dividing by them.
constexpr double kMinimumStep = 2.220446049250313e-15;

/// The archive's top object. A missing file gives the empty object silently; a file that is not an Ogawa
/// archive "Cannot load" with the path, and a damaged one the reader's text, both as critical messages and
/// the empty object. Never throws.
Abc::IObject getTopObject(const QString& archivePath);
std::vector<Abc::IObject> getObjectChildren(const Abc::IObject& object);
/// The object at the "/"-separated path below `root` (empty segments ignored, names compared exactly); the
/// empty object when a segment matches no child. A path without segments gives the root.
Abc::IObject findObject(const QString& objectPath, const Abc::IObject& root);
/// findObject below the archive's top; the empty object for an empty object path or an unreadable archive.
Abc::IObject getIObject(const QString& archivePath, const QString& objectPath);
/// The full names ("/cube_xform/cube") of the poly meshes below `root`, in archive order (parents before their
/// children), the first `most` of them; `total`, when given, receives how many there are.
std::vector<QString> polyMeshPaths(const Abc::IObject& root, std::size_t most, std::size_t* total = nullptr);
/// Reads positions, face indices, face counts, and normals and UVs when their parameters have samples.
/// Abc::Exception for a damaged sample.
void getSample(const Abc::IPolyMeshSchema& schema, IPolyMeshSamplePtrs& sample, const Abc::ISampleSelector& selector);
/// Appends the sample's triangles and quads (split along the diagonal from corner 0, other faces skipped) to
/// the empty `mesh`, wound the other way with `flip`. Every vertex takes the normal and UV of the last corner
/// that holds it; normals are recomputed unless there is one of nonzero length for every vertex, and "texcoords"
/// is on exactly when the sample has UVs. The archive is outside input: a face whose corners run past the face
/// indices, or whose indices lie outside the points, is skipped (one warning per call), and a negative count
/// ends the walk.
void polyMeshSampleToTriMesh(const IPolyMeshSamplePtrs& sample, IndexedTriMesh& mesh, bool flip);
/// Appends one sample of the mesh to `polyMesh`: its points, one face per triangle (wound (a, c, b) with `flip`),
/// and face-varying normals and UVs (zero UVs without "texcoords"). Abc::Exception from the writer.
void writeTriMeshToPolymesh(const IndexedTriMesh& mesh, Abc::OPolyMesh& polyMesh, bool flip);
/// Position, rotation (X, Y and Z angles in degrees) and scale; the velocities are not touched.
void xFormSampleToRigidCache(const Abc::XformSample& sample, RigidFrameCache& cache);
/// The transform of `object` at `time`, blended between the samples around it; the default Transform for an
/// object that is not a transform or one without samples. `flag` has no effect.
Transform getTransformAtT(const Abc::IObject& object, double time, bool flag);
/// As getTransformAtT at `time`, with the rates over [time, time + step]; zero rates for a step below
/// kMinimumStep.
Transform getTransform(const Abc::IObject& object, double time, double step, bool flag);
/// The pose of sample `index` (clamped to the samples there are), velocities zero; the default Transform for an
/// object that is not a transform.
Transform getTransformAtSample(const Abc::IObject& object, std::int32_t index);

} // namespace AlembicInterface
} // namespace Merix::Core
