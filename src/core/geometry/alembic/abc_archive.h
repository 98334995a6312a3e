#pragma once

// Reading Alembic archives stored in the Ogawa layout: the object tree with names and metadata, time samplings,
// and the poly-mesh and transform schemas. The archive is outside input: every offset, size and count is
// checked against the file before it is used, and a damaged structure raises Abc::Exception instead of being
// followed.

#include "core/utility/math/vec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Merix::Core::Abc {

namespace Detail {
struct ArchiveData;
struct ObjectNode;
struct PropertyNode;
} // namespace Detail

/// A damaged archive, or a read outside what the archive holds.
class Exception : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~Exception() override;
};

/// The element types of properties, with their stored codes.
enum class PlainOldDataType : std::uint8_t {
    Boolean = 0,
    Uint8 = 1,
    Int8 = 2,
    Uint16 = 3,
    Int16 = 4,
    Uint32 = 5,
    Int32 = 6,
    Uint64 = 7,
    Int64 = 8,
    Float16 = 9,
    Float32 = 10,
    Float64 = 11,
    String = 12,
    Wstring = 13,
};

/// Bytes of one element of the type; 0 for the text types, whose elements vary in length.
std::size_t podByteSize(PlainOldDataType pod);

enum class PropertyType : std::uint8_t { Compound = 0, Scalar = 1, Array = 2 };

/// Key-value text pairs in their stored order, written "key=value;key=value".
class MetaData
{
public:
    MetaData() = default;
    /// Pairs without "=" are ignored; a later repeat of a key replaces the earlier value.
    static MetaData parse(std::string_view text);
    std::string serialize() const;
    /// The value, or empty.
    std::string get(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

/// The times of the samples of properties that share it: uniform (one time per cycle), cyclic (several times
/// repeating every cycle) or acyclic (every time listed).
class TimeSampling
{
public:
    enum class Kind { Uniform, Cyclic, Acyclic };
    /// The time per cycle that marks an acyclic sampling.
    static constexpr double kAcyclicTimePerCycle = std::numeric_limits<double>::max() / 32.0;

    /// Uniform, one second per sample from time 0.
    TimeSampling() = default;
    /// `storedTimes` must be non-empty and ascending; `timePerCycle` positive and finite.
    TimeSampling(double timePerCycle, std::vector<double> storedTimes);
    static TimeSampling uniform(double timePerSample, double startTime) { return { timePerSample, { startTime } }; }
    static TimeSampling acyclic(std::vector<double> times) { return { kAcyclicTimePerCycle, std::move(times) }; }

    Kind kind() const;
    double timePerCycle() const { return m_timePerCycle; }
    const std::vector<double>& storedTimes() const { return m_storedTimes; }
    /// The time of sample `index`; indices below 0 read as 0, and an acyclic sampling answers its last time
    /// past its end.
    double getSampleTime(std::int64_t index) const;
    /// The last of `numSamples` samples whose time is at or before `time`, with its time; sample 0 when the time
    /// lies before it or there are no samples.
    std::pair<std::int64_t, double> getFloorIndex(double time, std::int64_t numSamples) const;

private:
    double m_timePerCycle = 1.0;
    std::vector<double> m_storedTimes { 0.0 };
};

using TimeSamplingPtr = std::shared_ptr<const TimeSampling>;

/// Which sample to read: an index, clamped to the samples there are.
class ISampleSelector
{
public:
    explicit ISampleSelector(std::int64_t index = 0)
        : m_index(index)
    { }
    std::int64_t requestedIndex() const { return m_index; }
    /// The requested index within [0, numSamples − 1]; 0 without samples.
    std::int64_t getIndex(std::int64_t numSamples) const;

private:
    std::int64_t m_index;
};

struct PropertyHeader
{
    std::string name;
    PropertyType type = PropertyType::Compound;
    PlainOldDataType pod = PlainOldDataType::Uint8;
    /// Elements per value (3 for a point).
    std::uint32_t extent = 1;
    MetaData metaData;
    std::uint32_t timeSamplingIndex = 0;
    /// Samples the property has; stored ones may be fewer where values repeat.
    std::uint32_t numSamples = 0;
    std::uint32_t firstChangedIndex = 0;
    std::uint32_t lastChangedIndex = 0;
};

/// One property of an object: a compound with named children, or a scalar or array property with samples.
/// The empty property is not valid.
class IProperty
{
public:
    IProperty() = default;
    bool valid() const { return m_node != nullptr; }
    const PropertyHeader& header() const;
    std::size_t getNumProperties() const;
    IProperty getProperty(std::size_t index) const;
    /// The child of that name, or the empty property.
    IProperty getProperty(const std::string& name) const;
    std::size_t getNumSamples() const { return valid() ? header().numSamples : 0; }
    TimeSamplingPtr getTimeSampling() const;
    /// The values of sample `index` (clamped to the samples there are) as elements of T, which must have the
    /// size of one value (element size × extent) or of one element; Exception for a damaged sample or a type
    /// of another size.
    template <class T>
    std::vector<T> read(std::int64_t index) const;

private:
    friend class IObject;
    IProperty(std::shared_ptr<const Detail::ArchiveData> archive, const Detail::PropertyNode* node)
        : m_archive(std::move(archive))
        , m_node(node)
    { }
    /// The bytes of the sample's values, checked against its header.
    std::vector<unsigned char> readBytes(std::int64_t index, std::size_t valueSize) const;

    std::shared_ptr<const Detail::ArchiveData> m_archive;
    const Detail::PropertyNode* m_node = nullptr;
};

extern template std::vector<double> IProperty::read<double>(std::int64_t) const;
extern template std::vector<float> IProperty::read<float>(std::int64_t) const;
extern template std::vector<std::int32_t> IProperty::read<std::int32_t>(std::int64_t) const;
extern template std::vector<std::uint8_t> IProperty::read<std::uint8_t>(std::int64_t) const;
extern template std::vector<Math::vec3f> IProperty::read<Math::vec3f>(std::int64_t) const;
extern template std::vector<Math::vec2f> IProperty::read<Math::vec2f>(std::int64_t) const;
extern template std::vector<std::uint32_t> IProperty::read<std::uint32_t>(std::int64_t) const;

struct ObjectHeader
{
    std::string name;
    std::string fullName;
    MetaData metaData;
};

/// One object of an archive. The empty object (default-constructed) is not valid; every object keeps its
/// archive open.
class IObject
{
public:
    IObject() = default;
    bool valid() const { return m_node != nullptr; }
    const ObjectHeader& getHeader() const;
    const std::string& getName() const { return getHeader().name; }
    const std::string& getFullName() const { return getHeader().fullName; }
    /// The empty object for the top object and the empty object.
    IObject getParent() const;
    std::size_t getNumChildren() const;
    /// The empty object beyond the last child.
    IObject getChild(std::size_t index) const;
    /// The object's top compound property.
    IProperty getProperties() const;
    /// The archive's time sampling `index`; the default uniform sampling when there is none.
    TimeSamplingPtr archiveTimeSampling(std::uint32_t index) const;

private:
    friend class IArchive;
    IObject(std::shared_ptr<const Detail::ArchiveData> archive, const Detail::ObjectNode* node)
        : m_archive(std::move(archive))
        , m_node(node)
    { }

    std::shared_ptr<const Detail::ArchiveData> m_archive;
    const Detail::ObjectNode* m_node = nullptr;
};

/// An open archive. Only the Ogawa layout is read: another file, or one that cannot be read, gives an archive that
/// is not valid, and a damaged Ogawa file raises Exception. Archives of earlier builds of this engine, whose two
/// version bytes are swapped, are read with a warning. The structure (objects, properties, their headers) is read
/// whole on opening; sample data when asked for.
class IArchive
{
public:
    IArchive() = default;
    explicit IArchive(const std::string& path);
    ~IArchive();
    IArchive(const IArchive&) = default;
    IArchive& operator=(const IArchive&) = default;

    bool valid() const { return m_data != nullptr; }
    /// The empty object when not valid.
    IObject getTop() const;
    std::int32_t archiveVersion() const;
    std::int32_t libraryVersion() const;
    const MetaData& getMetaData() const;
    std::size_t getNumTimeSamplings() const;
    TimeSamplingPtr getTimeSampling(std::uint32_t index) const;
    /// The most samples a property of sampling `index` has (a constant one counts once), as stored; 0 when
    /// there is no such sampling.
    std::uint32_t getMaxNumSamplesForTimeSamplingIndex(std::uint32_t index) const;

    /// Nesting of groups the reader follows at most.
    static constexpr int kMaxDepth = 256;

private:
    std::shared_ptr<const Detail::ArchiveData> m_data;
};

/// The strict schema test: "schemaObjTitle" is the schema title, ":" and the default name, or "schema" is the
/// title.
bool matchesSchema(const MetaData& metaData, const std::string& title, const std::string& defaultName);

/// A geometry parameter of a schema: an array of values, or a compound of its values ".vals" and their indices
/// ".indices" (32-bit unsigned). Not valid when missing or of another element type or extent.
class IGeomParam
{
public:
    IGeomParam() = default;
    IGeomParam(const IProperty& parent, const std::string& name, std::uint32_t extent);
    bool valid() const { return m_values.valid(); }
    bool isIndexed() const { return m_indices.valid(); }
    std::size_t getNumSamples() const;
    /// The values of sample `index`, one per index when indexed; null when an index runs past the values.
    /// Exception for a damaged sample.
    template <class T>
    std::shared_ptr<const std::vector<T>> getExpanded(std::int64_t index) const;

private:
    IProperty m_values;
    IProperty m_indices;
};

/// The poly-mesh schema of an object (compound ".geom"): positions "P", ".faceIndices" and ".faceCounts", and the
/// parameters normals "N" and texture coordinates "uv".
class IPolyMeshSchema
{
public:
    static constexpr const char* kTitle = "AbcGeom_PolyMesh_v1";
    static constexpr const char* kDefaultName = ".geom";

    struct Sample
    {
        std::shared_ptr<const std::vector<Math::vec3f>> positions;
        std::shared_ptr<const std::vector<std::int32_t>> faceIndices;
        std::shared_ptr<const std::vector<std::int32_t>> faceCounts;
        /// Expanded per corner when indexed; null without samples.
        std::shared_ptr<const std::vector<Math::vec3f>> normals;
        std::shared_ptr<const std::vector<Math::vec2f>> uvs;
    };

    IPolyMeshSchema() = default;
    /// Not valid unless the object matches the schema and holds ".geom".
    explicit IPolyMeshSchema(const IObject& object);
    static bool matches(const MetaData& objectMetaData) { return matchesSchema(objectMetaData, kTitle, kDefaultName); }

    bool valid() const { return m_geom.valid(); }
    /// The sample count of the positions.
    std::size_t getNumSamples() const { return m_positions.getNumSamples(); }
    /// That of the positions, or the archive's sampling 0 without positions.
    TimeSamplingPtr getTimeSampling() const;
    const IProperty& positionsProperty() const { return m_positions; }
    const IGeomParam& normalsParam() const { return m_normals; }
    const IGeomParam& uvsParam() const { return m_uvs; }
    /// Exception for a damaged sample or a schema without one of the three arrays. Normals and UVs are read when
    /// their parameter has samples; one whose indices run past its values is left null, as if missing.
    void get(Sample& sample, const ISampleSelector& selector = ISampleSelector()) const;

private:
    IObject m_object;
    IProperty m_geom;
    IProperty m_positions;
    IProperty m_faceIndices;
    IProperty m_faceCounts;
    IGeomParam m_normals;
    IGeomParam m_uvs;
};

/// One operation of a transform, with its channel values.
struct XformOp
{
    enum Type : std::uint8_t {
        Scale = 0,
        Translate = 1,
        Rotate = 2,
        Matrix = 3,
        RotateX = 4,
        RotateY = 5,
        RotateZ = 6,
    };
    /// Channels of each type: 3, 3, 4 (axis and angle in degrees), 16 (row by row, points as row vectors),
    /// 1, 1, 1 (angles in degrees); 0 for an unknown type.
    static std::size_t channelCount(std::uint8_t type);

    Type type = Translate;
    std::uint8_t hint = 0;
    std::vector<double> values;
};

/// One transform sample: its operations, composed in order, and what they amount to.
class XformSample
{
public:
    std::vector<XformOp> ops;
    bool inheritsXforms = true;

    /// The composed transform, row by row (points are row vectors, the translation is in the last row).
    std::array<double, 16> getMatrix() const;
    /// The composed transform split into translation, scale and rotation angles about X, Y and Z (degrees, X
    /// acting first). A transform without scale gives rotation angles 0.
    Math::vec3d getTranslation() const;
    Math::vec3d getScale() const;
    double getXRotation() const { return angles()[0]; }
    double getYRotation() const { return angles()[1]; }
    double getZRotation() const { return angles()[2]; }

private:
    Math::vec3d angles() const;
};

/// The transform schema of an object (compound ".xform"): the operations ".ops", their values ".vals" per
/// sample and ".inherits".
class IXformSchema
{
public:
    static constexpr const char* kTitle = "AbcGeom_Xform_v3";
    static constexpr const char* kDefaultName = ".xform";

    IXformSchema() = default;
    explicit IXformSchema(const IObject& object);
    static bool matches(const MetaData& objectMetaData) { return matchesSchema(objectMetaData, kTitle, kDefaultName); }

    bool valid() const { return m_xform.valid(); }
    /// The larger sample count of ".vals" and ".inherits".
    std::size_t getNumSamples() const;
    TimeSamplingPtr getTimeSampling() const;
    /// Exception for a damaged sample, or values that do not fit the operations.
    void get(XformSample& sample, const ISampleSelector& selector = ISampleSelector()) const;

private:
    IObject m_object;
    IProperty m_xform;
    IProperty m_ops;
    IProperty m_vals;
    IProperty m_inherits;
};

} // namespace Merix::Core::Abc
