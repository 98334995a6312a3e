#include "core/geometry/alembic/abc_writer.h"

#include "core/geometry/alembic/murmur_hash3.h"
#include "core/geometry/alembic/spooky_hash.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <utility>

namespace Merix::Core::Abc {

namespace Detail {

namespace {

constexpr std::uint64_t kDataFlag = 0x8000000000000000ull;
constexpr std::size_t kKeySize = 16;

using Bytes = std::vector<unsigned char>;
using Hash = std::array<std::uint64_t, 2>;

void putUnsigned(Bytes& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

void putDouble(Bytes& out, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putUnsigned(out, bits, 8);
}

/// The size hint of header fields: 1, 2 or 4 bytes, coded 0, 1, 2.
std::uint32_t sizeHint(std::uint64_t largest)
{
    return largest < 256 ? 0u : (largest < 65536 ? 1u : 2u);
}

} // namespace

/// The file being written, front to back except for the header, which is completed last.
class OgawaStream
{
public:
    explicit OgawaStream(const std::string& path)
        : m_file(QFile::decodeName(QByteArray::fromStdString(path)))
    {
        if (!openReplacing(m_file))
            throw Exception("Cannot create the Alembic archive " + path);
        // Not frozen until the root group is in place: a reader refuses the file before.
        // The 16-bit version 1 goes most significant byte first.
        const unsigned char header[16] = { 'O', 'g', 'a', 'w', 'a', 0x00, 0, 1 };
        write(header, sizeof header);
    }

    void write(const void* bytes, std::uint64_t size)
    {
        if (size == 0)
            return;
        if (m_file.write(static_cast<const char*>(bytes), static_cast<qint64>(size)) != static_cast<qint64>(size))
            throw Exception("Cannot write the Alembic archive " + m_file.fileName().toStdString());
        m_offset += size;
    }

    /// A data block; an empty one is the data bit alone.
    std::uint64_t data(const Bytes& bytes)
    {
        if (bytes.empty())
            return kDataFlag;
        const std::uint64_t offset = m_offset;
        Bytes size;
        putUnsigned(size, bytes.size(), 8);
        write(size.data(), size.size());
        write(bytes.data(), bytes.size());
        return offset | kDataFlag;
    }

    /// A sample: its key, then its bytes. Samples of equal key and size are written once.
    std::uint64_t sample(const Hash& key, const void* bytes, std::uint64_t size)
    {
        const auto known = m_samples.find({ key, size });
        if (known != m_samples.end())
            return known->second;
        const std::uint64_t offset = m_offset;
        Bytes head;
        putUnsigned(head, size + kKeySize, 8);
        putUnsigned(head, key[0], 8);
        putUnsigned(head, key[1], 8);
        write(head.data(), head.size());
        write(bytes, size);
        m_samples.emplace(std::make_pair(key, size), offset | kDataFlag);
        return offset | kDataFlag;
    }

    /// A group of the given children; an empty group is offset 0.
    std::uint64_t group(const std::vector<std::uint64_t>& children)
    {
        if (children.empty())
            return 0;
        const std::uint64_t offset = m_offset;
        Bytes bytes;
        putUnsigned(bytes, children.size(), 8);
        for (const std::uint64_t child : children)
            putUnsigned(bytes, child, 8);
        write(bytes.data(), bytes.size());
        return offset;
    }

    /// Sets the root offset and the frozen byte and puts the file in place.
    bool finish(std::uint64_t root)
    {
        const std::uint64_t size = m_offset;
        Bytes offset;
        putUnsigned(offset, root, 8);
        const char frozen = static_cast<char>(0xff);
        if (!m_file.seek(8) || m_file.write(reinterpret_cast<const char*>(offset.data()), 8) != 8 || !m_file.seek(5)
            || m_file.write(&frozen, 1) != 1 || !m_file.seek(static_cast<qint64>(size)))
            return false;
        return commitWhole(m_file, static_cast<qint64>(size));
    }

    void discard() { m_file.cancelWriting(); }

private:
    SaveFile m_file;
    std::uint64_t m_offset = 0;
    std::map<std::pair<Hash, std::uint64_t>, std::uint64_t> m_samples;
};

struct OPropertyNode
{
    std::string name;
    PropertyType type = PropertyType::Compound;
    PlainOldDataType pod = PlainOldDataType::Uint8;
    std::uint32_t extent = 1;
    MetaData metaData;
    std::uint32_t timeSampling = 0;
    /// False for the properties that stay on sampling 0 whatever the schema's sampling (a transform's
    /// operations and its identity flag), as other readers expect them.
    bool followsSchemaSampling = true;

    // Scalar and array properties: sample 0 and the samples from the first change to the last one are stored.
    std::uint32_t numSamples = 0;
    std::uint32_t firstChanged = 0;
    std::uint32_t lastChanged = 0;
    std::vector<std::uint64_t> stored;
    Hash previousKey {};
    std::uint64_t previousSize = 0;
    std::uint32_t pendingRepeats = 0;
    std::uint64_t firstValueCount = 0;
    bool homogeneous = true;
    /// An array whose every sample holds one value, which its header marks.
    bool scalarLike = true;
    SpookyHasher keys;

    // Compounds.
    std::vector<std::unique_ptr<OPropertyNode>> children;

    OPropertyNode* add(std::string childName, PropertyType childType, PlainOldDataType childPod,
        std::uint32_t childExtent, const std::string& meta = {})
    {
        auto child = std::make_unique<OPropertyNode>();
        child->name = std::move(childName);
        child->type = childType;
        child->pod = childPod;
        child->extent = childExtent;
        child->metaData = MetaData::parse(meta);
        children.push_back(std::move(child));
        return children.back().get();
    }
    OPropertyNode* find(const std::string& childName) const
    {
        for (const auto& child : children)
            if (child->name == childName)
                return child.get();
        return nullptr;
    }
};

struct OObjectNode
{
    enum class Kind { Plain, Xform, PolyMesh };

    WriterData* archive = nullptr;
    OObjectNode* parent = nullptr;
    std::string name;
    std::string fullName;
    MetaData metaData;
    Kind kind = Kind::Plain;
    OPropertyNode properties;
    OPropertyNode* schema = nullptr;
    std::uint32_t timeSampling = 0;
    std::vector<std::unique_ptr<OObjectNode>> children;

    // Transforms: the operations of the first sample, its values, which channels changed since, and whether any
    // sample is not the identity.
    std::vector<std::uint8_t> opCodes;
    std::vector<double> firstValues;
    std::vector<bool> animated;
    bool notIdentity = false;
    std::size_t numSamples = 0;
};

struct WriterData
{
    explicit WriterData(const std::string& path)
        : stream(path)
    { }

    OgawaStream stream;
    MetaData metaData;
    std::vector<TimeSampling> samplings { TimeSampling() };
    std::vector<std::string> indexedMetaData;
    OObjectNode top;
    OArchive* owner = nullptr;
    bool closed = false;
    bool result = false;

    void checkOpen() const
    {
        if (closed)
            throw Exception("The Alembic archive is closed already");
    }

    /// The index of `text` among the shared metadata (0 for none), or 0xff when it is written inline.
    std::uint32_t metaDataIndex(const std::string& text)
    {
        if (text.empty())
            return 0;
        if (text.size() > 255)
            return 0xff;
        const auto it = std::find(indexedMetaData.begin(), indexedMetaData.end(), text);
        if (it != indexedMetaData.end())
            return static_cast<std::uint32_t>(it - indexedMetaData.begin()) + 1;
        if (indexedMetaData.size() >= 254)
            return 0xff;
        indexedMetaData.push_back(text);
        return static_cast<std::uint32_t>(indexedMetaData.size());
    }

    void addSample(OPropertyNode& p, const void* bytes, std::uint64_t size, std::uint64_t valueCount)
    {
        checkOpen();
        if (p.numSamples == std::numeric_limits<std::uint32_t>::max())
            throw Exception("A property of the Alembic archive has too many samples");
        const Hash key = murmurHash3x64_128(bytes, static_cast<std::size_t>(size));
        const bool isArray = p.type == PropertyType::Array;
        if (p.numSamples > 0 && key == p.previousKey && size == p.previousSize) {
            // A repeat is stored only once a later change needs it in the stored run.
            ++p.pendingRepeats;
            ++p.numSamples;
            return;
        }
        if (p.numSamples > 0) {
            if (p.firstChanged == 0) {
                p.firstChanged = p.numSamples;
            } else {
                const std::size_t width = isArray ? 2 : 1;
                const std::vector<std::uint64_t> previous(
                    p.stored.end() - static_cast<std::ptrdiff_t>(width), p.stored.end());
                for (std::uint32_t i = 0; i < p.pendingRepeats; ++i) {
                    p.stored.insert(p.stored.end(), previous.begin(), previous.end());
                    p.keys.update(p.previousKey.data(), sizeof(Hash));
                }
            }
            p.lastChanged = p.numSamples;
        }
        p.stored.push_back(stream.sample(key, bytes, size));
        if (isArray)
            p.stored.push_back(kDataFlag); // a plain list: its length follows from the data
        p.keys.update(key.data(), sizeof key);
        if (p.numSamples == 0)
            p.firstValueCount = valueCount;
        else if (valueCount != p.firstValueCount)
            p.homogeneous = false;
        if (valueCount != 1)
            p.scalarLike = false;
        p.previousKey = key;
        p.previousSize = size;
        p.pendingRepeats = 0;
        ++p.numSamples;
    }

    // Completing the archive.

    void writeLeafHeader(const OPropertyNode& p, Bytes& headers, std::vector<std::uint32_t>& largestSamples)
    {
        const std::uint32_t n = p.numSamples;
        // A constant property (nothing changed after sample 0) is marked as such; the changed run is written only
        // when it is not every sample after the first.
        const bool constant = p.firstChanged == 0 && p.lastChanged == 0;
        const bool allStored = constant || (p.firstChanged == 1 && p.lastChanged == n - 1);
        const std::uint32_t metaIndex = metaDataIndex(p.metaData.serialize());
        const std::string meta = p.metaData.serialize();
        std::uint64_t largest
            = std::max<std::uint64_t>({ n, p.firstChanged, p.lastChanged, p.timeSampling, p.name.size() });
        if (metaIndex == 0xff)
            largest = std::max<std::uint64_t>(largest, meta.size());
        const std::uint32_t hint = sizeHint(largest);
        const std::size_t width = std::size_t(1) << hint;
        const std::uint32_t type = p.type == PropertyType::Array ? (p.scalarLike ? 3u : 2u) : 1u;
        std::uint32_t info
            = type | (hint << 2) | (static_cast<std::uint32_t>(p.pod) << 4) | (p.extent << 12) | (metaIndex << 20);
        if (p.timeSampling != 0)
            info |= 0x100u;
        if (constant)
            info |= 0x800u;
        else if (!allStored)
            info |= 0x200u;
        if (p.homogeneous)
            info |= 0x400u;
        putUnsigned(headers, info, 4);
        putUnsigned(headers, n, width);
        if (!allStored) {
            putUnsigned(headers, p.firstChanged, width);
            putUnsigned(headers, p.lastChanged, width);
        }
        if (p.timeSampling != 0)
            putUnsigned(headers, p.timeSampling, width);
        putUnsigned(headers, p.name.size(), width);
        putText(headers, p.name);
        if (metaIndex == 0xff) {
            putUnsigned(headers, meta.size(), width);
            putText(headers, meta);
        }
        largestSamples[p.timeSampling] = std::max(largestSamples[p.timeSampling], constant ? std::min(n, 1u) : n);
    }

    /// Writes the compound's children and its group; its own header goes to `parentHeaders`.
    std::uint64_t writeCompound(
        const OPropertyNode& c, Bytes& parentHeaders, Hash& hash, std::vector<std::uint32_t>& largestSamples)
    {
        Bytes headers;
        std::vector<std::uint64_t> children;
        SpookyHasher hasher;
        for (const auto& child : c.children) {
            Hash childHash {};
            if (child->type == PropertyType::Compound) {
                children.push_back(writeCompound(*child, headers, childHash, largestSamples));
            } else {
                children.push_back(stream.group(child->stored));
                writeLeafHeader(*child, headers, largestSamples);
                childHash = child->keys.final(child->numSamples, static_cast<std::uint64_t>(child->pod));
            }
            hasher.update(childHash.data(), sizeof childHash);
        }
        hasher.update(headers.data(), headers.size());
        hash = hasher.final();
        children.push_back(stream.data(headers));
        const std::uint64_t offset = stream.group(children);

        const std::string meta = c.metaData.serialize();
        const std::uint32_t metaIndex = metaDataIndex(meta);
        const std::uint32_t hint
            = sizeHint(std::max<std::uint64_t>(c.name.size(), metaIndex == 0xff ? meta.size() : 0));
        const std::size_t width = std::size_t(1) << hint;
        putUnsigned(parentHeaders, (hint << 2) | (metaIndex << 20), 4);
        putUnsigned(parentHeaders, c.name.size(), width);
        putText(parentHeaders, c.name);
        if (metaIndex == 0xff) {
            putUnsigned(parentHeaders, meta.size(), width);
            putText(parentHeaders, meta);
        }
        return offset;
    }

    void finishSchemas(OObjectNode& o)
    {
        // As other writers lay a transform out: the identity flag only for a transform that is not the identity
        // throughout, and the list of animated channels only when some channel moves.
        if (o.kind == OObjectNode::Kind::Xform && o.numSamples > 0) {
            if (o.notIdentity) {
                const unsigned char notIdentity = 1;
                OPropertyNode* flag
                    = o.schema->add("isNotConstantIdentity", PropertyType::Scalar, PlainOldDataType::Boolean, 1);
                flag->followsSchemaSampling = false;
                addSample(*flag, &notIdentity, 1, 1);
            }
            std::vector<std::uint32_t> channels;
            for (std::size_t i = 0; i < o.animated.size(); ++i)
                if (o.animated[i])
                    channels.push_back(static_cast<std::uint32_t>(i));
            if (!channels.empty()) {
                OPropertyNode* animChans
                    = o.schema->add(".animChans", PropertyType::Array, PlainOldDataType::Uint32, 1);
                addSample(*animChans, channels.data(), channels.size() * sizeof(std::uint32_t), channels.size());
            }
        }
        if (o.schema)
            for (const auto& p : o.schema->children)
                if (p->followsSchemaSampling)
                    p->timeSampling = o.timeSampling;
        for (const auto& child : o.children)
            finishSchemas(*child);
    }

    std::uint64_t writeObject(const OObjectNode& o, Hash& hash, std::vector<std::uint32_t>& largestSamples)
    {
        std::vector<std::uint64_t> children;
        Bytes unused;
        Hash propertiesHash {};
        children.push_back(writeCompound(o.properties, unused, propertiesHash, largestSamples));
        Bytes headers;
        SpookyHasher childrenHasher;
        for (const auto& child : o.children) {
            Hash childHash {};
            children.push_back(writeObject(*child, childHash, largestSamples));
            putUnsigned(headers, child->name.size(), 4);
            putText(headers, child->name);
            const std::string meta = child->metaData.serialize();
            const std::uint32_t metaIndex = metaDataIndex(meta);
            putUnsigned(headers, metaIndex, 1);
            if (metaIndex == 0xff) {
                putUnsigned(headers, meta.size(), 4);
                putText(headers, meta);
            }
            childrenHasher.update(childHash.data(), sizeof childHash);
        }
        childrenHasher.update(headers.data(), headers.size());
        const Hash childrenHash = childrenHasher.final();
        for (const std::uint64_t h : { propertiesHash[0], propertiesHash[1], childrenHash[0], childrenHash[1] })
            putUnsigned(headers, h, 8);
        SpookyHasher objectHasher;
        objectHasher.update(propertiesHash.data(), sizeof propertiesHash);
        objectHasher.update(childrenHash.data(), sizeof childrenHash);
        hash = objectHasher.final();
        children.push_back(stream.data(headers));
        return stream.group(children);
    }

    bool complete()
    {
        finishSchemas(top);
        closed = true;
        std::vector<std::uint32_t> largestSamples(samplings.size(), 0);
        std::vector<std::uint64_t> root;
        Bytes version;
        putUnsigned(version, 0, 4);
        root.push_back(stream.data(version));
        Bytes library;
        putUnsigned(library, static_cast<std::uint32_t>(OArchive::kLibraryVersion), 4);
        root.push_back(stream.data(library));
        Hash topHash {};
        root.push_back(writeObject(top, topHash, largestSamples));
        const std::string meta = metaData.serialize();
        root.push_back(stream.data(Bytes(meta.begin(), meta.end())));
        Bytes times;
        for (std::size_t i = 0; i < samplings.size(); ++i) {
            putUnsigned(times, largestSamples[i], 4);
            putDouble(times, samplings[i].timePerCycle());
            putUnsigned(times, samplings[i].storedTimes().size(), 4);
            for (const double t : samplings[i].storedTimes())
                putDouble(times, t);
        }
        root.push_back(stream.data(times));
        Bytes indexed;
        for (const std::string& text : indexedMetaData) {
            putUnsigned(indexed, text.size(), 1);
            putText(indexed, text);
        }
        root.push_back(stream.data(indexed));
        return stream.finish(stream.group(root));
    }
};

} // namespace Detail

// The archive.

OArchive::OArchive(const std::string& path, const std::string& application, const std::string& description)
    : m_data(std::make_unique<Detail::WriterData>(path))
    , m_uncaughtAtCreation(std::uncaught_exceptions())
{
    m_data->metaData.set("_ai_Application", application);
    m_data->metaData.set("_ai_Description", description);
    m_data->metaData.set("_ai_DateWritten",
        QDateTime::currentDateTime().toString(QStringLiteral("ddd MMM d hh:mm:ss yyyy")).toStdString());
    m_data->metaData.set("_ai_AlembicVersion", "Alembic 1.7.9");
    m_data->top.archive = m_data.get();
    m_data->owner = this;
    m_data->top.name = "ABC";
    m_data->top.fullName = "/";
}

OArchive::~OArchive()
{
    if (!m_data || m_data->closed)
        return;
    if (std::uncaught_exceptions() > m_uncaughtAtCreation)
        discard();
    else
        close();
}

bool OArchive::close()
{
    if (m_data->closed)
        return m_data->result;
    try {
        m_data->result = m_data->complete();
    } catch (const std::exception&) {
        m_data->result = false;
    }
    m_data->closed = true;
    if (!m_data->result)
        m_data->stream.discard();
    return m_data->result;
}

void OArchive::discard()
{
    if (m_data->closed)
        return;
    m_data->closed = true;
    m_data->result = false;
    m_data->stream.discard();
}

OObject OArchive::getTop()
{
    OObject top;
    top.m_node = &m_data->top;
    return top;
}

std::uint32_t OArchive::addTimeSampling(const TimeSampling& sampling)
{
    m_data->checkOpen();
    for (std::size_t i = 0; i < m_data->samplings.size(); ++i) {
        const TimeSampling& known = m_data->samplings[i];
        if (known.timePerCycle() == sampling.timePerCycle() && known.storedTimes() == sampling.storedTimes())
            return static_cast<std::uint32_t>(i);
    }
    m_data->samplings.push_back(sampling);
    return static_cast<std::uint32_t>(m_data->samplings.size() - 1);
}

// Objects.

OObject::OObject(const OObject& parent, const std::string& name, const MetaData& metaData)
{
    if (!parent.valid())
        throw Exception("Cannot create the Alembic object " + name + " below an object that is not valid");
    Detail::OObjectNode& p = *parent.m_node;
    p.archive->checkOpen();
    if (name.empty() || name.find('/') != std::string::npos)
        throw Exception("Cannot create an Alembic object named \"" + name + "\": empty or holding \"/\"");
    for (const auto& child : p.children)
        if (child->name == name)
            throw Exception(
                "Cannot create the Alembic object " + name + ": " + p.fullName + " already has a child of that name");
    auto node = std::make_unique<Detail::OObjectNode>();
    node->archive = p.archive;
    node->parent = &p;
    node->name = name;
    node->fullName = (p.fullName == "/" ? std::string() : p.fullName) + "/" + name;
    node->metaData = metaData;
    p.children.push_back(std::move(node));
    m_node = p.children.back().get();
}

const std::string& OObject::getName() const
{
    static const std::string empty;
    return m_node ? m_node->name : empty;
}

const std::string& OObject::getFullName() const
{
    static const std::string empty;
    return m_node ? m_node->fullName : empty;
}

std::size_t OObject::getNumChildren() const
{
    return m_node ? m_node->children.size() : 0;
}

namespace {

MetaData schemaObjectMetaData(const char* title, const char* defaultName, bool geometry)
{
    MetaData meta;
    meta.set("schema", title);
    if (geometry)
        meta.set("schemaBaseType", "AbcGeom_GeomBase_v1");
    meta.set("schemaObjTitle", std::string(title) + ":" + defaultName);
    return meta;
}

Detail::OObjectNode& schemaNode(Detail::OObjectNode* node, Detail::OObjectNode::Kind kind)
{
    if (!node || node->kind != kind)
        throw Exception("An Alembic schema without its object");
    node->archive->checkOpen();
    return *node;
}

void useTimeSampling(Detail::OObjectNode& node, std::uint32_t index)
{
    if (index >= node.archive->samplings.size())
        throw Exception("A time sampling index beyond the archive's samplings");
    node.timeSampling = index;
}

void useTimeSampling(Detail::OObjectNode& node, const TimeSampling& sampling)
{
    node.timeSampling = node.archive->owner->addTimeSampling(sampling);
}

/// Whether the operation leaves every point where it is.
bool isIdentity(const XformOp& op)
{
    const std::vector<double>& v = op.values;
    switch (op.type) {
    case XformOp::Scale:
        return v[0] == 1.0 && v[1] == 1.0 && v[2] == 1.0;
    case XformOp::Translate:
        return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0;
    case XformOp::Rotate:
        return v[3] == 0.0;
    case XformOp::Matrix:
        for (int i = 0; i < 16; ++i)
            if (v[static_cast<std::size_t>(i)] != (i % 5 == 0 ? 1.0 : 0.0))
                return false;
        return true;
    case XformOp::RotateX:
    case XformOp::RotateY:
    case XformOp::RotateZ:
        return v[0] == 0.0;
    }
    return false;
}

} // namespace

OXform::OXform(const OObject& parent, const std::string& name)
    : OObject(parent, name, schemaObjectMetaData(IXformSchema::kTitle, IXformSchema::kDefaultName, false))
{
    m_node->kind = Detail::OObjectNode::Kind::Xform;
    m_node->schema = m_node->properties.add(IXformSchema::kDefaultName, PropertyType::Compound, PlainOldDataType::Uint8,
        1, std::string("schema=") + IXformSchema::kTitle);
    m_node->schema->add(".inherits", PropertyType::Scalar, PlainOldDataType::Boolean, 1);
}

void OXformSchema::set(const XformSample& sample)
{
    Detail::OObjectNode& node = schemaNode(m_node, Detail::OObjectNode::Kind::Xform);
    std::vector<std::uint8_t> codes;
    std::vector<double> values;
    bool identity = true;
    for (const XformOp& op : sample.ops) {
        const std::size_t channels = XformOp::channelCount(op.type);
        if (channels == 0 || op.values.size() != channels || op.hint > 0xf)
            throw Exception("A transform operation whose values do not fit it");
        codes.push_back(static_cast<std::uint8_t>((op.type << 4) | op.hint));
        values.insert(values.end(), op.values.begin(), op.values.end());
        identity = identity && isIdentity(op);
    }
    if (node.numSamples == 0) {
        if (codes.size() > 255 || values.size() > 255)
            throw Exception("A transform of more operations than an archive holds");
        node.opCodes = codes;
        node.firstValues = values;
        node.animated.assign(values.size(), false);
        if (!codes.empty()) {
            node.schema
                ->add(".ops", PropertyType::Scalar, PlainOldDataType::Uint8, static_cast<std::uint32_t>(codes.size()))
                ->followsSchemaSampling
                = false;
            node.schema->add(
                ".vals", PropertyType::Scalar, PlainOldDataType::Float64, static_cast<std::uint32_t>(values.size()));
        }
    } else if (codes != node.opCodes) {
        throw Exception("A transform sample whose operations differ from those of the first sample");
    }
    const unsigned char inherits = sample.inheritsXforms ? 1 : 0;
    node.archive->addSample(*node.schema->find(".inherits"), &inherits, 1, 1);
    if (!codes.empty()) {
        node.archive->addSample(*node.schema->find(".ops"), codes.data(), codes.size(), 1);
        node.archive->addSample(*node.schema->find(".vals"), values.data(), values.size() * sizeof(double), 1);
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] != node.firstValues[i])
            node.animated[i] = true;
    node.notIdentity = node.notIdentity || !identity;
    ++node.numSamples;
}

void OXformSchema::setTimeSampling(std::uint32_t index)
{
    useTimeSampling(schemaNode(m_node, Detail::OObjectNode::Kind::Xform), index);
}

void OXformSchema::setTimeSampling(const TimeSampling& sampling)
{
    useTimeSampling(schemaNode(m_node, Detail::OObjectNode::Kind::Xform), sampling);
}

std::size_t OXformSchema::getNumSamples() const
{
    return m_node ? m_node->numSamples : 0;
}

namespace {

constexpr const char* kNormalsMetaData
    = "arrayExtent=1;geoScope=fvr;interpretation=normal;isGeomParam=true;podExtent=3;podName=float32_t";
constexpr const char* kUvsMetaData
    = "arrayExtent=1;geoScope=fvr;interpretation=vector;isGeomParam=true;podExtent=2;podName=float32_t";

/// The face-varying parameter `name`, made when first given and filled with empty samples for those before.
template <class T>
void setParameter(Detail::OObjectNode& node, const char* name, std::uint32_t extent, const char* meta,
    const std::optional<std::vector<T>>& values)
{
    Detail::OPropertyNode* p = node.schema->find(name);
    if (!values && !p)
        return;
    if (!p) {
        p = node.schema->add(name, PropertyType::Array, PlainOldDataType::Float32, extent, meta);
        while (p->numSamples < node.numSamples)
            node.archive->addSample(*p, nullptr, 0, 0);
    }
    if (values)
        node.archive->addSample(*p, values->data(), values->size() * sizeof(T), values->size());
    else
        node.archive->addSample(*p, nullptr, 0, 0);
}

} // namespace

OPolyMesh::OPolyMesh(const OObject& parent, const std::string& name)
    : OObject(parent, name, schemaObjectMetaData(IPolyMeshSchema::kTitle, IPolyMeshSchema::kDefaultName, true))
{
    m_node->kind = Detail::OObjectNode::Kind::PolyMesh;
    Detail::OPropertyNode* geom
        = m_node->properties.add(IPolyMeshSchema::kDefaultName, PropertyType::Compound, PlainOldDataType::Uint8, 1,
            std::string("schema=") + IPolyMeshSchema::kTitle + ";schemaBaseType=AbcGeom_GeomBase_v1");
    m_node->schema = geom;
    geom->add(".selfBnds", PropertyType::Scalar, PlainOldDataType::Float64, 6, "interpretation=box");
    geom->add("P", PropertyType::Array, PlainOldDataType::Float32, 3, "geoScope=vtx;interpretation=point");
    geom->add(".faceIndices", PropertyType::Array, PlainOldDataType::Int32, 1);
    geom->add(".faceCounts", PropertyType::Array, PlainOldDataType::Int32, 1);
}

void OPolyMeshSchema::set(const Sample& sample)
{
    Detail::OObjectNode& node = schemaNode(m_node, Detail::OObjectNode::Kind::PolyMesh);
    std::array<double, 6> box {};
    if (sample.selfBounds) {
        box = *sample.selfBounds;
    } else {
        // The empty box when there are no points.
        constexpr double kMax = std::numeric_limits<double>::max();
        box = { kMax, kMax, kMax, -kMax, -kMax, -kMax };
        for (const Math::vec3f& p : sample.positions)
            for (int k = 0; k < 3; ++k) {
                box[static_cast<std::size_t>(k)] = std::min(box[static_cast<std::size_t>(k)], double(p[k]));
                box[static_cast<std::size_t>(3 + k)] = std::max(box[static_cast<std::size_t>(3 + k)], double(p[k]));
            }
    }
    Detail::WriterData& archive = *node.archive;
    archive.addSample(*node.schema->find(".selfBnds"), box.data(), sizeof box, 1);
    archive.addSample(*node.schema->find("P"), sample.positions.data(), sample.positions.size() * sizeof(Math::vec3f),
        sample.positions.size());
    archive.addSample(*node.schema->find(".faceIndices"), sample.faceIndices.data(),
        sample.faceIndices.size() * sizeof(std::int32_t), sample.faceIndices.size());
    archive.addSample(*node.schema->find(".faceCounts"), sample.faceCounts.data(),
        sample.faceCounts.size() * sizeof(std::int32_t), sample.faceCounts.size());
    setParameter(node, "uv", 2, kUvsMetaData, sample.uvs);
    setParameter(node, "N", 3, kNormalsMetaData, sample.normals);
    ++node.numSamples;
}

void OPolyMeshSchema::setTimeSampling(std::uint32_t index)
{
    useTimeSampling(schemaNode(m_node, Detail::OObjectNode::Kind::PolyMesh), index);
}

void OPolyMeshSchema::setTimeSampling(const TimeSampling& sampling)
{
    useTimeSampling(schemaNode(m_node, Detail::OObjectNode::Kind::PolyMesh), sampling);
}

std::size_t OPolyMeshSchema::getNumSamples() const
{
    return m_node ? m_node->numSamples : 0;
}

} // namespace Merix::Core::Abc
