// Checked buffer streams: the digest over the body that the writer adds, its refusal of every flipped bit and every
// cut of a small stream, and the unchecked layout of version 56 that earlier files hold.

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_stream_errors.h"
#include "core/utility/content_digest.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::MessageCapture;

namespace CheckedStreamTest {

constexpr std::size_t kItems = 9;

/// A liquid's frame in small: ids, positions and velocities of kItems particles, all persistent (flag 2).
void fill(BufferSet& set)
{
    set.resize(kItems);
    auto* ids = set.addUniqueBuffer<unsigned int>("ID", false, nullptr, 0u);
    auto* positions = set.addUniqueBuffer<Math::vec3f>("Position", false, nullptr, Math::vec3f(0.0f, 0.0f, 0.0f));
    auto* velocities = set.addUniqueBuffer<Math::vec3f>("Velocity", false, nullptr, Math::vec3f(0.0f, 0.0f, 0.0f));
    for (BufferSet::AbstractBuffer* column : std::vector<BufferSet::AbstractBuffer*> { ids, positions, velocities })
        column->setFlags(2);
    for (std::size_t i = 0; i < kItems; ++i) {
        ids->typedData()[i] = static_cast<unsigned int>(100 + i);
        positions->typedData()[i] = Math::vec3f(0.5f + float(i), -2.0f * float(i), 0.25f);
        velocities->typedData()[i] = Math::vec3f(1.0f, 0.0f, -0.125f * float(i));
    }
}

/// An empty set with the same columns, each item at a value no stream holds, to see whether a refused read left
/// anything but defaults.
void prepare(BufferSet& set)
{
    set.resize(kItems);
    set.addUniqueBuffer<unsigned int>("ID", false, nullptr, 7u)->setFlags(2);
    set.addUniqueBuffer<Math::vec3f>("Position", false, nullptr, Math::vec3f(-9.0f, -9.0f, -9.0f))->setFlags(2);
    set.addUniqueBuffer<Math::vec3f>("Velocity", false, nullptr, Math::vec3f(-9.0f, -9.0f, -9.0f))->setFlags(2);
}

std::string written(BufferSet& set, std::uint32_t flags)
{
    std::ostringstream out;
    set.writeToStream(out, flags, 2);
    return out.str();
}

template <class V>
V at(const std::string& bytes, std::size_t offset)
{
    V value {};
    std::memcpy(&value, bytes.data() + offset, sizeof(V));
    return value;
}

/// Whether every item of every column of `set` is its default: what a refused read leaves.
bool onlyDefaults(BufferSet& set)
{
    const auto* ids = set.getTypedBuffer<unsigned int>("ID");
    for (std::size_t i = 0; i < ids->size(); ++i)
        if (ids->typedData()[i] != 7u)
            return false;
    for (const char* name : { "Position", "Velocity" }) {
        const auto* column = set.getTypedBuffer<Math::vec3f>(name);
        for (std::size_t i = 0; i < column->size(); ++i)
            if (!(column->typedData()[i] == Math::vec3f(-9.0f, -9.0f, -9.0f)))
                return false;
    }
    return true;
}

/// The text of the refusal of `bytes`, or empty when they load.
std::string refusalOf(const std::string& bytes, BufferSet& into)
{
    std::istringstream in(bytes);
    try {
        into.loadFromStream(in, BufferSet::IGNORE, 2, 0, false);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST(CheckedStream, WritesTheDigestAndTheLengthOfABodyLaidOutAsVersion56)
{
    BufferSet set;
    fill(set);
    for (const std::uint32_t flags : { 0u, std::uint32_t(BufferSet::COMPRESS) }) {
        const std::string checked = written(set, flags);
        const std::string unchecked = written(set, flags | BufferSet::UNCHECKED);
        ASSERT_EQ(at<std::int32_t>(unchecked, 0), 56);
        ASSERT_EQ(at<std::int32_t>(checked, 0), BufferSet::kCheckedStreamVersion);
        const auto length = at<std::uint64_t>(checked, 12);
        // The body is the unchecked stream after its version word: 16 bytes more per stream.
        ASSERT_EQ(checked.size(), unchecked.size() + 16);
        EXPECT_EQ(length, unchecked.size() - 4);
        EXPECT_EQ(checked.substr(20), unchecked.substr(4));
        ContentDigest digest;
        digest.add(checked.data() + 12, 8);
        digest.add(checked.data() + 20, checked.size() - 20);
        EXPECT_EQ(at<std::uint64_t>(checked, 4), digest.value());
        // Pieces of any size give the digest of the whole.
        ContentDigest pieces;
        for (std::size_t offset = 12; offset < checked.size(); offset += 3)
            pieces.add(checked.data() + offset, std::min<std::size_t>(3, checked.size() - offset));
        EXPECT_EQ(pieces.value(), digest.value());
        EXPECT_NE(ContentDigest::of(checked.data(), 7), ContentDigest::of(checked.data(), 8));
    }
}

TEST(CheckedStream, EveryFlippedBitAndEveryCutIsRefusedWithNothingLoaded)
{
    BufferSet set;
    fill(set);
    MessageCapture quiet;
    for (const std::uint32_t flags :
        { 0u, std::uint32_t(BufferSet::COMPRESS), std::uint32_t(BufferSet::ORDER_BY_ID) }) {
        const std::string original = written(set, flags);
        {
            BufferSet whole;
            prepare(whole);
            ASSERT_EQ(refusalOf(original, whole), "");
            EXPECT_EQ(whole.getTypedBuffer<Math::vec3f>("Position")->typedData()[3], Math::vec3f(3.5f, -6.0f, 0.25f));
        }
        // Every bit: the version word, the digest, the length, the counts, each record's header and items, the last
        // byte.
        for (std::size_t bit = 0; bit < 8 * original.size(); ++bit) {
            std::string flipped = original;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            BufferSet into;
            prepare(into);
            const std::string refusal = refusalOf(flipped, into);
            ASSERT_FALSE(refusal.empty()) << "bit " << bit << " of " << 8 * original.size() << ", flags " << flags;
            if (bit >= 8 * 20) {
                EXPECT_EQ(refusal, "Buffer stream is damaged: its bytes do not match the digest it was written with.")
                    << "bit " << bit;
            }
            EXPECT_TRUE(onlyDefaults(into)) << "bit " << bit;
        }
        for (std::size_t length = 0; length < original.size(); ++length) {
            BufferSet into;
            prepare(into);
            EXPECT_EQ(refusalOf(original.substr(0, length), into), BufferStream::kEndedUnexpectedly)
                << "cut at " << length;
            EXPECT_TRUE(onlyDefaults(into)) << "cut at " << length;
        }
    }
}

TEST(CheckedStream, StreamsOfVersion56StillLoadAndStreamsFollowOneAnother)
{
    BufferSet set;
    fill(set);
    // An earlier frame (no digest) loads as before, and a checked stream followed by another is read to its end
    // only: the next one starts there (as the cells of a sampling file follow one another).
    const std::string both = written(set, BufferSet::UNCHECKED) + written(set, BufferSet::COMPRESS);
    std::istringstream in(both);
    for (int k = 0; k < 2; ++k) {
        BufferSet into;
        prepare(into);
        into.loadFromStream(in, BufferSet::IGNORE, 2, 0, false);
        for (std::size_t i = 0; i < kItems; ++i)
            EXPECT_EQ(into.getTypedBuffer<Math::vec3f>("Velocity")->typedData()[i],
                set.getTypedBuffer<Math::vec3f>("Velocity")->typedData()[i]);
    }
    EXPECT_EQ(in.tellg(), std::streampos(static_cast<std::streamoff>(both.size())));

    std::istringstream listed(written(set, 0));
    std::vector<std::string> names;
    BufferSet::getPresentBuffersInStream(listed, &names);
    EXPECT_EQ(names, (std::vector<std::string> { "ID", "Position", "Velocity" }));
    EXPECT_EQ(listed.peek(), std::char_traits<char>::eof());
}

} // namespace CheckedStreamTest
