#include "core/buffers/compression/compression_tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Core::CompressionTools;

namespace {

using Symbols = std::vector<unsigned short>;
using Model = AdaptiveModel<unsigned short>;
using Coder = CoherentCoding<unsigned short>;

std::vector<unsigned char> codedBytes(const BitArray& bits)
{
    return std::vector<unsigned char>(bits.bytes().begin(), bits.bytes().begin() + std::ptrdiff_t(bits.byteCount()));
}

/// Range codes `symbols` with a model calibrated on them, as the block coder does.
BitArray rangeCode(const Symbols& symbols, Model* model)
{
    model->calibrate(symbols.data(), symbols.size());
    BitArray bits;
    RangeCoder::encode(symbols.data(), symbols.size(), model, &bits);
    return bits;
}

TEST(BitArray, AppendsMostSignificantBitFirst)
{
    BitArray bits;
    const unsigned pattern[] = { 1, 0, 1, 1, 0, 0, 0, 1, 1 };
    for (const unsigned bit : pattern)
        bits.appendBit(bit);
    EXPECT_EQ(bits.bitCount(), 9u);
    EXPECT_EQ(bits.byteCount(), 2u);
    // The vector holds bitCount / 8 + 1 bytes, the bits in the first ⌈bitCount / 8⌉.
    EXPECT_EQ(bits.bytes(), (std::vector<unsigned char> { 0xB1, 0x80 }));
    for (int i = 0; i < 7; ++i)
        bits.appendBit(0);
    EXPECT_EQ(bits.bytes(), (std::vector<unsigned char> { 0xB1, 0x80, 0x00 }));
}

TEST(RangeCoder, WorkedCodesHaveTheirBits)
{
    struct Case
    {
        Symbols symbols;
        std::uint64_t bitCount;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        { {}, 2, { 0x40 } },
        { { 4 }, 10, { 0x00, 0x40 } },
        { { 4, 4, 4 }, 26, { 0x00, 0x00, 0x00, 0x40 } },
    };
    for (const Case& c : cases) {
        Model model;
        const BitArray bits = rangeCode(c.symbols, &model);
        EXPECT_EQ(bits.bitCount(), c.bitCount) << c.symbols.size();
        EXPECT_EQ(codedBytes(bits), c.bytes) << c.symbols.size();
    }
}

TEST(RangeCoder, AppendsAfterBitsAlreadyThere)
{
    Model model;
    const Symbols symbols = { 4 };
    model.calibrate(symbols.data(), symbols.size());
    BitArray bits;
    bits.appendBit(1);
    RangeCoder::encode(symbols.data(), symbols.size(), &model, &bits);
    EXPECT_EQ(bits.bitCount(), 11u);
    EXPECT_EQ(codedBytes(bits), (std::vector<unsigned char> { 0x80, 0x20 }));
}

TEST(RangeCoder, RebuildsTheRangesAfterEvery256Symbols)
{
    // 255 symbols: still the calibrated ranges; the 256th rebuilds them from the counts (entry 0 counted 257 times
    // of a total of 510, so the shift grows to 9).
    for (const std::size_t n : { std::size_t(255), std::size_t(256), std::size_t(257) }) {
        Model model;
        const BitArray bits = rangeCode(Symbols(n, 4), &model);
        EXPECT_GT(bits.bitCount(), 0u);
        if (n == 255) {
            EXPECT_EQ(model.adaptationCounter, 255u);
            EXPECT_EQ(model.rangeShift, 8u);
            EXPECT_EQ(model.entries[0].high, 1u);
        } else {
            EXPECT_EQ(model.adaptationCounter, n - 256);
            EXPECT_EQ(model.rangeShift, 9u);
            EXPECT_EQ(model.entries[0].count, n + 1);
            EXPECT_EQ(model.entries[0].high, 258u); // 257 × 512 / 510, truncated
            EXPECT_EQ(model.entries[1].low, 258u);
        }
    }
}

TEST(AdaptiveModel, CalibrationBuildsTheAlphabetOfTheRun)
{
    Model model;
    const Symbols runs = { 9, 4, 5, 9, 1016, 13 };
    model.calibrate(runs.data(), runs.size());
    ASSERT_EQ(model.entries.size(), 257u);
    EXPECT_EQ(model.rangeShift, 9u);
    EXPECT_EQ(model.entries[0].symbol, 4u);
    EXPECT_EQ(model.entries[253].symbol, 1016u);
    EXPECT_EQ(model.entries[254].symbol, 9u);
    EXPECT_EQ(model.entries[255].symbol, 5u);
    EXPECT_EQ(model.entries[256].symbol, 13u);
    EXPECT_EQ(model.entryIndex(5), 255u);
    EXPECT_EQ(model.entryIndex(1016), 253u);
    // Contiguous ranges from 0 to at most 2^s, each at least 1 wide.
    std::uint64_t low = 0;
    for (const auto& entry : model.entries) {
        EXPECT_EQ(entry.low, low);
        EXPECT_GE(entry.high, entry.low + 1);
        low = entry.high;
    }
    EXPECT_LE(low, 512u);

    // Recalibrating drops the previous run symbols; two of them keep the shift at 8.
    const Symbols two = { 6, 10 };
    model.calibrate(two.data(), two.size());
    EXPECT_EQ(model.entries.size(), 256u);
    EXPECT_EQ(model.runSymbolCount(), 2u);
    EXPECT_EQ(model.rangeShift, 8u);
}

template <class T>
Symbols symbolsOf(const std::vector<T>& items)
{
    Symbols symbols;
    Coder::gatherSymbols(reinterpret_cast<const unsigned char*>(items.data()), sizeof(T), items.size(), symbols);
    return symbols;
}

/// Items of 16 bytes: 00 00 80 3F then twelve zero bytes (a float 1.0 in the first component).
struct Item16
{
    unsigned char bytes[16];
};
std::vector<Item16> unitItems(std::size_t n)
{
    Item16 item {};
    item.bytes[2] = 0x80;
    item.bytes[3] = 0x3F;
    return std::vector<Item16>(n, item);
}

TEST(CoherentCoding, BitPlanesGiveTheWorkedSymbols)
{
    struct Case
    {
        std::string what;
        Symbols symbols;
        Symbols expected;
    };
    std::vector<unsigned char> ramp = { 0, 1, 2, 3, 4, 5, 6, 7 };
    const Case cases[] = {
        { "8 unit items", symbolsOf(unitItems(8)), { 65, 6, 37, 26, 385 } },
        { "3 unit items", symbolsOf(unitItems(3)), { 25, 896, 9, 12, 10, 145 } },
        { "1 unit item", symbolsOf(unitItems(1)), { 9, 512, 252, 49 } },
        { "512 zero items", symbolsOf(std::vector<Item16>(512, Item16 {})), { 32769 } },
        { "512 one items", symbolsOf(std::vector<std::uint64_t>(1024, ~std::uint64_t(0))), { 32770 } },
        { "2048 int zeros", symbolsOf(std::vector<int>(2048, 0)), { 32769 } },
        { "8192 true", symbolsOf(std::vector<unsigned char>(8192, 1)), { 28673, 4098 } },
        { "1024 doubles 1.0", symbolsOf(std::vector<double>(1024, 1.0)), { 24577, 2050, 3073, 3074 } },
        { "8192 'A'", symbolsOf(std::vector<char>(8192, 'A')), { 4097, 4098, 20481, 4098 } },
        { "ints 1, 2, 3", symbolsOf(std::vector<int> { 1, 2, 3 }), { 9, 116, 37 } },
        { "five -1", symbolsOf(std::vector<int>(5, -1)), { 82 } },
        { "uchar 0..7", symbolsOf(ramp), { 21, 60, 204, 340 } },
        { "bytes 1, 2, 0, 3", symbolsOf(std::vector<unsigned char> { 1, 2, 0, 3 }), { 13, 356 } },
        { "0x00 then 0xFF", symbolsOf(std::vector<std::uint16_t> { 0xFF00 }), { 5, 6 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.symbols, c.expected) << c.what;
}

TEST(CoherentCoding, RunsAreCutAt16383Bytes)
{
    Symbols symbols;
    ByteRunSymbols<unsigned short> runs(symbols);
    for (int i = 0; i < 20000; ++i)
        runs.push(0x00);
    runs.finish();
    EXPECT_EQ(symbols, (Symbols { 65533, 14469 }));

    // A block none of whose gathered bytes is 0x00 or 0xFF gives one literal per byte: one bit per plane.
    const std::vector<unsigned char> bits = { 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80 };
    EXPECT_EQ(symbolsOf(bits), (Symbols { 4, 8, 16, 32, 64, 128, 256, 512 }));
}

TEST(CoherentCoding, EncodeFillsModelCountAndBits)
{
    struct Case
    {
        std::string what;
        std::function<void(Coder&)> encode;
        std::uint16_t symbolCount;
        Symbols extra;
    };
    const std::vector<Item16> eight = unitItems(8);
    const std::vector<Item16> three = unitItems(3);
    const std::vector<char> letters(8192, 'A');
    const std::vector<int> small = { 1, 2, 3 };
    const std::vector<unsigned char> ramp = { 0, 1, 2, 3, 4, 5, 6, 7 };
    const Case cases[] = {
        { "8 unit items", [&](Coder& c) { c.encode(eight.data(), 8); }, 5, { 65, 6, 37, 26, 385 } },
        { "3 unit items", [&](Coder& c) { c.encode(three.data(), 3); }, 6, { 25, 9, 10, 145 } },
        { "8192 'A'", [&](Coder& c) { c.encode(letters.data(), 8192); }, 4, { 4097, 4098, 20481 } },
        { "ints 1, 2, 3", [&](Coder& c) { c.encode(small.data(), 3); }, 3, { 9, 37 } },
        { "uchar 0..7", [&](Coder& c) { c.encode(ramp.data(), 8); }, 4, { 21 } },
    };
    for (const Case& c : cases) {
        Coder coder;
        c.encode(coder);
        EXPECT_EQ(coder.symbolCount, c.symbolCount) << c.what;
        EXPECT_EQ(coder.extraSymbols(), c.extra) << c.what;
        EXPECT_EQ(coder.model.entries.size(), 254 + c.extra.size()) << c.what;
        EXPECT_GT(coder.bits.bitCount(), 0u) << c.what;
    }
    // The coded bits are those of the range coder on the block's symbols.
    Coder coder;
    coder.encode(eight.data(), 8);
    Model model;
    const BitArray bits = rangeCode({ 65, 6, 37, 26, 385 }, &model);
    EXPECT_EQ(coder.bits.bitCount(), bits.bitCount());
    EXPECT_EQ(codedBytes(coder.bits), codedBytes(bits));
}

TEST(CompressionHints, EveryElementTypeIsSupportedAndOnlyFloatsAreLossy)
{
    static_assert(compression_hints<int>::supported && compression_hints<int>::lossless);
    static_assert(compression_hints<Merix::Math::quatd>::lossless);
    static_assert(compression_hints<float>::supported && !compression_hints<float>::lossless);
    static_assert(compression_hints<Merix::Math::vec3f>::supported && !compression_hints<Merix::Math::vec3f>::lossless);
    static_assert(!compression_hints<std::string>::supported);
}

} // namespace
