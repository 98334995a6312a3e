#pragma once

// Inline bodies of the range coder and the block coder (included by compression_tools.h).

#include "core/buffers/compression/compression_tools.h"

#include <algorithm>
#include <bit>

namespace Merix::Core::CompressionTools {

namespace RangeCoderDetail {

/// Shifts out the leading bits that low and high share.
template <class Bits>
inline void normalise(std::uint64_t& low, std::uint64_t& high, Bits* bits)
{
    while (((low ^ high) >> 63) == 0) {
        bits->appendBit(static_cast<unsigned>(low >> 63));
        low <<= 1;
        high = (high << 1) | 1u;
    }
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

private:
    const unsigned char* m_bytes;
    std::uint64_t m_end;
    std::uint64_t m_position = 0;
};

} // namespace RangeCoderDetail

template <class Symbol, class Model, class Bits>
void RangeCoder::encode(const Symbol* symbols, std::uint64_t count, Model* model, Bits* bits)
{
    // An interval this narrow is widened by the escape below: the coder keeps at least 32 bits of precision for
    // the next symbol, whose range is scaled by at most 2^16.
    constexpr std::uint64_t kEscapeWidth = 4294967294u;
    constexpr std::uint64_t kHalf = std::uint64_t(1) << 63;
    std::uint64_t low = 0;
    std::uint64_t high = ~std::uint64_t(0);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t step = (high - low) >> model->rangeShift;
        const std::size_t index = model->entryIndex(symbols[i]);
        const std::uint64_t symbolLow = model->entries[index].low;
        const std::uint64_t symbolHigh = model->entries[index].high;
        model->adapt(index);
        high = low + step * symbolHigh;
        low = low + step * symbolLow;
        RangeCoderDetail::normalise(low, high, bits);
        if (high - low <= kEscapeWidth) {
            low = kHalf;
            RangeCoderDetail::normalise(low, high, bits);
        }
    }
    // Flush: 0, then as many 1 bits as low has leading ones after its top bit, then 1; the named value lies above
    // the final low and below 2^63.
    bits->appendBit(0);
    for (std::uint64_t rest = low << 1; (rest >> 63) != 0; rest <<= 1)
        bits->appendBit(1);
    bits->appendBit(1);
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
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t step = (high - low) >> model->rangeShift;
        if (step == 0)
            return false;
        // The entry of the code is the first whose scaled high end lies above it: with integer ends,
        // target < step × high exactly when target / step < high.
        const std::uint64_t scaled = (code - low) / step;
        const auto found = std::upper_bound(entries.begin(), entries.end(), scaled,
            [](std::uint64_t value, const typename Model::SymbolRange& entry) { return value < entry.high; });
        if (found == entries.end())
            return false;
        const auto index = static_cast<std::size_t>(found - entries.begin());
        const std::uint64_t symbolLow = found->low;
        const std::uint64_t symbolHigh = found->high;
        if (!sink(static_cast<Symbol>(found->symbol)))
            return false;
        model->adapt(index);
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
    std::vector<Symbol> symbols;
    symbols.reserve(static_cast<std::size_t>(count) * sizeof(T));
    gatherSymbols(reinterpret_cast<const unsigned char*>(items), sizeof(T), count, symbols);
    model.calibrate(symbols.data(), symbols.size());
    symbolCount = static_cast<std::uint16_t>(symbols.size());
    bits.reserve(2 * symbols.size());
    RangeCoder::encode(symbols.data(), symbols.size(), &model, &bits);
}

} // namespace Merix::Core::CompressionTools
