#pragma once

#include "core/buffers/buffer_set.h"

#include <QtCore/QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace Merix::Core {

/// Element types of EnSight Gold geometry; the value is the position in the name tables below.
enum EnsightElementType : int {
    EnsightUnsupported = 0,
    EnsightPoint = 1,
    EnsightBar2 = 2,
    EnsightBar3 = 3,
    EnsightTria3 = 4,
    EnsightTria6 = 5,
    EnsightQuad4 = 6,
    EnsightQuad8 = 7,
    EnsightTetra4 = 8,
    EnsightTetra10 = 9,
    EnsightPyramid5 = 10,
    EnsightPyramid13 = 11,
    EnsightPenta6 = 12,
    EnsightPenta15 = 13,
    EnsightHexa8 = 14,
    EnsightHexa20 = 15,
    EnsightNSided = 16,
    EnsightNFaced = 17,
};

inline constexpr std::size_t kEnsightElementTypeCount = 18;
/// Element names, their ghost forms ("g_" prefix) and nodes per element (0: given per element).
extern const std::array<const char*, kEnsightElementTypeCount> elTypeStr;
extern const std::array<const char*, kEnsightElementTypeCount> elTypeStrAlt;
extern const std::array<int, kEnsightElementTypeCount> elNumNodes;

/// The "node id" and "element id" settings of a geometry header.
enum class EnsightIdMode : int { IdOff = 0, IdGiven = 1, IdAssign = 2, IdIgnore = 3 };

/// The elements of one type in one part, all blocks of that type together.
class EnsightElementGroup
{
public:
    EnsightElementGroup() = default;
    explicit EnsightElementGroup(EnsightElementType elementType)
        : type(elementType)
    { }
    EnsightElementGroup(const EnsightElementGroup&) = default;
    EnsightElementGroup(EnsightElementGroup&&) = default;
    EnsightElementGroup& operator=(const EnsightElementGroup&) = default;
    EnsightElementGroup& operator=(EnsightElementGroup&&) = default;
    virtual ~EnsightElementGroup();

    /// The weight of an element when its value is spread onto its nodes.
    virtual float weight(std::size_t elementIndex) const;

    /// Nodes of element `index`: [begin, end) in `connectivity`.
    std::size_t elementBegin(std::size_t index) const { return static_cast<std::size_t>(elementOffsets[index]); }
    std::size_t elementEnd(std::size_t index) const
    {
        return index + 1 < elementOffsets.size() ? static_cast<std::size_t>(elementOffsets[index + 1])
                                                 : connectivity.size();
    }

    EnsightElementType type = EnsightUnsupported;
    std::size_t elementCount = 0;
    /// 0-based node indices of all elements, element after element, once the part is read.
    std::vector<int> connectivity;
    std::vector<int> elementOffsets;
    /// The part item of the first element's centroid; meaningful once `centroidsAdded`.
    std::size_t centroidStart = 0;
    /// Centroid items of this group were appended to the part.
    bool centroidsAdded = false;
};

/// One geometry part: its nodes are the items of `buffers` ("Position" once the coordinates are read).
class EnsightPart
{
public:
    EnsightPart(int partNumber, const QString& partDescription)
        : number(partNumber)
        , description(partDescription)
    { }
    EnsightPart(EnsightPart&&) noexcept = default;
    EnsightPart& operator=(EnsightPart&&) noexcept = default;
    ~EnsightPart();

    EnsightElementGroup* findGroup(EnsightElementType type);

    int number = 0;
    QString description;
    std::vector<EnsightElementGroup> groups;
    BufferSet buffers;
    /// Item count that the coordinates gave: connectivity refers to items below it.
    std::size_t nodeCount = 0;
};

/// Reader of the "C Binary" records: 80-byte texts, 4-byte ints and floats in the machine's byte order. It
/// knows how many bytes the stream has left, so that no count read from the file makes it read past the end
/// or size anything for bytes that are not there.
class BinaryFileIn
{
public:
    static constexpr std::size_t kRecordSize = 80;

    explicit BinaryFileIn(std::istream* stream);
    virtual ~BinaryFileIn();

    /// The next text record; with `expected` it must begin with it (case ignored). A short read sets the failed
    /// flag and gives an empty text.
    QString readText(const QString& expected = QString());
    /// The next record when it begins with `expected`, else an empty text and the stream left where it was.
    QString tryReadText(const QString& expected);
    QString peekText();
    int readInt();
    float readFloat();
    bool failed() const { return m_failed; }
    /// Bytes between the read position and the end of the stream.
    std::uint64_t remaining() const;

protected:
    /// Fails with the truncation message unless `count` items of `itemSize` bytes are left; a negative count fails
    /// too. `what` names the count in the message.
    void requireItems(std::int64_t count, std::size_t itemSize, const char* what) const;
    /// Reads `count` ints or floats into `out` (resized); the caller checked they are there.
    void readInts(std::vector<int>& out, std::size_t count);
    void readFloats(std::vector<float>& out, std::size_t count);
    void readFloatsInto(float* out, std::size_t count);
    /// Reads `count` x values, then `count` y and `count` z values into `out`; the caller checked they are there.
    void readComponents(Math::vec3f* out, std::size_t count);
    void skipBytes(std::uint64_t count);

    std::istream* m_stream;
    bool m_failed = false;
    std::uint64_t m_position = 0;
    std::uint64_t m_size = 0;
    /// Each reader has its own record buffer: importers on different threads do not share it.
    std::array<char, kRecordSize> m_record {};
    std::vector<float> m_block;
};

/// Reads one geometry file into parts appended to the importer's list.
class GeometryFileIn : public BinaryFileIn
{
public:
    GeometryFileIn(std::istream* stream, std::vector<EnsightPart>* parts);
    ~GeometryFileIn() override;

    /// False, after a critical message, when the file is malformed; parts read before stay.
    bool read();

    static EnsightElementType getElementType(const QString& text);

private:
    void readFileHeader();
    /// Whether a part was read.
    bool readPart();
    void readElementData(EnsightElementGroup& group, int count);
    EnsightIdMode getIdType(const QString& key);
    static bool idsPresent(EnsightIdMode mode)
    {
        return mode == EnsightIdMode::IdGiven || mode == EnsightIdMode::IdIgnore;
    }

    std::vector<EnsightPart>* m_parts;
    QString m_description;
    EnsightIdMode m_nodeIdMode = EnsightIdMode::IdOff;
    EnsightIdMode m_elementIdMode = EnsightIdMode::IdOff;
    std::vector<int> m_counts;
};

/// Reads one variable file into a buffer of every part it names.
class VariableFileIn : public BinaryFileIn
{
public:
    VariableFileIn(
        std::istream* stream, std::vector<EnsightPart>* parts, bool perNode, bool scalar, const QString& bufferName);
    ~VariableFileIn() override;

    /// False, after a critical message, when the file is malformed; values read before stay.
    bool read();
    /// The part just announced carries no data: the next record is another part.
    bool isEmptyPart();

private:
    EnsightPart& findPart(int number);
    void prepareBuffers(EnsightPart& part);
    /// Reads the per-element blocks of one part; returns at the next part or the end of the file.
    void readElementBlocks(EnsightPart& part);
    static void divideByWeight(EnsightPart& part, bool scalar, const std::string& bufferName);

    std::vector<EnsightPart>* m_parts;
    bool m_perNode;
    bool m_scalar;
    QString m_bufferName;
    std::vector<float> m_x;
    std::vector<float> m_y;
    std::vector<float> m_z;
};

} // namespace Merix::Core
