#include "core/buffers/compression/compression_tools.h"

#include <algorithm>
#include <array>

namespace Merix::Core::CompressionTools {

template <class Symbol>
void AdaptiveModel<Symbol>::calibrate(const Symbol* symbols, std::uint64_t count)
{
    symbolMap.clear();
    entries.resize(kLiteralEntries);
    for (std::size_t j = 0; j < kLiteralEntries; ++j)
        entries[j] = { 0, 0, 1, static_cast<Symbol>(4 * (j + 1)) };
    for (std::uint64_t i = 0; i < count; ++i) {
        const Symbol symbol = symbols[i];
        if ((symbol & 3) == 0 || symbolMap.contains(symbol))
            continue;
        symbolMap.emplace(symbol, static_cast<unsigned long>(entries.size()));
        entries.push_back({ 0, 0, 1, symbol });
    }
    updateRanges();
}

template <class Symbol>
void AdaptiveModel<Symbol>::updateRanges()
{
    std::uint64_t total = 0;
    for (SymbolRange& entry : entries) {
        entry.low = total;
        total += entry.count;
        entry.high = total;
    }
    double factor;
    if (total >= 2) {
        std::uint64_t shift = 1;
        while ((std::uint64_t(1) << shift) < total)
            ++shift;
        rangeShift = shift;
        factor
            = static_cast<double>(static_cast<std::uint32_t>(std::uint64_t(1) << shift)) / static_cast<double>(total);
    } else {
        rangeShift = 0;
        factor = 1.0 / static_cast<double>(total);
    }
    for (SymbolRange& entry : entries) {
        entry.low = static_cast<std::uint64_t>(static_cast<double>(entry.low) * factor);
        entry.high = static_cast<std::uint64_t>(static_cast<double>(entry.high) * factor);
    }
}

template class AdaptiveModel<unsigned short>;

namespace {

/// Transposes an 8×8 bit matrix held row by row in the bytes of `x`, row 0 in the most significant byte and
/// column 0 in each byte's most significant bit.
inline std::uint64_t transpose8x8(std::uint64_t x)
{
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return x;
}

/// Packs bit strings into whole bytes for the byte-run step.
template <class Symbol>
class PlaneBitPacker
{
public:
    explicit PlaneBitPacker(ByteRunSymbols<Symbol>& sink)
        : m_sink(sink)
    { }

    /// Appends the top `bitCount` (1 to 8) bits of `bits`.
    void append(unsigned bits, unsigned bitCount)
    {
        m_pending = (m_pending << bitCount) | (bits >> (8 - bitCount));
        m_pendingBits += bitCount;
        if (m_pendingBits >= 8) {
            m_pendingBits -= 8;
            m_sink.push(static_cast<unsigned char>(m_pending >> m_pendingBits));
            m_pending &= (1u << m_pendingBits) - 1;
        }
    }

private:
    ByteRunSymbols<Symbol>& m_sink;
    unsigned m_pending = 0;
    unsigned m_pendingBits = 0;
};

} // namespace

template <class Symbol>
void CoherentCoding<Symbol>::gatherSymbols(
    const unsigned char* bytes, std::size_t itemBytes, std::size_t count, std::vector<Symbol>& symbols)
{
    ByteRunSymbols<Symbol> runs(symbols);
    PlaneBitPacker<Symbol> packer(runs);
    const std::size_t groups = (count + 7) / 8;
    const unsigned tailBits = static_cast<unsigned>(count % 8);
    // The eight planes of one item byte, each as `groups` bytes of eight items' bits (item order, first item in the
    // most significant bit). A block holds at most 8192 bytes, so the room on the stack serves every block.
    constexpr std::size_t kStackGroups = 1024;
    std::array<unsigned char, 8 * kStackGroups> stackPlanes;
    std::vector<unsigned char> heapPlanes;
    unsigned char* planes = stackPlanes.data();
    if (groups > kStackGroups) {
        heapPlanes.resize(8 * groups);
        planes = heapPlanes.data();
    }
    for (std::size_t byte = 0; byte < itemBytes; ++byte) {
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t firstItem = g * 8;
            const std::size_t items = std::min<std::size_t>(8, count - firstItem);
            std::uint64_t rows = 0;
            for (std::size_t m = 0; m < items; ++m)
                rows |= std::uint64_t(bytes[(firstItem + m) * itemBytes + byte]) << (56 - 8 * m);
            const std::uint64_t columns = transpose8x8(rows);
            for (std::size_t plane = 0; plane < 8; ++plane)
                planes[plane * groups + g] = static_cast<unsigned char>(columns >> (56 - 8 * plane));
        }
        for (std::size_t plane = 0; plane < 8; ++plane) {
            const unsigned char* planeBytes = planes + plane * groups;
            for (std::size_t g = 0; g + 1 < groups; ++g)
                packer.append(planeBytes[g], 8);
            if (groups > 0)
                packer.append(planeBytes[groups - 1], tailBits != 0 ? tailBits : 8);
        }
    }
    runs.finish();
}

template <class Symbol>
std::vector<Symbol> CoherentCoding<Symbol>::extraSymbols() const
{
    std::vector<Symbol> extra;
    for (std::size_t j = AdaptiveModel<Symbol>::kLiteralEntries; j < model.entries.size(); ++j)
        extra.push_back(model.entries[j].symbol);
    return extra;
}

template class CoherentCoding<unsigned short>;

} // namespace Merix::Core::CompressionTools
