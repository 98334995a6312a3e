#pragma once

// Inline bodies of the range coder and the block coder (included by compression_tools.h).

#include "core/buffers/compression/compression_tools.h"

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
