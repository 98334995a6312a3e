#pragma once

// A small writer of Alembic archives in the Ogawa layout, for tests only: plain objects, transforms with
// operations and one value list per sample, and poly meshes with one point, index and count list per sample.
// Repeated leading and trailing samples are stored once, as the readers expect; equal data blocks are shared.

#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Test {

struct AbcTestMesh
{
    std::vector<Math::vec3f> points;
    std::vector<std::int32_t> faceIndices;
    std::vector<std::int32_t> faceCounts;
    /// Normals "N" and texture coordinates "uv", written when some sample of the mesh has them: a plain list, or
    /// values and indices (a compound of ".vals" and ".indices") when some sample has indices.
    std::vector<Math::vec3f> normals;
    std::vector<std::uint32_t> normalIndices;
    std::vector<Math::vec2f> uvs;
    std::vector<std::uint32_t> uvIndices;
};

struct AbcTestObject
{
    enum class Kind { Plain, Xform, PolyMesh };

    /// Operation codes: the type (0 scale, 1 translate, 2 rotate axis-angle, 3 matrix, 4-6 rotate about X, Y, Z)
    /// in the high four bits.
    static constexpr std::uint8_t kScale = 0x00;
    static constexpr std::uint8_t kTranslate = 0x10;
    static constexpr std::uint8_t kRotate = 0x20;
    static constexpr std::uint8_t kMatrix = 0x30;
    static constexpr std::uint8_t kRotateX = 0x40;
    static constexpr std::uint8_t kRotateY = 0x50;
    static constexpr std::uint8_t kRotateZ = 0x60;

    static AbcTestObject plain(std::string name, std::vector<AbcTestObject> children = {});
    /// `values[k]` are the channel values of sample k, in operation order.
    static AbcTestObject xform(std::string name, std::vector<std::uint8_t> ops, std::vector<std::vector<double>> values,
        std::uint32_t timeSampling, std::vector<AbcTestObject> children = {});
    static AbcTestObject polyMesh(std::string name, std::vector<AbcTestMesh> samples, std::uint32_t timeSampling);

    std::string name;
    Kind kind = Kind::Plain;
    std::uint32_t timeSampling = 0;
    std::vector<std::uint8_t> ops;
    std::vector<std::vector<double>> values;
    std::vector<AbcTestMesh> meshes;
    std::vector<AbcTestObject> children;
};

struct AbcTestTimeSampling
{
    /// The acyclic marker, or the cycle length.
    double timePerCycle = 1.0;
    std::vector<double> times { 0.0 };
};

/// An archive: the children of its top object and the time samplings after the default one (index 0).
struct AbcTestArchive
{
    std::vector<AbcTestObject> objects;
    std::vector<AbcTestTimeSampling> timeSamplings;
    /// Archive metadata, written "key=value;…".
    std::string metaData;

    std::vector<unsigned char> bytes() const;
    /// Writes the bytes to `path`; false when the file cannot be written.
    bool write(const QString& path) const;
};

/// Writes raw bytes to `path`.
bool writeBytes(const QString& path, const std::vector<unsigned char>& bytes);

/// A unit square in the z = 0 plane as one quad, moved by `offset`.
AbcTestMesh unitQuad(const Math::vec3f& offset = Math::vec3f(0.0f, 0.0f, 0.0f));

} // namespace Merix::Test
