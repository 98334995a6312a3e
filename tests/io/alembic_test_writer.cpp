#include "io/alembic_test_writer.h"

#include <QtCore/QFile>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace Merix::Test {

AbcTestObject AbcTestObject::plain(std::string name, std::vector<AbcTestObject> children)
{
    AbcTestObject object;
    object.name = std::move(name);
    object.children = std::move(children);
    return object;
}

AbcTestObject AbcTestObject::xform(std::string name, std::vector<std::uint8_t> ops,
    std::vector<std::vector<double>> values, std::uint32_t timeSampling, std::vector<AbcTestObject> children)
{
    AbcTestObject object = plain(std::move(name), std::move(children));
    object.kind = Kind::Xform;
    object.ops = std::move(ops);
    object.values = std::move(values);
    object.timeSampling = timeSampling;
    return object;
}

AbcTestObject AbcTestObject::polyMesh(std::string name, std::vector<AbcTestMesh> samples, std::uint32_t timeSampling)
{
    AbcTestObject object = plain(std::move(name));
    object.kind = Kind::PolyMesh;
    object.meshes = std::move(samples);
    object.timeSampling = timeSampling;
    return object;
}

AbcTestMesh unitQuad(const Math::vec3f& offset)
{
    AbcTestMesh mesh;
    for (const Math::vec3f& p : { Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(1.0f, 0.0f, 0.0f),
             Math::vec3f(1.0f, 1.0f, 0.0f), Math::vec3f(0.0f, 1.0f, 0.0f) })
        mesh.points.push_back(p + offset);
    mesh.faceIndices = { 0, 1, 2, 3 };
    mesh.faceCounts = { 4 };
    return mesh;
}

namespace {

constexpr std::uint64_t kDataBit = 0x8000000000000000ull;
constexpr std::uint8_t kPodBool = 0;
constexpr std::uint8_t kPodUint8 = 1;
constexpr std::uint8_t kPodUint32 = 5;
constexpr std::uint8_t kPodInt32 = 6;
constexpr std::uint8_t kPodFloat32 = 10;
constexpr std::uint8_t kPodFloat64 = 11;

using Bytes = std::vector<unsigned char>;

template <class T>
Bytes toBytes(const std::vector<T>& values)
{
    Bytes bytes(values.size() * sizeof(T));
    if (!bytes.empty())
        std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

void putUnsigned(Bytes& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

/// One scalar or array property: element type, extent and the values of each sample.
struct TestProperty
{
    std::string name;
    bool array = false;
    std::uint8_t pod = kPodFloat64;
    std::uint32_t extent = 1;
    std::uint32_t timeSampling = 0;
    std::string metaData;
    std::vector<Bytes> samples;
    /// A compound of these instead of a property with samples.
    std::vector<TestProperty> children = {};
    bool compound = false;
};

class OgawaWriter
{
public:
    OgawaWriter()
    {
        // The header; the frozen byte and the root offset are set when the archive is complete.
        putText(m_out, "Ogawa");
        m_out.push_back(0x00);
        // Version 1, most significant byte first.
        m_out.push_back(0x00);
        m_out.push_back(0x01);
        putUnsigned(m_out, 0, 8);
    }

    /// Writes a data block and answers its child entry; an empty block is the data bit alone, and equal blocks
    /// are written once.
    std::uint64_t data(const Bytes& bytes)
    {
        if (bytes.empty())
            return kDataBit;
        const auto known = m_dataOffsets.find(bytes);
        if (known != m_dataOffsets.end())
            return known->second;
        const std::uint64_t offset = m_out.size();
        putUnsigned(m_out, bytes.size(), 8);
        m_out.insert(m_out.end(), bytes.begin(), bytes.end());
        m_dataOffsets.emplace(bytes, offset | kDataBit);
        return offset | kDataBit;
    }

    /// Writes a group of the given children; an empty group is offset 0.
    std::uint64_t group(const std::vector<std::uint64_t>& children)
    {
        if (children.empty())
            return 0;
        const std::uint64_t offset = m_out.size();
        putUnsigned(m_out, children.size(), 8);
        for (const std::uint64_t child : children)
            putUnsigned(m_out, child, 8);
        return offset;
    }

    /// The index of `text` in the indexed metadata (0 for empty text), or 0xff when it is kept inline.
    std::uint32_t metaDataIndex(const std::string& text)
    {
        if (text.empty())
            return 0;
        if (text.size() > 255)
            return 0xff;
        const auto it = std::find(m_indexedMetaData.begin(), m_indexedMetaData.end(), text);
        if (it != m_indexedMetaData.end())
            return static_cast<std::uint32_t>(it - m_indexedMetaData.begin()) + 1;
        if (m_indexedMetaData.size() >= 254)
            return 0xff;
        m_indexedMetaData.push_back(text);
        return static_cast<std::uint32_t>(m_indexedMetaData.size());
    }

    std::uint64_t property(const TestProperty& p, Bytes& headers)
    {
        // Sample 0 is always stored; then the samples from the first change to the last one.
        const auto n = static_cast<std::uint32_t>(p.samples.size());
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        for (std::uint32_t i = 1; i < n; ++i)
            if (p.samples[i] != p.samples[i - 1]) {
                if (first == 0)
                    first = i;
                last = i;
            }
        std::vector<std::uint32_t> stored;
        if (n > 0)
            stored.push_back(0);
        if (first != 0)
            for (std::uint32_t i = first; i <= last; ++i)
                stored.push_back(i);
        std::vector<std::uint64_t> children;
        for (const std::uint32_t i : stored) {
            Bytes block(16, 0);
            // A key of the sample's bytes, as a reader would use to share equal samples.
            for (std::size_t b = 0; b < p.samples[i].size(); ++b)
                block[b % 16] = static_cast<unsigned char>(block[b % 16] * 31u + p.samples[i][b] + 1u);
            block.insert(block.end(), p.samples[i].begin(), p.samples[i].end());
            children.push_back(data(block));
            if (p.array)
                children.push_back(kDataBit); // a plain list: its count follows from the data
        }
        const std::uint64_t offset = group(children);

        const bool allStored = (n <= 1 && first == 0) || (first == 1 && last == n - 1);
        const std::uint32_t metaIndex = metaDataIndex(p.metaData);
        std::uint64_t largest = std::max<std::uint64_t>({ n, first, last, p.timeSampling, p.name.size() });
        if (metaIndex == 0xff)
            largest = std::max<std::uint64_t>(largest, p.metaData.size());
        const std::uint32_t hint = largest < 256 ? 0 : (largest < 65536 ? 1 : 2);
        const std::size_t width = std::size_t(1) << hint;
        std::uint32_t info
            = (p.array ? 2u : 1u) | (hint << 2) | (std::uint32_t(p.pod) << 4) | (p.extent << 12) | (metaIndex << 20);
        if (p.timeSampling != 0)
            info |= 0x100u;
        if (!allStored)
            info |= 0x200u;
        info |= 0x400u; // every sample has the same extent
        putUnsigned(headers, info, 4);
        putUnsigned(headers, n, width);
        if (!allStored) {
            putUnsigned(headers, first, width);
            putUnsigned(headers, last, width);
        }
        if (p.timeSampling != 0)
            putUnsigned(headers, p.timeSampling, width);
        putUnsigned(headers, p.name.size(), width);
        putText(headers, p.name);
        if (metaIndex == 0xff) {
            putUnsigned(headers, p.metaData.size(), width);
            putText(headers, p.metaData);
        }
        return offset;
    }

    /// A compound of scalar and array properties.
    std::uint64_t compound(const std::vector<TestProperty>& properties, Bytes& parentHeaders, const std::string& name,
        const std::string& metaData)
    {
        Bytes headers;
        std::vector<std::uint64_t> children;
        for (const TestProperty& p : properties)
            children.push_back(p.compound ? compound(p.children, headers, p.name, p.metaData) : property(p, headers));
        children.push_back(data(headers));
        const std::uint64_t offset = group(children);
        const std::uint32_t metaIndex = metaDataIndex(metaData);
        const std::uint64_t largest = std::max<std::uint64_t>(name.size(), metaIndex == 0xff ? metaData.size() : 0);
        const std::uint32_t hint = largest < 256 ? 0 : (largest < 65536 ? 1 : 2);
        const std::size_t width = std::size_t(1) << hint;
        putUnsigned(parentHeaders, (hint << 2) | (metaIndex << 20), 4);
        putUnsigned(parentHeaders, name.size(), width);
        putText(parentHeaders, name);
        if (metaIndex == 0xff) {
            putUnsigned(parentHeaders, metaData.size(), width);
            putText(parentHeaders, metaData);
        }
        return offset;
    }

    /// A face-varying parameter of the mesh's samples, plain or indexed.
    template <class Values>
    static void addParameter(std::vector<TestProperty>& props, const AbcTestObject& o, const char* name,
        std::uint32_t extent, Values AbcTestMesh::*values, std::vector<std::uint32_t> AbcTestMesh::*indices)
    {
        bool present = false;
        bool indexed = false;
        for (const AbcTestMesh& m : o.meshes) {
            present = present || !(m.*values).empty() || !(m.*indices).empty();
            indexed = indexed || !(m.*indices).empty();
        }
        if (!present)
            return;
        const std::string meta = "geoScope=fvr;isGeomParam=true";
        TestProperty vals { indexed ? ".vals" : name, true, kPodFloat32, extent, o.timeSampling, indexed ? "" : meta,
            {} };
        TestProperty idx { ".indices", true, kPodUint32, 1, o.timeSampling, {}, {} };
        for (const AbcTestMesh& m : o.meshes) {
            vals.samples.push_back(toBytes(m.*values));
            idx.samples.push_back(toBytes(m.*indices));
        }
        if (!indexed) {
            props.push_back(vals);
            return;
        }
        TestProperty parameter { name, false, 0, 1, 0, meta, {} };
        parameter.compound = true;
        parameter.children = { vals, idx };
        props.push_back(parameter);
    }

    std::uint64_t object(const AbcTestObject& o)
    {
        std::vector<std::uint64_t> children;
        // The object's properties: one schema compound for transforms and poly meshes.
        Bytes topHeaders;
        std::vector<std::uint64_t> topChildren;
        if (o.kind == AbcTestObject::Kind::Xform) {
            std::vector<TestProperty> props(3);
            props[0] = { ".inherits", false, kPodBool, 1, o.timeSampling, {}, {} };
            props[1] = { ".ops", false, kPodUint8, static_cast<std::uint32_t>(o.ops.size()), o.timeSampling, {}, {} };
            std::size_t channels = 0;
            for (const std::vector<double>& v : o.values)
                channels = std::max(channels, v.size());
            props[2] = { ".vals", false, kPodFloat64, static_cast<std::uint32_t>(channels), o.timeSampling, {}, {} };
            for (const std::vector<double>& v : o.values) {
                props[0].samples.push_back(Bytes { 1 });
                props[1].samples.push_back(toBytes(o.ops));
                props[2].samples.push_back(toBytes(v));
            }
            if (o.ops.empty())
                props.resize(1);
            topChildren.push_back(compound(props, topHeaders, ".xform", "schema=AbcGeom_Xform_v3"));
        } else if (o.kind == AbcTestObject::Kind::PolyMesh) {
            std::vector<TestProperty> props(4);
            props[0] = { ".selfBnds", false, kPodFloat64, 6, o.timeSampling, "interpretation=box", {} };
            props[1] = { "P", true, kPodFloat32, 3, o.timeSampling, "geoScope=vtx;interpretation=point", {} };
            props[2] = { ".faceIndices", true, kPodInt32, 1, o.timeSampling, {}, {} };
            props[3] = { ".faceCounts", true, kPodInt32, 1, o.timeSampling, {}, {} };
            for (const AbcTestMesh& m : o.meshes) {
                std::vector<double> box { 0, 0, 0, 0, 0, 0 };
                for (std::size_t i = 0; i < m.points.size(); ++i)
                    for (int k = 0; k < 3; ++k) {
                        const double v = m.points[i][k];
                        box[k] = i == 0 ? v : std::min(box[k], v);
                        box[3 + k] = i == 0 ? v : std::max(box[3 + k], v);
                    }
                props[0].samples.push_back(toBytes(box));
                props[1].samples.push_back(toBytes(m.points));
                props[2].samples.push_back(toBytes(m.faceIndices));
                props[3].samples.push_back(toBytes(m.faceCounts));
            }
            addParameter(props, o, "N", 3, &AbcTestMesh::normals, &AbcTestMesh::normalIndices);
            addParameter(props, o, "uv", 2, &AbcTestMesh::uvs, &AbcTestMesh::uvIndices);
            topChildren.push_back(
                compound(props, topHeaders, ".geom", "schema=AbcGeom_PolyMesh_v1;schemaBaseType=AbcGeom_GeomBase_v1"));
        }
        topChildren.push_back(data(topHeaders));
        children.push_back(group(topChildren));

        // The child objects, then their headers and the 32 bytes of the object's hashes.
        Bytes headers;
        for (const AbcTestObject& child : o.children) {
            children.push_back(object(child));
            putUnsigned(headers, child.name.size(), 4);
            putText(headers, child.name);
            std::string meta;
            if (child.kind == AbcTestObject::Kind::Xform)
                meta = "schema=AbcGeom_Xform_v3;schemaObjTitle=AbcGeom_Xform_v3:.xform";
            else if (child.kind == AbcTestObject::Kind::PolyMesh)
                meta = "schema=AbcGeom_PolyMesh_v1;schemaBaseType=AbcGeom_GeomBase_v1;schemaObjTitle=AbcGeom_"
                       "PolyMesh_v1:.geom";
            const std::uint32_t metaIndex = metaDataIndex(meta);
            putUnsigned(headers, metaIndex, 1);
            if (metaIndex == 0xff) {
                putUnsigned(headers, meta.size(), 4);
                putText(headers, meta);
            }
        }
        headers.resize(headers.size() + 32, 0);
        children.push_back(data(headers));
        return group(children);
    }

    Bytes finish(const AbcTestArchive& archive)
    {
        std::vector<std::uint64_t> root;
        root.push_back(data(toBytes(std::vector<std::int32_t> { 0 })));
        root.push_back(data(toBytes(std::vector<std::int32_t> { 10709 })));
        AbcTestObject top = AbcTestObject::plain("ABC", archive.objects);
        const std::uint64_t topOffset = object(top);
        root.push_back(topOffset);
        root.push_back(data(Bytes(archive.metaData.begin(), archive.metaData.end())));
        Bytes samplings;
        std::vector<AbcTestTimeSampling> all { AbcTestTimeSampling {} };
        all.insert(all.end(), archive.timeSamplings.begin(), archive.timeSamplings.end());
        for (const AbcTestTimeSampling& ts : all) {
            putUnsigned(samplings, 0, 4);
            Bytes perCycle = toBytes(std::vector<double> { ts.timePerCycle });
            samplings.insert(samplings.end(), perCycle.begin(), perCycle.end());
            putUnsigned(samplings, ts.times.size(), 4);
            Bytes times = toBytes(ts.times);
            samplings.insert(samplings.end(), times.begin(), times.end());
        }
        root.push_back(data(samplings));
        Bytes indexed;
        for (const std::string& text : m_indexedMetaData) {
            putUnsigned(indexed, text.size(), 1);
            putText(indexed, text);
        }
        root.push_back(data(indexed));
        const std::uint64_t rootOffset = group(root);
        m_out[5] = 0xff;
        for (std::size_t i = 0; i < 8; ++i)
            m_out[8 + i] = static_cast<unsigned char>(rootOffset >> (8 * i));
        return m_out;
    }

private:
    Bytes m_out;
    std::map<Bytes, std::uint64_t> m_dataOffsets;
    std::vector<std::string> m_indexedMetaData;
};

} // namespace

std::vector<unsigned char> AbcTestArchive::bytes() const
{
    OgawaWriter writer;
    return writer.finish(*this);
}

bool writeBytes(const QString& path, const std::vector<unsigned char>& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()))
        == static_cast<qint64>(bytes.size());
}

bool AbcTestArchive::write(const QString& path) const
{
    return writeBytes(path, bytes());
}

} // namespace Merix::Test
