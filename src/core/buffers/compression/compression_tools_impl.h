#pragma once

// Inline bodies of the range coder and the block coder (included by compression_tools.h).

#include "core/buffers/compression/compression_tools.h"

#include <algorithm>
#include <array>
#include <bit>

namespace Merix::Core::CompressionTools {

namespace RangeCoderDetail {

/// Shifts out the leading bits that low and high share, all at once. Low and high agree in all 64 bits only after
/// the escape (both 2^63): the 64 bits of low go out and the interval opens to the full range again.
template <class Bits>
inline void normalise(std::uint64_t& low, std::uint64_t& high, Bits* bits)
{
    const auto shared = static_cast<unsigned>(std::countl_zero(low ^ high));
    if (shared == 0)
        return;
    if (shared == 64) {
        bits->appendBits(low, 64);
        low = 0;
        high = ~std::uint64_t(0);
        return;
    }
    bits->appendBits(low >> (64 - shared), shared);
    low <<= shared;
    high = (high << shared) | ((std::uint64_t(1) << shared) - 1u);
}

/// Reads a bit array from its first bit on, most significant bit of each byte first; bits at or beyond the bit
/// count (or beyond the stored bytes) read as 0.
class BitReader
{
public:
    BitReader(const unsigned char* bytes, std::size_t byteCount, std::uint64_t bitCount)
        : m_bytes(bytes)
        , m_end(std::min<std::uint64_t>(bitCount, std::uint64_t(byteCount) * 8))
    { }

    /// The next `count` bits (0 to 64) as the low bits of the result, the first read the most significant.
    std::uint64_t take(unsigned count)
    {
        if (count == 0)
            return 0;
        // Away from the end, nine whole bytes below the end hold the 64 bits from the position on.
        const std::uint64_t byteIndex = m_position / 8;
        if (byteIndex + 9 <= m_end / 8) {
            const unsigned char* at = m_bytes + byteIndex;
            std::uint64_t word = 0;
            for (int b = 0; b < 8; ++b)
                word = (word << 8) | at[b];
            const unsigned offset = static_cast<unsigned>(m_position % 8);
            if (offset != 0)
                word = (word << offset) | (at[8] >> (8 - offset));
            m_position += count;
            return count >= 64 ? word : word >> (64 - count);
        }
        return takeNearEnd(count);
    }

private:
    /// take() bit by bit up to the end.
    std::uint64_t takeNearEnd(unsigned count)
    {
        std::uint64_t result = 0;
        while (count > 0) {
            if (m_position >= m_end)
                return count >= 64 ? 0 : result << count;
            const unsigned offset = static_cast<unsigned>(m_position % 8);
            const auto piece
                = static_cast<unsigned>(std::min<std::uint64_t>({ count, 8u - offset, m_end - m_position }));
            const unsigned byte = m_bytes[static_cast<std::size_t>(m_position / 8)];
            const unsigned bits = (byte >> (8 - offset - piece)) & ((1u << piece) - 1u);
            result = (result << piece) | bits;
            m_position += piece;
            count -= piece;
        }
        return result;
    }

    const unsigned char* m_bytes;
    std::uint64_t m_end;
    std::uint64_t m_position = 0;
};

/// The decoder's entry search: a table over the top bits of the scaled code, entry `first[b]` the first whose
/// scaled high end lies above b × 2^bucketShift, so the entry of a scaled code is found by a short forward walk from
/// its bucket. Rebuilt whenever the model's ranges change.
class EntryLookup
{
public:
    static constexpr unsigned kTableBits = 10;

    template <class Model>
    void build(const Model& model)
    {
        const auto& entries = model.entries;
        m_entryCount = entries.size();
        m_lastHigh = m_entryCount == 0 ? 0 : entries.back().high;
        const auto shift = static_cast<unsigned>(std::min<std::uint64_t>(model.rangeShift, 63));
        m_bucketShift = shift > kTableBits ? shift - kTableBits : 0;
        // Codes below the last high end fall into these buckets (at most 2^kTableBits while the ends stay within
        // 2^rangeShift; a wider shift keeps the table within bounds whatever the ends).
        while (m_lastHigh != 0 && ((m_lastHigh - 1) >> m_bucketShift) >= m_first.size() - 1)
            ++m_bucketShift;
        const std::uint64_t buckets = m_lastHigh == 0 ? 0 : ((m_lastHigh - 1) >> m_bucketShift) + 1;
        // Bucket b belongs to the first entry whose high end exceeds b × 2^bucketShift: as the ends rise with the
        // entry index, that is the number of entries whose end bucket ⌈high / 2^bucketShift⌉ is b or below, which a
        // count per end bucket and a running sum give without a branch per entry. A model has fewer than 2^16
        // entries (254 literals and distinct run symbols), so the counts fit.
        std::fill_n(m_first.begin(), static_cast<std::size_t>(buckets) + 1, std::uint16_t(0));
        const std::uint64_t roundUp = (std::uint64_t(1) << m_bucketShift) - 1u;
        for (std::size_t j = 0; j < m_entryCount; ++j)
            ++m_first[static_cast<std::size_t>(std::min(buckets, (entries[j].high + roundUp) >> m_bucketShift))];
        std::uint16_t running = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            running = static_cast<std::uint16_t>(running + m_first[b]);
            m_first[b] = running;
        }
    }

    /// The first entry whose scaled high end lies above `scaled`, or the entry count when none does (the same as
    /// AdaptiveModel::entryAbove).
    template <class Entries>
    std::size_t find(const Entries& entries, std::uint64_t scaled) const
    {
        if (scaled >= m_lastHigh)
            return m_entryCount;
        std::size_t j = m_first[static_cast<std::size_t>(scaled >> m_bucketShift)];
        while (entries[j].high <= scaled)
            ++j;
        return j;
    }

private:
    /// One slot more than buckets for the count of entries past the last bucket.
    std::array<std::uint16_t, (std::size_t(1) << kTableBits) + 2> m_first {};
    std::size_t m_entryCount = 0;
    std::uint64_t m_lastHigh = 0;
    unsigned m_bucketShift = 0;
};

} // namespace RangeCoderDetail

namespace RangeCoderDetail {

/// The coding loop of RangeCoder::encode over `count` symbols given by their model entries, `entryOf(i)` the entry
/// of symbol i.
template <class Model, class Bits, class EntryOf>
void encodeEntries(std::uint64_t count, Model* model, Bits* bits, const EntryOf& entryOf)
{
    // An interval this narrow is widened by the escape below: the coder keeps at least 32 bits of precision for
    // the next symbol, whose range is scaled by at most 2^16.
    constexpr std::uint64_t kEscapeWidth = 4294967294u;
    constexpr std::uint64_t kHalf = std::uint64_t(1) << 63;
    std::uint64_t low = 0;
    std::uint64_t high = ~std::uint64_t(0);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t step = (high - low) >> model->rangeShift;
        const std::size_t index = entryOf(i);
        const std::uint64_t symbolLow = model->entries[index].low;
        const std::uint64_t symbolHigh = model->entries[index].high;
        model->adapt(index);
        high = low + step * symbolHigh;
        low = low + step * symbolLow;
        normalise(low, high, bits);
        if (high - low <= kEscapeWidth) {
            low = kHalf;
            normalise(low, high, bits);
        }
    }
    // Flush: 0, then as many 1 bits as low has leading ones after its top bit, then 1; the named value lies above
    // the final low and below 2^63. low << 1 ends in 0, so at most 63 ones lead it.
    const auto ones = static_cast<unsigned>(std::countl_one(low << 1));
    bits->appendBits(0, 1);
    bits->appendBits(ones == 63 ? ~std::uint64_t(0) : (std::uint64_t(1) << (ones + 1)) - 1u, ones + 1);
}

/// A bit sink over a byte vector of the caller's (cleared here, its room kept): whole bytes go out as they fill.
/// finish() hands the bits over to a BitArray in its layout.
class ByteBitSink
{
public:
    explicit ByteBitSink(std::vector<unsigned char>& bytes)
        : m_bytes(bytes)
    {
        m_bytes.clear();
    }

    /// Appends the low `count` bits (0 to 64) of `value`, the most significant first.
    void appendBits(std::uint64_t value, unsigned count)
    {
        m_bitCount += count;
        while (count > 0) {
            const unsigned take = count < 32 ? count : 32;
            count -= take;
            const std::uint64_t chunk = (value >> count) & ((std::uint64_t(1) << take) - 1u);
            m_pending = (m_pending << take) | chunk;
            m_pendingBits += take;
            while (m_pendingBits >= 8) {
                m_pendingBits -= 8;
                m_bytes.push_back(static_cast<unsigned char>(m_pending >> m_pendingBits));
            }
            m_pending &= (std::uint64_t(1) << m_pendingBits) - 1u;
        }
    }

    /// The bits into the empty `bits`: ⌈bitCount / 8⌉ bytes, zero-padded, and the zero byte after them that
    /// appendBit leaves.
    void finish(BitArray& bits)
    {
        if (m_pendingBits != 0)
            m_bytes.push_back(static_cast<unsigned char>(m_pending << (8 - m_pendingBits)));
        m_bytes.resize(static_cast<std::size_t>(m_bitCount / 8 + 1), 0);
        bits.storage().assign(m_bytes.begin(), m_bytes.end());
        bits.setBitCount(m_bitCount);
    }

private:
    std::vector<unsigned char>& m_bytes;
    std::uint64_t m_pending = 0;
    unsigned m_pendingBits = 0;
    std::uint64_t m_bitCount = 0;
};

} // namespace RangeCoderDetail

template <class Symbol, class Model, class Bits>
void RangeCoder::encode(const Symbol* symbols, std::uint64_t count, Model* model, Bits* bits)
{
    RangeCoderDetail::encodeEntries(
        count, model, bits, [symbols, model](std::uint64_t i) { return model->entryIndex(symbols[i]); });
}

template <class Symbol, class Model, class Bits, class Sink>
bool RangeCoder::decode(const Bits& bits, std::uint64_t count, Model* model, const Sink& sink)
{
    constexpr std::uint64_t kEscapeWidth = 4294967294u;
    constexpr std::uint64_t kHalf = std::uint64_t(1) << 63;
    RangeCoderDetail::BitReader reader(bits.bytes().data(), bits.bytes().size(), bits.bitCount());
    std::uint64_t code = reader.take(64);
    std::uint64_t low = 0;
    std::uint64_t high = ~std::uint64_t(0);
    // Shifts out the leading bits that low and high share, all at once, and as many code bits in. The interval
    // never closes (high > low after every symbol), so fewer than 64 bits are shared.
    const auto normalise = [&] {
        const auto shared = static_cast<unsigned>(std::countl_zero(low ^ high));
        if (shared == 0)
            return;
        if (shared == 64) {
            // Only after the escape, from high = 2^63: the encoder shifted 64 times.
            low = 0;
            high = ~std::uint64_t(0);
            code = reader.take(64);
            return;
        }
        low <<= shared;
        high = (high << shared) | ((std::uint64_t(1) << shared) - 1u);
        code = (code << shared) | reader.take(shared);
    };
    auto& entries = model->entries;
    RangeCoderDetail::EntryLookup lookup;
    lookup.build(*model);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t step = (high - low) >> model->rangeShift;
        if (step == 0)
            return false;
        // The entry of the code is the first whose scaled high end lies above it: with integer ends,
        // target < step × high exactly when target / step < high.
        const std::uint64_t scaled = (code - low) / step;
        const std::size_t index = lookup.find(entries, scaled);
        if (index >= entries.size())
            return false;
        auto& found = entries[index];
        const std::uint64_t symbolLow = found.low;
        const std::uint64_t symbolHigh = found.high;
        if (!sink(static_cast<Symbol>(found.symbol)))
            return false;
        // The model's step (AdaptiveModel::adapt), with the search table following the ranges.
        ++found.count;
        if (++model->adaptationCounter >= Model::kSymbolsPerRebuild) {
            model->updateRanges();
            model->adaptationCounter = 0;
            lookup.build(*model);
        }
        high = low + step * symbolHigh;
        low = low + step * symbolLow;
        normalise();
        if (high - low <= kEscapeWidth) {
            low = kHalf;
            normalise();
        }
    }
    return true;
}

template <class Symbol>
template <class T>
void CoherentCoding<Symbol>::encode(const T* items, std::uint16_t count)
{
    // Scratch of this thread, kept from block to block: the symbols and their model entries.
    thread_local std::vector<Symbol> symbols;
    thread_local std::vector<std::uint16_t> entryIndices;
    symbols.clear();
    symbols.reserve(kMaxBlockBytes);
    gatherSymbols(reinterpret_cast<const unsigned char*>(items), sizeof(T), count, symbols);
    entryIndices.resize(symbols.size());
    model.entries.reserve(AdaptiveModel<Symbol>::kLiteralEntries + 64);
    model.calibrate(symbols.data(), symbols.size(), entryIndices.data());
    symbolCount = static_cast<std::uint16_t>(symbols.size());
    const std::uint16_t* const entriesOf = entryIndices.data();
    const auto entryOf = [entriesOf](std::uint64_t i) { return std::size_t(entriesOf[i]); };
    if (bits.bitCount() != 0) {
        // A coder that holds bits already appends to them.
        RangeCoderDetail::encodeEntries(symbols.size(), &model, &bits, entryOf);
        return;
    }
    // The code goes to this thread's scratch bytes first; the coder then takes exactly its bytes.
    thread_local std::vector<unsigned char> scratch;
    scratch.reserve(2 * kMaxBlockBytes);
    RangeCoderDetail::ByteBitSink sink(scratch);
    RangeCoderDetail::encodeEntries(symbols.size(), &model, &sink, entryOf);
    sink.finish(bits);
}

} // namespace Merix::Core::CompressionTools
