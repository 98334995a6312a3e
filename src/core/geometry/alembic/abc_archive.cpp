#include "core/geometry/alembic/abc_archive.h"

#include "core/utility/file_kind.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <Imath/ImathMatrix.h>
#include <Imath/ImathMatrixAlgo.h>
#include <Imath/ImathVec.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <type_traits>

namespace Merix::Core::Abc {

Exception::~Exception() = default;

std::size_t podByteSize(PlainOldDataType pod)
{
    switch (pod) {
    case PlainOldDataType::Boolean:
    case PlainOldDataType::Uint8:
    case PlainOldDataType::Int8:
        return 1;
    case PlainOldDataType::Uint16:
    case PlainOldDataType::Int16:
    case PlainOldDataType::Float16:
        return 2;
    case PlainOldDataType::Uint32:
    case PlainOldDataType::Int32:
    case PlainOldDataType::Float32:
        return 4;
    case PlainOldDataType::Uint64:
    case PlainOldDataType::Int64:
    case PlainOldDataType::Float64:
        return 8;
    case PlainOldDataType::String:
    case PlainOldDataType::Wstring:
        return 0;
    }
    return 0;
}

// Metadata.

MetaData MetaData::parse(std::string_view text)
{
    MetaData result;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find(';', begin);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = text.substr(begin, end - begin);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos)
            result.set(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
        begin = end + 1;
    }
    return result;
}

std::string MetaData::serialize() const
{
    std::string text;
    for (const auto& [key, value] : m_entries) {
        if (!text.empty())
            text += ';';
        text += key + '=' + value;
    }
    return text;
}

std::string MetaData::get(const std::string& key) const
{
    for (const auto& [k, value] : m_entries)
        if (k == key)
            return value;
    return {};
}

void MetaData::set(const std::string& key, const std::string& value)
{
    for (auto& [k, v] : m_entries)
        if (k == key) {
            v = value;
            return;
        }
    m_entries.emplace_back(key, value);
}

// Time samplings.

TimeSampling::TimeSampling(double timePerCycle, std::vector<double> storedTimes)
    : m_timePerCycle(timePerCycle)
    , m_storedTimes(std::move(storedTimes))
{
    if (m_storedTimes.empty())
        m_storedTimes.push_back(0.0);
}

TimeSampling::Kind TimeSampling::kind() const
{
    if (m_timePerCycle == kAcyclicTimePerCycle)
        return Kind::Acyclic;
    return m_storedTimes.size() == 1 ? Kind::Uniform : Kind::Cyclic;
}

double TimeSampling::getSampleTime(std::int64_t index) const
{
    index = std::max<std::int64_t>(index, 0);
    const auto perCycle = static_cast<std::int64_t>(m_storedTimes.size());
    if (kind() == Kind::Acyclic)
        return m_storedTimes[static_cast<std::size_t>(std::min(index, perCycle - 1))];
    const std::int64_t cycle = index / perCycle;
    return m_storedTimes[static_cast<std::size_t>(index % perCycle)] + static_cast<double>(cycle) * m_timePerCycle;
}

std::pair<std::int64_t, double> TimeSampling::getFloorIndex(double time, std::int64_t numSamples) const
{
    // Sample times ascend for every kind, so one bisection serves all three.
    std::int64_t lo = 0;
    if (numSamples <= 1 || !(time >= getSampleTime(1)))
        return { 0, getSampleTime(0) };
    std::int64_t hi = numSamples - 1;
    if (time >= getSampleTime(hi))
        return { hi, getSampleTime(hi) };
    // Invariant: time(lo) <= time < time(hi).
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (getSampleTime(mid) <= time)
            lo = mid;
        else
            hi = mid;
    }
    return { lo, getSampleTime(lo) };
}

std::int64_t ISampleSelector::getIndex(std::int64_t numSamples) const
{
    if (numSamples <= 0)
        return 0;
    return std::clamp<std::int64_t>(m_index, 0, numSamples - 1);
}

bool matchesSchema(const MetaData& metaData, const std::string& title, const std::string& defaultName)
{
    return metaData.get("schemaObjTitle") == title + ":" + defaultName || metaData.get("schema") == title;
}

// The Ogawa layer: a 16-byte header ("Ogawa", the frozen byte 0xFF, a 16-bit version, the offset of the root
// group), groups of 64-bit child offsets whose top bit marks data, and data as a 64-bit size and its bytes.

namespace Detail {

namespace {

constexpr std::uint64_t kDataBit = 0x8000000000000000ull;
constexpr std::uint64_t kHeaderSize = 16;

/// The open file; reads are serialised, since handles of one archive may be used from several threads.
class OgawaFile
{
public:
    /// A file that cannot be opened or measured is not open, nor is what is no regular file (a FIFO would keep the
    /// open waiting, a device has no end to measure).
    explicit OgawaFile(const std::string& path)
        : m_path(path)
        , m_file(openDataFileStream(QString::fromStdString(path)))
    {
        if (!m_file)
            return;
        const long end = std::fseek(m_file, 0, SEEK_END) == 0 ? std::ftell(m_file) : -1;
        if (end < 0) {
            std::fclose(m_file);
            m_file = nullptr;
            return;
        }
        m_size = static_cast<std::uint64_t>(end);
    }
    ~OgawaFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    bool isOpen() const { return m_file != nullptr; }
    OgawaFile(const OgawaFile&) = delete;
    OgawaFile& operator=(const OgawaFile&) = delete;

    std::uint64_t size() const { return m_size; }
    const std::string& path() const { return m_path; }

    [[noreturn]] void damaged(const std::string& reason) const
    {
        throw Exception("Damaged Alembic archive " + m_path + ": " + reason);
    }

    void read(std::uint64_t offset, void* out, std::uint64_t count) const
    {
        if (offset > m_size || count > m_size - offset)
            damaged("a read beyond the end of the file");
        if (count == 0)
            return;
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0
            || std::fread(out, 1, static_cast<std::size_t>(count), m_file) != count)
            damaged("the file cannot be read");
    }

    std::uint64_t readU64(std::uint64_t offset) const
    {
        unsigned char bytes[8];
        read(offset, bytes, 8);
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | bytes[i];
        return value;
    }

    /// The child offsets of the group at `offset` (an empty group at offset 0).
    std::vector<std::uint64_t> readGroup(std::uint64_t offset) const
    {
        if (offset == 0)
            return {};
        if (offset < kHeaderSize || offset > m_size - 8)
            damaged("a group outside the file");
        const std::uint64_t count = readU64(offset);
        if (count > (m_size - offset - 8) / 8)
            damaged("a group with more children than the file holds");
        std::vector<std::uint64_t> children(static_cast<std::size_t>(count));
        std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * 8);
        read(offset + 8, bytes.data(), bytes.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
            std::uint64_t value = 0;
            for (int b = 7; b >= 0; --b)
                value = (value << 8) | bytes[8 * i + static_cast<std::size_t>(b)];
            children[i] = value;
        }
        return children;
    }

    /// The position and size of the bytes of data child `child` (a data offset with its top bit).
    std::pair<std::uint64_t, std::uint64_t> dataExtent(std::uint64_t child) const
    {
        if ((child & kDataBit) == 0)
            damaged("a group where data was expected");
        const std::uint64_t offset = child & ~kDataBit;
        if (offset == 0)
            return { 0, 0 };
        if (offset < kHeaderSize || offset > m_size - 8)
            damaged("data outside the file");
        const std::uint64_t size = readU64(offset);
        if (size > m_size - offset - 8)
            damaged("data longer than the file");
        return { offset + 8, size };
    }

    std::vector<unsigned char> readData(std::uint64_t child) const
    {
        const auto [position, size] = dataExtent(child);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        read(position, bytes.data(), size);
        return bytes;
    }

private:
    std::string m_path;
    std::FILE* m_file;
    std::uint64_t m_size = 0;
    mutable std::mutex m_mutex;
};

/// Reads little-endian fields from one data block, refusing to run past its end.
class Cursor
{
public:
    Cursor(const OgawaFile& file, const std::vector<unsigned char>& bytes)
        : m_file(file)
        , m_bytes(bytes)
    { }

    std::size_t remaining() const { return m_bytes.size() - m_position; }
    std::uint64_t unsignedValue(std::size_t width)
    {
        need(width);
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;)
            value = (value << 8) | m_bytes[m_position + i];
        m_position += width;
        return value;
    }
    double float64()
    {
        const std::uint64_t bits = unsignedValue(8);
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::string text(std::uint64_t length)
    {
        need(length);
        std::string value(reinterpret_cast<const char*>(m_bytes.data() + m_position), static_cast<std::size_t>(length));
        m_position += static_cast<std::size_t>(length);
        return value;
    }

private:
    void need(std::uint64_t count) const
    {
        if (count > remaining())
            m_file.damaged("a header that runs past its data");
    }

    const OgawaFile& m_file;
    const std::vector<unsigned char>& m_bytes;
    std::size_t m_position = 0;
};

} // namespace

struct PropertyNode
{
    PropertyHeader header;
    /// Compound: the children. Scalar and array: the sample children of the property's group.
    std::vector<std::unique_ptr<PropertyNode>> children;
    std::vector<std::uint64_t> samples;
};

struct ObjectNode
{
    ObjectHeader header;
    const ObjectNode* parent = nullptr;
    std::unique_ptr<PropertyNode> properties;
    std::vector<std::unique_ptr<ObjectNode>> children;
};

struct ArchiveData
{
    std::unique_ptr<OgawaFile> file;
    std::int32_t archiveVersion = 0;
    std::int32_t libraryVersion = 0;
    MetaData metaData;
    std::vector<TimeSamplingPtr> timeSamplings;
    /// Per sampling, the most samples a property of it has, as its writer stored it.
    std::vector<std::uint32_t> maxSamples;
    std::vector<MetaData> indexedMetaData;
    std::unique_ptr<ObjectNode> top;
};

namespace {

/// Builds the structure of an archive: groups nest at most kMaxDepth deep, a group never lies inside itself,
/// and no more groups are visited than the file has room for, so shared groups cannot multiply the work.
class StructureReader
{
public:
    explicit StructureReader(ArchiveData& data)
        : m_data(data)
        , m_file(*data.file)
        , m_groupBudget(data.file->size() / 8 + 16)
    { }

    std::vector<std::uint64_t> enterGroup(std::uint64_t child)
    {
        if ((child & kDataBit) != 0)
            m_file.damaged("data where a group was expected");
        if (m_chain.size() >= static_cast<std::size_t>(IArchive::kMaxDepth))
            m_file.damaged("groups nested too deeply");
        if (child != 0 && std::find(m_chain.begin(), m_chain.end(), child) != m_chain.end())
            m_file.damaged("a group that contains itself");
        if (m_groupBudget == 0)
            m_file.damaged("more groups than the file has room for");
        --m_groupBudget;
        m_chain.push_back(child);
        return m_file.readGroup(child);
    }
    void leaveGroup() { m_chain.pop_back(); }

    const MetaData& metaData(std::uint64_t index) const
    {
        if (index >= m_data.indexedMetaData.size())
            m_file.damaged("a metadata index beyond the stored metadata");
        return m_data.indexedMetaData[static_cast<std::size_t>(index)];
    }

    std::unique_ptr<PropertyNode> readCompound(std::uint64_t groupChild, PropertyHeader header)
    {
        auto node = std::make_unique<PropertyNode>();
        node->header = std::move(header);
        const std::vector<std::uint64_t> children = enterGroup(groupChild);
        if (!children.empty()) {
            const std::vector<unsigned char> bytes = m_file.readData(children.back());
            Cursor cursor(m_file, bytes);
            for (std::size_t i = 0; i + 1 < children.size(); ++i) {
                PropertyHeader childHeader = readPropertyHeader(cursor);
                if (childHeader.type == PropertyType::Compound) {
                    node->children.push_back(readCompound(children[i], std::move(childHeader)));
                    continue;
                }
                auto leaf = std::make_unique<PropertyNode>();
                leaf->header = std::move(childHeader);
                leaf->samples = enterGroup(children[i]);
                leaveGroup();
                const std::size_t needed
                    = storedSamples(leaf->header) * (leaf->header.type == PropertyType::Array ? 2 : 1);
                if (leaf->samples.size() < needed)
                    m_file.damaged("property " + leaf->header.name + " lacks stored samples");
                node->children.push_back(std::move(leaf));
            }
        }
        leaveGroup();
        return node;
    }

    std::unique_ptr<ObjectNode> readObject(std::uint64_t groupChild, ObjectHeader header, const ObjectNode* parent)
    {
        auto node = std::make_unique<ObjectNode>();
        node->header = std::move(header);
        node->parent = parent;
        const std::vector<std::uint64_t> children = enterGroup(groupChild);
        if (!children.empty())
            node->properties = readCompound(children.front(), PropertyHeader {});
        else
            node->properties = std::make_unique<PropertyNode>();
        if (children.size() >= 2) {
            const std::vector<unsigned char> bytes = m_file.readData(children.back());
            Cursor cursor(m_file, bytes);
            for (std::size_t i = 1; i + 1 < children.size(); ++i) {
                ObjectHeader childHeader;
                childHeader.name = cursor.text(cursor.unsignedValue(4));
                if (childHeader.name.empty() || childHeader.name.find('/') != std::string::npos)
                    m_file.damaged("an object name that is empty or holds \"/\"");
                const std::uint64_t metaIndex = cursor.unsignedValue(1);
                childHeader.metaData
                    = metaIndex == 0xff ? MetaData::parse(cursor.text(cursor.unsignedValue(4))) : metaData(metaIndex);
                childHeader.fullName
                    = (node->header.fullName == "/" ? std::string() : node->header.fullName) + "/" + childHeader.name;
                node->children.push_back(readObject(children[i], std::move(childHeader), node.get()));
            }
        }
        leaveGroup();
        return node;
    }

private:
    /// Sample 0 and the changed ones between first and last are stored; the rest repeat them.
    static std::size_t storedSamples(const PropertyHeader& header)
    {
        if (header.numSamples == 0)
            return 0;
        if (header.firstChangedIndex == 0 && header.lastChangedIndex == 0)
            return 1;
        return 1 + header.lastChangedIndex - header.firstChangedIndex + 1;
    }

    PropertyHeader readPropertyHeader(Cursor& cursor)
    {
        const auto info = static_cast<std::uint32_t>(cursor.unsignedValue(4));
        PropertyHeader header;
        // Type 3 is an array whose every sample holds one value ("scalar-like"); it reads as any array.
        const std::uint32_t type = info & 0x3u;
        header.type = type == 0 ? PropertyType::Compound : (type == 1 ? PropertyType::Scalar : PropertyType::Array);
        static constexpr std::size_t kWidths[] = { 1, 2, 4, 0 };
        const std::size_t width = kWidths[(info >> 2) & 0x3u];
        if (width == 0)
            m_file.damaged("an unknown size hint");
        if (header.type != PropertyType::Compound) {
            const std::uint32_t pod = (info >> 4) & 0xfu;
            if (pod > static_cast<std::uint32_t>(PlainOldDataType::Wstring))
                m_file.damaged("an unknown element type");
            header.pod = static_cast<PlainOldDataType>(pod);
            header.extent = (info >> 12) & 0xffu;
            if (header.extent == 0)
                m_file.damaged("a property without elements");
            header.numSamples = static_cast<std::uint32_t>(cursor.unsignedValue(width));
            if ((info & 0x200u) != 0) {
                header.firstChangedIndex = static_cast<std::uint32_t>(cursor.unsignedValue(width));
                header.lastChangedIndex = static_cast<std::uint32_t>(cursor.unsignedValue(width));
                const bool constant = header.firstChangedIndex == 0 && header.lastChangedIndex == 0;
                if (!constant
                    && (header.firstChangedIndex == 0 || header.firstChangedIndex > header.lastChangedIndex
                        || header.lastChangedIndex >= header.numSamples))
                    m_file.damaged("changed sample indices outside the samples");
            } else if ((info & 0x800u) != 0) {
                // Every sample equals sample 0, which alone is stored.
                header.firstChangedIndex = header.lastChangedIndex = 0;
            } else if (header.numSamples > 0) {
                header.firstChangedIndex = 1;
                header.lastChangedIndex = header.numSamples - 1;
                if (header.numSamples == 1)
                    header.firstChangedIndex = header.lastChangedIndex = 0;
            }
            if ((info & 0x100u) != 0)
                header.timeSamplingIndex = static_cast<std::uint32_t>(cursor.unsignedValue(width));
            if (header.timeSamplingIndex >= m_data.timeSamplings.size())
                m_file.damaged("a time sampling index beyond the stored samplings");
        }
        header.name = cursor.text(cursor.unsignedValue(width));
        const std::uint32_t metaIndex = (info >> 20) & 0xffu;
        header.metaData
            = metaIndex == 0xff ? MetaData::parse(cursor.text(cursor.unsignedValue(width))) : metaData(metaIndex);
        return header;
    }

    ArchiveData& m_data;
    const OgawaFile& m_file;
    std::vector<std::uint64_t> m_chain;
    std::uint64_t m_groupBudget;
};

void readTimeSamplings(ArchiveData& data, const std::vector<unsigned char>& bytes)
{
    Cursor cursor(*data.file, bytes);
    while (cursor.remaining() > 0) {
        data.maxSamples.push_back(static_cast<std::uint32_t>(cursor.unsignedValue(4)));
        const double timePerCycle = cursor.float64();
        const std::uint64_t count = cursor.unsignedValue(4);
        if (count == 0 || count > cursor.remaining() / 8)
            data.file->damaged("a time sampling without times or with more than stored");
        std::vector<double> times(static_cast<std::size_t>(count));
        for (double& time : times)
            time = cursor.float64();
        const bool ascending = std::adjacent_find(times.begin(), times.end(), [](double a, double b) {
            return !(a < b);
        }) == times.end();
        if (!(timePerCycle > 0.0) || !std::isfinite(timePerCycle)
            || !std::all_of(times.begin(), times.end(), [](double t) { return std::isfinite(t); }) || !ascending
            || (timePerCycle != TimeSampling::kAcyclicTimePerCycle && times.back() - times.front() >= timePerCycle))
            data.file->damaged("a time sampling whose times do not ascend");
        data.timeSamplings.push_back(std::make_shared<const TimeSampling>(timePerCycle, std::move(times)));
    }
    if (data.timeSamplings.empty()) {
        data.timeSamplings.push_back(std::make_shared<const TimeSampling>());
        data.maxSamples.push_back(0);
    }
}

void readIndexedMetaData(ArchiveData& data, const std::vector<unsigned char>& bytes)
{
    data.indexedMetaData.emplace_back();
    Cursor cursor(*data.file, bytes);
    while (cursor.remaining() > 0)
        data.indexedMetaData.push_back(MetaData::parse(cursor.text(cursor.unsignedValue(1))));
}

std::int32_t readInt32(const OgawaFile& file, std::uint64_t child)
{
    const std::vector<unsigned char> bytes = file.readData(child);
    if (bytes.size() != 4)
        file.damaged("a version field that is not 4 bytes");
    Cursor cursor(file, bytes);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(cursor.unsignedValue(4)));
}

} // namespace

} // namespace Detail

// The archive.

IArchive::IArchive(const std::string& path)
{
    auto data = std::make_shared<Detail::ArchiveData>();
    data->file = std::make_unique<Detail::OgawaFile>(path);
    const Detail::OgawaFile& file = *data->file;
    unsigned char header[Detail::kHeaderSize];
    if (!file.isOpen() || file.size() < Detail::kHeaderSize)
        return;
    file.read(0, header, Detail::kHeaderSize);
    // Another layout, or an archive whose writer never finished (not frozen): not an archive we read. The
    // version is 16 bits, most significant byte first; earlier builds of this engine wrote its bytes swapped.
    if (std::memcmp(header, "Ogawa", 5) != 0 || header[5] != 0xff)
        return;
    const bool swappedVersion = header[6] == 1 && header[7] == 0;
    if (!(header[6] == 0 && header[7] == 1) && !swappedVersion)
        return;
    if (swappedVersion)
        qWarning().noquote() << "The Alembic archive" << QString::fromStdString(path)
                             << "was written by an older version of this engine (its Ogawa version bytes are"
                                " swapped); other programs cannot read it until it is exported again.";
    std::uint64_t root = 0;
    for (int i = 15; i >= 8; --i)
        root = (root << 8) | header[i];

    Detail::StructureReader reader(*data);
    const std::vector<std::uint64_t> children = reader.enterGroup(root);
    if (children.size() < 6)
        file.damaged("an archive group with fewer than six children");
    data->archiveVersion = Detail::readInt32(file, children[0]);
    data->libraryVersion = Detail::readInt32(file, children[1]);
    if (data->archiveVersion < 0 || data->archiveVersion > 1)
        file.damaged("an unknown archive version");
    const std::vector<unsigned char> meta = file.readData(children[3]);
    data->metaData = MetaData::parse(std::string_view(reinterpret_cast<const char*>(meta.data()), meta.size()));
    Detail::readTimeSamplings(*data, file.readData(children[4]));
    Detail::readIndexedMetaData(*data, file.readData(children[5]));
    ObjectHeader top;
    top.name = "ABC";
    top.fullName = "/";
    top.metaData = data->metaData;
    data->top = reader.readObject(children[2], std::move(top), nullptr);
    reader.leaveGroup();
    m_data = std::move(data);
}

IArchive::~IArchive() = default;

IObject IArchive::getTop() const
{
    return m_data ? IObject(m_data, m_data->top.get()) : IObject();
}

std::int32_t IArchive::archiveVersion() const
{
    return m_data ? m_data->archiveVersion : 0;
}

std::int32_t IArchive::libraryVersion() const
{
    return m_data ? m_data->libraryVersion : 0;
}

const MetaData& IArchive::getMetaData() const
{
    static const MetaData empty;
    return m_data ? m_data->metaData : empty;
}

std::size_t IArchive::getNumTimeSamplings() const
{
    return m_data ? m_data->timeSamplings.size() : 0;
}

TimeSamplingPtr IArchive::getTimeSampling(std::uint32_t index) const
{
    return getTop().archiveTimeSampling(index);
}

std::uint32_t IArchive::getMaxNumSamplesForTimeSamplingIndex(std::uint32_t index) const
{
    return m_data && index < m_data->maxSamples.size() ? m_data->maxSamples[index] : 0;
}

// Objects.

const ObjectHeader& IObject::getHeader() const
{
    static const ObjectHeader empty;
    return m_node ? m_node->header : empty;
}

IObject IObject::getParent() const
{
    return m_node && m_node->parent ? IObject(m_archive, m_node->parent) : IObject();
}

std::size_t IObject::getNumChildren() const
{
    return m_node ? m_node->children.size() : 0;
}

IObject IObject::getChild(std::size_t index) const
{
    return index < getNumChildren() ? IObject(m_archive, m_node->children[index].get()) : IObject();
}

IProperty IObject::getProperties() const
{
    return m_node ? IProperty(m_archive, m_node->properties.get()) : IProperty();
}

TimeSamplingPtr IObject::archiveTimeSampling(std::uint32_t index) const
{
    if (m_archive && index < m_archive->timeSamplings.size())
        return m_archive->timeSamplings[index];
    return std::make_shared<const TimeSampling>();
}

// Properties.

const PropertyHeader& IProperty::header() const
{
    static const PropertyHeader empty;
    return m_node ? m_node->header : empty;
}

std::size_t IProperty::getNumProperties() const
{
    return m_node && m_node->header.type == PropertyType::Compound ? m_node->children.size() : 0;
}

IProperty IProperty::getProperty(std::size_t index) const
{
    return index < getNumProperties() ? IProperty(m_archive, m_node->children[index].get()) : IProperty();
}

IProperty IProperty::getProperty(const std::string& name) const
{
    for (std::size_t i = 0; i < getNumProperties(); ++i)
        if (m_node->children[i]->header.name == name)
            return IProperty(m_archive, m_node->children[i].get());
    return {};
}

TimeSamplingPtr IProperty::getTimeSampling() const
{
    if (m_archive && m_node && m_node->header.timeSamplingIndex < m_archive->timeSamplings.size())
        return m_archive->timeSamplings[m_node->header.timeSamplingIndex];
    return std::make_shared<const TimeSampling>();
}

std::vector<unsigned char> IProperty::readBytes(std::int64_t index, std::size_t valueSize) const
{
    const PropertyHeader& h = header();
    if (!m_node || h.type == PropertyType::Compound || h.numSamples == 0)
        throw Exception("Property " + h.name + " has no samples to read");
    const Detail::OgawaFile& file = *m_archive->file;
    const std::size_t elementSize = podByteSize(h.pod);
    if (elementSize == 0 || (valueSize != elementSize * h.extent && valueSize != elementSize))
        throw Exception("Property " + h.name + " is read with an element type of another size");
    // Samples before the first change repeat sample 0, those after the last change repeat the last stored one.
    const auto requested = static_cast<std::uint64_t>(ISampleSelector(index).getIndex(h.numSamples));
    std::uint64_t stored = 0;
    if (!(h.firstChangedIndex == 0 && h.lastChangedIndex == 0) && requested >= h.firstChangedIndex)
        stored = std::min<std::uint64_t>(requested, h.lastChangedIndex) - h.firstChangedIndex + 1;
    const std::size_t step = h.type == PropertyType::Array ? 2 : 1;
    const auto [position, size] = file.dataExtent(m_node->samples[static_cast<std::size_t>(stored) * step]);
    // Every stored sample begins with its 16-byte key.
    constexpr std::uint64_t kKeySize = 16;
    const std::uint64_t payload = size < kKeySize ? 0 : size - kKeySize;
    if (size != 0 && size < kKeySize)
        file.damaged("a sample shorter than its key");
    const std::uint64_t valueBytes = static_cast<std::uint64_t>(elementSize) * h.extent;
    if (h.type == PropertyType::Scalar && payload != valueBytes)
        file.damaged("a scalar sample of property " + h.name + " of the wrong size");
    if (payload % valueBytes != 0)
        file.damaged("an array sample of property " + h.name + " that is not whole values");
    if (h.type == PropertyType::Array) {
        // Dimensions: empty for a plain list, else one 64-bit count per rank whose product is the value count.
        const std::vector<unsigned char> dims
            = file.readData(m_node->samples[static_cast<std::size_t>(stored) * 2 + 1]);
        if (!dims.empty()) {
            if (dims.size() % 8 != 0)
                file.damaged("dimensions that are not 64-bit counts");
            Detail::Cursor cursor(file, dims);
            std::uint64_t product = 1;
            while (cursor.remaining() > 0) {
                const std::uint64_t d = cursor.unsignedValue(8);
                if (d != 0 && product > std::numeric_limits<std::uint64_t>::max() / d)
                    file.damaged("dimensions that overflow");
                product *= d;
            }
            if (product != payload / valueBytes)
                file.damaged("dimensions that do not match the sample of property " + h.name);
        }
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(payload));
    file.read(position + kKeySize, bytes.data(), payload);
    return bytes;
}

template <class T>
std::vector<T> IProperty::read(std::int64_t index) const
{
    const std::vector<unsigned char> bytes = readBytes(index, sizeof(T));
    const std::size_t count = bytes.size() / sizeof(T);
    std::vector<T> values(count);
    if (count != 0)
        std::memcpy(static_cast<void*>(values.data()), bytes.data(), count * sizeof(T));
    return values;
}

template std::vector<double> IProperty::read<double>(std::int64_t) const;
template std::vector<float> IProperty::read<float>(std::int64_t) const;
template std::vector<std::int32_t> IProperty::read<std::int32_t>(std::int64_t) const;
template std::vector<std::uint8_t> IProperty::read<std::uint8_t>(std::int64_t) const;
template std::vector<Math::vec3f> IProperty::read<Math::vec3f>(std::int64_t) const;
template std::vector<Math::vec2f> IProperty::read<Math::vec2f>(std::int64_t) const;
template std::vector<std::uint32_t> IProperty::read<std::uint32_t>(std::int64_t) const;

static_assert(sizeof(Math::vec3f) == 12);
static_assert(sizeof(Math::vec2f) == 8);

// Geometry parameters.

IGeomParam::IGeomParam(const IProperty& parent, const std::string& name, std::uint32_t extent)
{
    const IProperty p = parent.getProperty(name);
    const auto isArrayOf = [](const IProperty& q, PlainOldDataType pod, std::uint32_t e) {
        return q.valid() && q.header().type == PropertyType::Array && q.header().pod == pod && q.header().extent == e;
    };
    if (p.valid() && p.header().type == PropertyType::Compound) {
        const IProperty values = p.getProperty(".vals");
        const IProperty indices = p.getProperty(".indices");
        if (isArrayOf(values, PlainOldDataType::Float32, extent) && isArrayOf(indices, PlainOldDataType::Uint32, 1)) {
            m_values = values;
            m_indices = indices;
        }
    } else if (isArrayOf(p, PlainOldDataType::Float32, extent)) {
        m_values = p;
    }
}

std::size_t IGeomParam::getNumSamples() const
{
    return isIndexed() ? std::max(m_values.getNumSamples(), m_indices.getNumSamples()) : m_values.getNumSamples();
}

template <class T>
std::shared_ptr<const std::vector<T>> IGeomParam::getExpanded(std::int64_t index) const
{
    std::vector<T> values = m_values.read<T>(index);
    if (!isIndexed())
        return std::make_shared<const std::vector<T>>(std::move(values));
    const std::vector<std::uint32_t> indices = m_indices.read<std::uint32_t>(index);
    std::vector<T> expanded;
    expanded.reserve(indices.size());
    for (const std::uint32_t i : indices) {
        if (i >= values.size())
            return nullptr;
        expanded.push_back(values[i]);
    }
    return std::make_shared<const std::vector<T>>(std::move(expanded));
}

template std::shared_ptr<const std::vector<Math::vec3f>> IGeomParam::getExpanded<Math::vec3f>(std::int64_t) const;
template std::shared_ptr<const std::vector<Math::vec2f>> IGeomParam::getExpanded<Math::vec2f>(std::int64_t) const;

// Poly meshes.

IPolyMeshSchema::IPolyMeshSchema(const IObject& object)
    : m_object(object)
{
    if (!object.valid() || !matches(object.getHeader().metaData))
        return;
    m_geom = object.getProperties().getProperty(kDefaultName);
    m_positions = m_geom.getProperty("P");
    m_faceIndices = m_geom.getProperty(".faceIndices");
    m_faceCounts = m_geom.getProperty(".faceCounts");
    m_normals = IGeomParam(m_geom, "N", 3);
    m_uvs = IGeomParam(m_geom, "uv", 2);
}

TimeSamplingPtr IPolyMeshSchema::getTimeSampling() const
{
    return m_positions.valid() ? m_positions.getTimeSampling() : m_object.archiveTimeSampling(0);
}

void IPolyMeshSchema::get(Sample& sample, const ISampleSelector& selector) const
{
    const auto check = [](const IProperty& p, PlainOldDataType pod, std::uint32_t extent, const char* name) {
        if (!p.valid() || p.header().type != PropertyType::Array || p.header().pod != pod
            || p.header().extent != extent)
            throw Exception(std::string("The poly mesh has no array ") + name + " of the expected type");
    };
    check(m_positions, PlainOldDataType::Float32, 3, "P");
    check(m_faceIndices, PlainOldDataType::Int32, 1, ".faceIndices");
    check(m_faceCounts, PlainOldDataType::Int32, 1, ".faceCounts");
    const std::int64_t index = selector.requestedIndex();
    sample.positions = std::make_shared<const std::vector<Math::vec3f>>(m_positions.read<Math::vec3f>(index));
    sample.faceIndices = std::make_shared<const std::vector<std::int32_t>>(m_faceIndices.read<std::int32_t>(index));
    sample.faceCounts = std::make_shared<const std::vector<std::int32_t>>(m_faceCounts.read<std::int32_t>(index));
    // A parameter whose indices run past its values cannot be expanded: the mesh goes on without it.
    const auto parameter = [&](const IGeomParam& param, auto& out) {
        using Values = typename std::decay_t<decltype(out)>::element_type::value_type;
        out.reset();
        if (param.valid() && param.getNumSamples() > 0)
            out = param.getExpanded<Values>(index);
    };
    parameter(m_normals, sample.normals);
    parameter(m_uvs, sample.uvs);
}

// Transforms.

std::size_t XformOp::channelCount(std::uint8_t type)
{
    static constexpr std::size_t kChannels[] = { 3, 3, 4, 16, 1, 1, 1 };
    return type < 7 ? kChannels[type] : 0;
}

namespace {

Imath::M44d opMatrix(const XformOp& op)
{
    Imath::M44d m;
    const std::vector<double>& v = op.values;
    constexpr double kRadians = std::numbers::pi / 180.0;
    switch (op.type) {
    case XformOp::Scale:
        m.setScale(Imath::V3d(v[0], v[1], v[2]));
        break;
    case XformOp::Translate:
        m.setTranslation(Imath::V3d(v[0], v[1], v[2]));
        break;
    case XformOp::Rotate:
        m.setAxisAngle(Imath::V3d(v[0], v[1], v[2]), v[3] * kRadians);
        break;
    case XformOp::Matrix:
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] = v[static_cast<std::size_t>(4 * i + j)];
        break;
    case XformOp::RotateX:
        m.setAxisAngle(Imath::V3d(1.0, 0.0, 0.0), v[0] * kRadians);
        break;
    case XformOp::RotateY:
        m.setAxisAngle(Imath::V3d(0.0, 1.0, 0.0), v[0] * kRadians);
        break;
    case XformOp::RotateZ:
        m.setAxisAngle(Imath::V3d(0.0, 0.0, 1.0), v[0] * kRadians);
        break;
    }
    return m;
}

/// Points are row vectors: the first operation is the outermost, so it multiplies last.
Imath::M44d composed(const std::vector<XformOp>& ops)
{
    Imath::M44d m;
    for (const XformOp& op : ops)
        m = opMatrix(op) * m;
    return m;
}

struct Decomposition
{
    Imath::V3d scale { 1.0, 1.0, 1.0 };
    Imath::V3d shear { 0.0, 0.0, 0.0 };
    Imath::V3d rotation { 0.0, 0.0, 0.0 };
    Imath::V3d translation { 0.0, 0.0, 0.0 };
};

Decomposition decompose(const std::vector<XformOp>& ops)
{
    const Imath::M44d m = composed(ops);
    Decomposition d;
    if (!Imath::extractSHRT(m, d.scale, d.shear, d.rotation, d.translation, false)) {
        // A matrix without scale has no rotation to speak of.
        d.rotation = Imath::V3d(0.0, 0.0, 0.0);
        d.translation = Imath::V3d(m[3][0], m[3][1], m[3][2]);
        d.scale = Imath::V3d(0.0, 0.0, 0.0);
    }
    return d;
}

} // namespace

std::array<double, 16> XformSample::getMatrix() const
{
    const Imath::M44d m = composed(ops);
    std::array<double, 16> values {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            values[static_cast<std::size_t>(4 * i + j)] = m[i][j];
    return values;
}

Math::vec3d XformSample::getTranslation() const
{
    const Imath::M44d m = composed(ops);
    return { m[3][0], m[3][1], m[3][2] };
}

Math::vec3d XformSample::getScale() const
{
    const Decomposition d = decompose(ops);
    return { d.scale.x, d.scale.y, d.scale.z };
}

Math::vec3d XformSample::angles() const
{
    const Decomposition d = decompose(ops);
    constexpr double kDegrees = 180.0 / std::numbers::pi;
    return { d.rotation.x * kDegrees, d.rotation.y * kDegrees, d.rotation.z * kDegrees };
}

IXformSchema::IXformSchema(const IObject& object)
    : m_object(object)
{
    if (!object.valid() || !matches(object.getHeader().metaData))
        return;
    m_xform = object.getProperties().getProperty(kDefaultName);
    m_ops = m_xform.getProperty(".ops");
    m_vals = m_xform.getProperty(".vals");
    m_inherits = m_xform.getProperty(".inherits");
}

std::size_t IXformSchema::getNumSamples() const
{
    return std::max(m_vals.getNumSamples(), m_inherits.getNumSamples());
}

TimeSamplingPtr IXformSchema::getTimeSampling() const
{
    if (m_inherits.valid())
        return m_inherits.getTimeSampling();
    if (m_vals.valid())
        return m_vals.getTimeSampling();
    return m_object.archiveTimeSampling(0);
}

void IXformSchema::get(XformSample& sample, const ISampleSelector& selector) const
{
    sample = XformSample();
    const std::int64_t index = selector.requestedIndex();
    if (m_inherits.valid() && m_inherits.getNumSamples() > 0) {
        const std::vector<std::uint8_t> inherits = m_inherits.read<std::uint8_t>(index);
        sample.inheritsXforms = inherits.empty() || inherits.front() != 0;
    }
    if (!m_ops.valid() || m_ops.getNumSamples() == 0)
        return;
    // The operations are the same for every sample; the values change.
    const std::vector<std::uint8_t> codes = m_ops.read<std::uint8_t>(0);
    std::size_t channels = 0;
    for (const std::uint8_t code : codes) {
        const std::size_t n = XformOp::channelCount(code >> 4);
        if (n == 0)
            throw Exception("A transform with an unknown operation");
        channels += n;
    }
    std::vector<double> values;
    if (m_vals.valid() && m_vals.getNumSamples() > 0)
        values = m_vals.read<double>(index);
    if (values.size() != channels)
        throw Exception("A transform whose values do not fit its operations");
    std::size_t next = 0;
    for (const std::uint8_t code : codes) {
        XformOp op;
        op.type = static_cast<XformOp::Type>(code >> 4);
        op.hint = code & 0xfu;
        const std::size_t n = XformOp::channelCount(op.type);
        op.values.assign(
            values.begin() + static_cast<std::ptrdiff_t>(next), values.begin() + static_cast<std::ptrdiff_t>(next + n));
        next += n;
        sample.ops.push_back(std::move(op));
    }
}

} // namespace Merix::Core::Abc
