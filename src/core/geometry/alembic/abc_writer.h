#pragma once

// Writing Alembic archives in the Ogawa layout, as the reader (abc_archive.h) reads them: the object tree with
// names and metadata, uniform and other time samplings, and the transform and poly-mesh schemas. Sample data goes
// to the file as it is set, every group after its children, and the archive's root group, its offset and the
// frozen byte last; the bytes go to a temporary file beside the target that takes its name only once complete.

#include "core/geometry/alembic/abc_archive.h"
#include "core/utility/math/vec.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Merix::Core::Abc {

namespace Detail {
struct WriterData;
struct OObjectNode;
} // namespace Detail

class OObject;

/// An archive being written. It is complete and in place when `close` succeeds, or when it is destroyed normally;
/// destroyed while an exception unwinds, it leaves the file at the path as it was.
class OArchive
{
public:
    /// The library version written with every archive (1.7.9).
    static constexpr std::int32_t kLibraryVersion = 10709;

    /// `path` in the local 8-bit file-name encoding. The metadata receives "_ai_Application" (the application
    /// text), "_ai_Description", "_ai_DateWritten" and "_ai_AlembicVersion". Exception when no temporary file
    /// can be made beside the path.
    OArchive(const std::string& path, const std::string& application, const std::string& description);
    ~OArchive();
    OArchive(const OArchive&) = delete;
    OArchive& operator=(const OArchive&) = delete;

    /// Writes the structure and puts the archive in place; false, with the file at the path unchanged, when a
    /// write failed. Later calls answer the first result.
    bool close();
    /// Drops the archive: the file at the path stays as it was.
    void discard();

    OObject getTop();
    /// The index of the sampling, added after the identity sampling 0 unless an equal one is there.
    std::uint32_t addTimeSampling(const TimeSampling& sampling);

private:
    std::unique_ptr<Detail::WriterData> m_data;
    int m_uncaughtAtCreation = 0;
};

/// An object of an archive being written; a handle that stays usable while its archive is open.
class OObject
{
public:
    OObject() = default;
    /// A new child of `parent`. Exception for a name that is empty or holds "/", a name that `parent` already has
    /// a child of, or a parent that is not valid.
    OObject(const OObject& parent, const std::string& name, const MetaData& metaData = {});

    bool valid() const { return m_node != nullptr; }
    const std::string& getName() const;
    const std::string& getFullName() const;
    std::size_t getNumChildren() const;

protected:
    friend class OArchive;
    Detail::OObjectNode* m_node = nullptr;
};

/// The transform schema of an object written by OXform.
class OXformSchema
{
public:
    explicit OXformSchema(Detail::OObjectNode* node = nullptr)
        : m_node(node)
    { }
    /// Appends a sample. Exception for operations whose values do not fit them, or operations that differ
    /// from those of the first sample.
    void set(const XformSample& sample);
    /// The archive's sampling `index` for every sample of the schema.
    void setTimeSampling(std::uint32_t index);
    /// Adds the sampling to the archive (OArchive::addTimeSampling) and uses it.
    void setTimeSampling(const TimeSampling& sampling);
    std::size_t getNumSamples() const;

private:
    Detail::OObjectNode* m_node;
};

class OXform : public OObject
{
public:
    OXform() = default;
    OXform(const OObject& parent, const std::string& name);
    OXformSchema getSchema() const { return OXformSchema(m_node); }
};

/// The poly-mesh schema of an object written by OPolyMesh.
class OPolyMeshSchema
{
public:
    /// One sample. Normals and UVs are face-varying, one value per face corner and not indexed; a parameter
    /// not given is not written for that sample (an empty list is written when an earlier sample had it).
    struct Sample
    {
        std::vector<Math::vec3f> positions;
        std::vector<std::int32_t> faceIndices;
        std::vector<std::int32_t> faceCounts;
        std::optional<std::vector<Math::vec3f>> normals;
        std::optional<std::vector<Math::vec2f>> uvs;
        /// Minimum and maximum corner; the box of the positions when not given.
        std::optional<std::array<double, 6>> selfBounds;
    };

    explicit OPolyMeshSchema(Detail::OObjectNode* node = nullptr)
        : m_node(node)
    { }
    void set(const Sample& sample);
    void setTimeSampling(std::uint32_t index);
    void setTimeSampling(const TimeSampling& sampling);
    std::size_t getNumSamples() const;

private:
    Detail::OObjectNode* m_node;
};

class OPolyMesh : public OObject
{
public:
    OPolyMesh() = default;
    OPolyMesh(const OObject& parent, const std::string& name);
    OPolyMeshSchema getSchema() const { return OPolyMeshSchema(m_node); }
};

} // namespace Merix::Core::Abc
