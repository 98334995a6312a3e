// The decoding side of the block codec: the model a reader rebuilds, the range decoder and the bit-plane symbols.

#include "core/buffers/compression/compression_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Core::CompressionTools;

namespace CompressionDecodeTest {

using Symbols = std::vector<unsigned short>;
using Model = AdaptiveModel<unsigned short>;
using Coder = CoherentCoding<unsigned short>;

/// A reader's coder of `symbols`: what the writer stores (extra symbols, symbol count, bits) put into a fresh coder.
Coder readerCoder(const Symbols& symbols)
{
    Coder writer;
    writer.model.calibrate(symbols.data(), symbols.size());
    RangeCoder::encode(symbols.data(), symbols.size(), &writer.model, &writer.bits);
    Coder reader;
    const Symbols extra = writer.extraSymbols();
    EXPECT_TRUE(reader.model.rebuild(extra.data(), extra.size()));
    reader.symbolCount = static_cast<std::uint16_t>(symbols.size());
    reader.bits.storage().assign(writer.bits.bytes().begin(), writer.bits.bytes().begin() + writer.bits.byteCount());
    reader.bits.setBitCount(writer.bits.bitCount());
    return reader;
}

Symbols decodeSymbols(Coder& coder)
{
    Symbols out;
    EXPECT_TRUE(
        RangeCoder::decode<unsigned short>(coder.bits, coder.symbolCount, &coder.model, [&](unsigned short symbol) {
            out.push_back(symbol);
            return true;
        }));
    return out;
}

TEST(AdaptiveModelDecoding, RebuiltRangesOfTheWorkedModels)
{
    Model base;
    ASSERT_TRUE(base.rebuild(nullptr, 0));
    EXPECT_EQ(base.rangeShift, 8u);
    EXPECT_EQ(base.adaptationCounter, 0u);
    ASSERT_EQ(base.entries.size(), 254u);
    EXPECT_EQ(base.entries[126].low, 126u);
    EXPECT_EQ(base.entries[126].high, 128u);
    EXPECT_EQ(base.entries[127].low, 128u);
    EXPECT_EQ(base.entries[253].low, 254u);
    EXPECT_EQ(base.entries[253].high, 256u);

    Model two;
    const unsigned short extra[] = { 13, 6 };
    ASSERT_TRUE(two.rebuild(extra, 2));
    EXPECT_EQ(two.rangeShift, 8u);
    for (std::size_t i = 0; i < two.entries.size(); ++i) {
        EXPECT_EQ(two.entries[i].low, i);
        EXPECT_EQ(two.entries[i].high, i + 1);
    }
    EXPECT_EQ(two.entryIndex(13), 254u);
    EXPECT_EQ(two.entryIndex(6), 255u);

    // The reader's model is the writer's calibrated one.
    Model calibrated;
    const unsigned short symbols[] = { 8, 13, 8, 6, 13 };
    calibrated.calibrate(symbols, 5);
    ASSERT_EQ(calibrated.entries.size(), two.entries.size());
    for (std::size_t i = 0; i < two.entries.size(); ++i) {
        EXPECT_EQ(calibrated.entries[i].symbol, two.entries[i].symbol);
        EXPECT_EQ(calibrated.entries[i].count, 1u);
        EXPECT_EQ(calibrated.entries[i].high, two.entries[i].high);
    }
}

TEST(AdaptiveModelDecoding, RefusesStoredSymbolsNoWriterStores)
{
    const Symbols cases[] = { { 13, 8 }, { 13, 6, 13 }, { 4 } };
    for (const Symbols& extra : cases) {
        Model model;
        EXPECT_FALSE(model.rebuild(extra.data(), extra.size())) << extra.size();
    }
}

TEST(AdaptiveModelDecoding, The257thSymbolUsesTheRescaledRanges)
{
    // 300 symbols of one entry: the decoder's model must have the same ends as the encoder's after each symbol,
    // else the codes of symbols 257 on decode to other symbols.
    Symbols symbols(300, 8);
    symbols[100] = 13;
    symbols[256] = 1016;
    symbols[257] = 4;
    Coder reader = readerCoder(symbols);
    std::size_t decoded = 0;
    std::uint64_t highOfEntry1 = 0;
    EXPECT_TRUE(
        RangeCoder::decode<unsigned short>(reader.bits, reader.symbolCount, &reader.model, [&](unsigned short symbol) {
            EXPECT_EQ(symbol, symbols[decoded]) << decoded;
            if (decoded == 255)
                highOfEntry1 = reader.model.entries[1].high; // the ends the 256th symbol is decoded with
            ++decoded;
            return true;
        }));
    EXPECT_EQ(decoded, symbols.size());
    Model initial;
    initial.calibrate(symbols.data(), symbols.size());
    EXPECT_EQ(highOfEntry1, initial.entries[1].high); // not rescaled before the 256th symbol's step
    Model writer;
    writer.calibrate(symbols.data(), symbols.size());
    BitArray bits;
    RangeCoder::encode(symbols.data(), symbols.size(), &writer, &bits);
    for (std::size_t i = 0; i < writer.entries.size(); ++i) {
        EXPECT_EQ(reader.model.entries[i].count, writer.entries[i].count);
        EXPECT_EQ(reader.model.entries[i].high, writer.entries[i].high);
    }
    EXPECT_EQ(reader.model.adaptationCounter, writer.adaptationCounter);
}

TEST(RangeDecoder, RandomSymbolRunsRoundTrip)
{
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        Symbols symbols(std::uniform_int_distribution<int>(0, 3000)(random));
        std::uniform_int_distribution<int> literal(1, 254);
        std::uniform_int_distribution<int> run(1, 40);
        for (unsigned short& symbol : symbols) {
            const int kind = round % 3 == 0 ? 0 : std::uniform_int_distribution<int>(0, 3)(random);
            symbol = static_cast<unsigned short>(
                kind == 0 || kind == 3 ? literal(random) << 2 : (run(random) << 2) | kind);
        }
        Coder reader = readerCoder(symbols);
        EXPECT_EQ(decodeSymbols(reader), symbols) << round;
    }
}

TEST(RangeDecoder, NoSymbolsAndShortBitArrays)
{
    Coder empty = readerCoder({});
    EXPECT_EQ(empty.bits.bitCount(), 2u);
    EXPECT_EQ(empty.bits.bytes()[0], 0x40);
    EXPECT_TRUE(decodeSymbols(empty).empty());
    EXPECT_EQ(empty.model.adaptationCounter, 0u);

    // One symbol's code is far shorter than 64 bits: the missing bits read as 0.
    Coder one = readerCoder({ 512 });
    EXPECT_LT(one.bits.bitCount(), 64u);
    EXPECT_EQ(decodeSymbols(one), Symbols({ 512 }));
}

TEST(RangeDecoder, ACodeBeyondTheLastRangeStopsTheBlock)
{
    Coder coder;
    ASSERT_TRUE(coder.model.rebuild(nullptr, 0));
    coder.symbolCount = 3;
    coder.bits.storage().assign(8, 0xFF);
    coder.bits.setBitCount(64);
    int delivered = 0;
    EXPECT_FALSE(RangeCoder::decode<unsigned short>(
        coder.bits, 3, &coder.model, [&](unsigned short) { return ++delivered, true; }));
    EXPECT_EQ(delivered, 0);
    unsigned char item = 0;
    coder.model.rebuild(nullptr, 0);
    EXPECT_FALSE(coder.decode(&item, 1));
}

TEST(RangeDecoder, BitReaderTakesTheBitsOfTheArrayAndZerosPastItsEnd)
{
    // Every count from 0 to 64 at every bit position, far from and near the end, against bit-by-bit reading; the
    // bit count below, at and above the stored bytes.
    std::mt19937 random(11);
    std::vector<unsigned char> bytes(40);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    for (const std::uint64_t bitCount : { 0u, 1u, 63u, 64u, 71u, 72u, 200u, 317u, 320u, 400u }) {
        const std::uint64_t end = std::min<std::uint64_t>(bitCount, bytes.size() * 8);
        const auto bitAt = [&](std::uint64_t i) {
            return i < end ? std::uint64_t((bytes[i / 8] >> (7 - i % 8)) & 1u) : std::uint64_t(0);
        };
        for (std::uint64_t start = 0; start < 330; start += 7) {
            for (unsigned count = 0; count <= 64; ++count) {
                RangeCoderDetail::BitReader reader(bytes.data(), bytes.size(), bitCount);
                for (std::uint64_t skipped = 0; skipped < start;) {
                    const auto piece = static_cast<unsigned>(std::min<std::uint64_t>(start - skipped, 13 + count));
                    reader.take(piece);
                    skipped += piece;
                }
                std::uint64_t expected = 0;
                for (unsigned i = 0; i < count; ++i)
                    expected = (expected << 1) | bitAt(start + i);
                ASSERT_EQ(reader.take(count), expected) << bitCount << " " << start << " " << count;
                std::uint64_t next = 0;
                for (unsigned i = 0; i < 5; ++i)
                    next = (next << 1) | bitAt(start + count + i);
                ASSERT_EQ(reader.take(5), next) << bitCount << " " << start << " " << count;
            }
        }
    }
}

TEST(RangeDecoder, EntryLookupFindsWhatTheModelSearchFinds)
{
    // Models of few and many entries, even and skewed counts, range bits below and above the table's bits: the
    // decoder's table search gives the model's own answer for every scaled code, beyond the last range included.
    std::mt19937 random(3);
    for (const std::size_t extras : { 0u, 5u, 300u, 3000u }) {
        for (const int skew : { 0, 1, 2 }) {
            Model model;
            Symbols extra(extras);
            for (std::size_t i = 0; i < extras; ++i)
                extra[i] = static_cast<unsigned short>((i << 2) | 1);
            ASSERT_TRUE(model.rebuild(extra.data(), extra.size()));
            for (int step = 0; step < 4000 * skew; ++step) {
                const std::size_t hot = skew == 1 ? std::size_t(random() % 8) : std::size_t(random() % 40) * 7;
                model.entries[hot % model.entries.size()].count += static_cast<std::uint16_t>(1 + random() % 5);
            }
            model.updateRanges();
            RangeCoderDetail::EntryLookup lookup;
            lookup.build(model);
            const std::uint64_t limit = (std::uint64_t(1) << model.rangeShift) + 3;
            for (std::uint64_t scaled = 0; scaled < limit; ++scaled)
                ASSERT_EQ(lookup.find(model.entries, scaled), model.entryAbove(scaled))
                    << extras << " " << skew << " " << scaled;
            EXPECT_EQ(lookup.find(model.entries, ~std::uint64_t(0)), model.entries.size());
        }
    }
}

template <class X>
void expectSymbols(const std::vector<X>& items, const Symbols& expected)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(items.data());
    Symbols symbols;
    Coder::gatherSymbols(bytes, sizeof(X), items.size(), symbols);
    EXPECT_EQ(symbols, expected);
    Coder reader = readerCoder(expected);
    std::vector<X> decoded(items.size());
    std::memset(static_cast<void*>(decoded.data()), 0x5A, decoded.size() * sizeof(X));
    ASSERT_TRUE(reader.decode(decoded.data(), static_cast<std::uint16_t>(decoded.size())));
    EXPECT_EQ(std::memcmp(decoded.data(), items.data(), items.size() * sizeof(X)), 0);
}

TEST(BitPlaneDecoding, WorkedSymbolsGiveTheirItems)
{
    expectSymbols<unsigned char>({ 0x80, 0x40, 0x01 }, { 544, 5, 4 });
    expectSymbols<unsigned char>({ 0x80, 0x00, 0x00 }, { 512, 9 });
    expectSymbols<float>({ 1.0f }, { 9, 512, 252 });
    expectSymbols<int>(std::vector<int>(2048, 0), { 32769 });
    expectSymbols<int>(std::vector<int>(2048, -1), { 32770 });
}

TEST(BitPlaneDecoding, SymbolsPastTheBlockStopIt)
{
    unsigned char items[2] = {};
    // A run of three zero bytes, a literal after two zero bytes, a run of 0xFF bytes after one literal: each
    // reaches past two one-byte items.
    const Symbols cases[] = { { 13 }, { 9, 4 }, { 4, 10 } };
    for (const Symbols& symbols : cases) {
        Coder reader = readerCoder(symbols);
        EXPECT_FALSE(reader.decode(items, 2)) << symbols[0];
    }
    // Exactly the block's bytes, and fewer (the rest reads as 0 bytes).
    Coder exact = readerCoder({ 4, 6 });
    // Stream bits 00000001 11111111: bit 7 is plane 3 of item 1, bits 8 to 15 planes 4 to 7 of both items.
    ASSERT_TRUE(exact.decode(items, 2));
    EXPECT_EQ(items[0], 0x0F);
    EXPECT_EQ(items[1], 0x1F);
    Coder shorter = readerCoder({ 8 });
    ASSERT_TRUE(shorter.decode(items, 2));
    EXPECT_EQ(items[0], 0x10); // stream bit 6 (of 0x02) is plane 3 of item 0
    EXPECT_EQ(items[1], 0x00);
}

TEST(BitPlaneDecoding, EveryWidthRoundTripsRandomBlocks)
{
    std::mt19937 random(9);
    const std::size_t widths[] = { 1, 4, 8, 12, 16, 24, 32, 36, 64, 72, 128 };
    for (const std::size_t width : widths) {
        const std::size_t blockSize = kMaxBlockBytes / width;
        for (const std::size_t count : { std::size_t(1), std::size_t(7), std::size_t(9), blockSize - 1, blockSize }) {
            std::vector<unsigned char> items(width * count);
            // Mostly small values, so runs and literals both occur.
            for (std::size_t i = 0; i < items.size(); ++i)
                items[i] = i % width < width / 2 ? static_cast<unsigned char>(random() % 7) : 0xFF;
            Symbols symbols;
            Coder::gatherSymbols(items.data(), width, count, symbols);
            Coder reader = readerCoder(symbols);
            std::vector<unsigned char> decoded(items.size(), 0xA5);
            ASSERT_TRUE(reader.decodeBytes(decoded.data(), width, count)) << width << " " << count;
            EXPECT_EQ(decoded, items) << width << " " << count;
        }
    }
}

} // namespace CompressionDecodeTest
