#include "core/buffers/compression/compression_tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Merix::Core::CompressionTools {

namespace {

/// Per thread: the entry of each 16-bit run symbol in the model being built, 0 for none. Every use leaves it all 0
/// again, so a thread builds its models without allocating or clearing 64 Ki slots per block.
std::uint16_t* runEntrySlots()
{
    thread_local std::vector<std::uint16_t> slots(std::size_t(1) << 16, 0);
    return slots.data();
}

} // namespace

template <class Symbol>
void AdaptiveModel<Symbol>::calibrate(const Symbol* symbols, std::uint64_t count, std::uint16_t* indices)
{
    static_assert(sizeof(Symbol) == 2, "the run-entry slots cover 16-bit symbols");
    std::uint16_t* const slots = runEntrySlots();
    entries.resize(kLiteralEntries);
    for (std::size_t j = 0; j < kLiteralEntries; ++j)
        entries[j] = { 0, 0, 1, static_cast<Symbol>(4 * (j + 1)) };
    for (std::uint64_t i = 0; i < count; ++i) {
        const Symbol symbol = symbols[i];
        if ((symbol & 3) == 0) {
            if (indices)
                indices[i] = static_cast<std::uint16_t>(symbol / 4 - 1);
            continue;
        }
        std::uint16_t& slot = slots[symbol];
        if (slot == 0) {
            slot = static_cast<std::uint16_t>(entries.size());
            entries.push_back({ 0, 0, 1, symbol });
        }
        if (indices)
            indices[i] = slot;
    }
    for (std::size_t j = kLiteralEntries; j < entries.size(); ++j)
        slots[entries[j].symbol] = 0;
    updateRanges();
}

template <class Symbol>
bool AdaptiveModel<Symbol>::rebuild(const Symbol* extra, std::size_t count)
{
    static_assert(sizeof(Symbol) == 2, "the run-entry slots cover 16-bit symbols");
    std::uint16_t* const slots = runEntrySlots();
    entries.resize(kLiteralEntries + count);
    for (std::size_t j = 0; j < kLiteralEntries; ++j)
        entries[j] = { 0, 0, 1, static_cast<Symbol>(4 * (j + 1)) };
    bool valid = true;
    std::size_t marked = 0;
    for (; marked < count; ++marked) {
        const Symbol symbol = extra[marked];
        if ((symbol & 3) == 0 || slots[symbol] != 0) {
            valid = false;
            break;
        }
        slots[symbol] = 1;
        entries[kLiteralEntries + marked] = { 0, 0, 1, symbol };
    }
    for (std::size_t j = 0; j < marked; ++j)
        slots[extra[j]] = 0;
    if (!valid)
        return false;
    adaptationCounter = 0;
    updateRanges();
    return true;
}

template <class Symbol>
void AdaptiveModel<Symbol>::updateRanges()
{
    std::uint64_t total = 0;
    for (const SymbolRange& entry : entries)
        total += entry.count;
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
    // Entry j spans the scaled running totals before and after its count, so its low end is the high end of entry
    // j − 1: one scaling per entry. The totals stay below 2^33 (fewer than 2^17 entries, counts below 2^16) and
    // their scaled values within 2^rangeShift, so the conversions through signed integers are exact and give what
    // the unsigned ones give.
    const auto scale = [factor](std::uint64_t value) {
        return static_cast<std::uint64_t>(
            static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(value)) * factor));
    };
    std::uint64_t running = 0;
    std::uint64_t scaledLow = 0;
    for (SymbolRange& entry : entries) {
        running += entry.count;
        entry.low = scaledLow;
        scaledLow = scale(running);
        entry.high = scaledLow;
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
bool CoherentCoding<Symbol>::decodeBytes(unsigned char* bytes, std::size_t itemBytes, std::size_t count)
{
    // The block's byte stream (the items' bits plane by plane, as the encoder packed them), at most 8192 bytes, with
    // one spare zero byte for the unaligned reads below.
    const std::size_t streamBytes = itemBytes * count;
    if (streamBytes > kMaxBlockBytes)
        return false;
    std::array<unsigned char, kMaxBlockBytes + 1> stream;
    std::size_t filled = 0;
    const bool complete = RangeCoder::decode<Symbol>(bits, symbolCount, &model, [&](Symbol symbol) {
        const std::size_t payload = symbol >> 2;
        if ((symbol & 3) == kLiteralKind) {
            if (filled >= streamBytes)
                return false;
            stream[filled++] = static_cast<unsigned char>(payload);
            return true;
        }
        if (payload > streamBytes - filled)
            return false;
        std::memset(stream.data() + filled, (symbol & 3) == kZeroRunKind ? 0x00 : 0xFF, payload);
        filled += payload;
        return true;
    });
    std::memset(stream.data() + filled, 0, stream.size() - filled);

    // Plane p of the items is stream bits [p × count, (p + 1) × count); eight planes of eight items form an 8×8 bit
    // matrix that one transposition turns back into the items' bytes.
    const std::size_t groups = (count + 7) / 8;
    const auto planeBits = [&](std::size_t bit, unsigned width) {
        const std::size_t at = bit / 8;
        const unsigned offset = static_cast<unsigned>(bit % 8);
        const unsigned pair = (unsigned(stream[at]) << 8) | stream[at + 1];
        return static_cast<unsigned char>(((pair << offset) >> 8) & (0xFF00u >> width));
    };
    for (std::size_t byte = 0; byte < itemBytes; ++byte) {
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t firstItem = g * 8;
            const std::size_t items = std::min<std::size_t>(8, count - firstItem);
            std::uint64_t columns = 0;
            for (std::size_t plane = 0; plane < 8; ++plane) {
                const std::size_t bit = (byte * 8 + plane) * count + firstItem;
                columns |= std::uint64_t(planeBits(bit, static_cast<unsigned>(items))) << (56 - 8 * plane);
            }
            const std::uint64_t rows = transpose8x8(columns);
            for (std::size_t m = 0; m < items; ++m)
                bytes[(firstItem + m) * itemBytes + byte] = static_cast<unsigned char>(rows >> (56 - 8 * m));
        }
    }
    return complete;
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

namespace {

/// roundf(v) as a signed 32-bit integer; a value outside [−2^31, 2^31) or NaN gives −2^31 (the explicit form of a
/// conversion whose plain cast would be undefined).
std::int32_t toInt32(float rounded)
{
    if (rounded >= -2147483648.0f && rounded < 2147483648.0f)
        return static_cast<std::int32_t>(rounded);
    return std::numeric_limits<std::int32_t>::min();
}

/// roundf(v) through a signed 64-bit integer, its low 32 bits kept; out of range or NaN gives −2^63 first.
std::uint32_t toUint32Low(float rounded)
{
    std::int64_t wide = std::numeric_limits<std::int64_t>::min();
    if (rounded >= -9223372036854775808.0f && rounded < 9223372036854775808.0f)
        wide = static_cast<std::int64_t>(rounded);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide));
}

/// A NaN or infinite item has no defined grid position: such a block keeps its raw bits.
bool allFinite(const float* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

/// The quantised coding of a block of `count` items of `C` float components (T is float or vec3f); `Quantized` is
/// the item of C integer components, `convert` maps a rounded value to one of them.
template <int C, class Quantized, class T, class Convert>
void encodeOnGrid(T* items, std::uint16_t count, bool writeBack, float& step, T& minimum,
    CoherentCoding<unsigned short>& coding, Convert convert)
{
    static_assert(sizeof(T) == C * sizeof(float) && sizeof(Quantized) == sizeof(T));
    if (count == 0)
        return;
    if (!(step > 0.0f)) {
        coding.encode(items, count);
        return;
    }
    float* const values = reinterpret_cast<float*>(items);
    float* const low = reinterpret_cast<float*>(&minimum);
    for (int c = 0; c < C; ++c)
        low[c] = values[c];
    for (std::size_t i = 1; i < count; ++i)
        for (int c = 0; c < C; ++c)
            if (values[i * C + c] < low[c])
                low[c] = values[i * C + c];
    const float inverse = 1.0f / step;
    bool fits = allFinite(values, std::size_t(count) * C);
    // Scratch of this thread, kept from block to block.
    thread_local std::vector<Quantized> quantized;
    if (fits) {
        quantized.resize(count);
        auto* const grid = reinterpret_cast<decltype(convert(0.0f))*>(quantized.data());
        for (std::size_t k = 0; k < std::size_t(count) * C && fits; ++k) {
            const float scaled = (values[k] - low[k % C]) * inverse;
            grid[k] = convert(std::round(scaled));
            // Written so that a scaled value that is not a number (a step whose reciprocal is infinite) also leaves
            // the grid.
            fits = std::fabs(static_cast<float>(grid[k]) - scaled) <= 1.0f;
        }
    }
    if (!fits) {
        step = 0.0f;
        coding.encode(items, count);
        return;
    }
    coding.encode(quantized.data(), count);
    if (writeBack) {
        const auto* const grid = reinterpret_cast<const decltype(convert(0.0f))*>(quantized.data());
        for (std::size_t k = 0; k < std::size_t(count) * C; ++k)
            values[k] = static_cast<float>(grid[k]) * step + low[k % C];
    }
}

/// The decoding of a block of `count` items of `C` float components: quantised (`Quantized` items of C integer
/// components, each float(q) × step + minimum) when the step is positive, else the items' own bits.
template <int C, class Quantized, class T>
bool decodeFromGrid(T* items, std::uint16_t count, float step, const T& minimum, CoherentCoding<unsigned short>& coding)
{
    static_assert(sizeof(T) == C * sizeof(float) && sizeof(Quantized) == sizeof(T));
    if (!(step > 0.0f))
        return coding.decode(items, count);
    if (std::size_t(count) * sizeof(T) > kMaxBlockBytes)
        return false;
    std::array<Quantized, kMaxBlockBytes / sizeof(T)> quantized;
    const bool complete = coding.decode(quantized.data(), count);
    using Component = std::remove_cvref_t<decltype(quantized[0][0])>;
    const auto* const grid = reinterpret_cast<const Component*>(quantized.data());
    const auto* const low = reinterpret_cast<const float*>(&minimum);
    float* const values = reinterpret_cast<float*>(items);
    for (std::size_t k = 0; k < std::size_t(count) * C; ++k)
        values[k] = static_cast<float>(grid[k]) * step + low[k % C];
    return complete;
}

/// The single integer of a quantised float item, indexable like the components of a vector.
struct QuantizedFloat
{
    std::int32_t value;
    std::int32_t operator[](int) const { return value; }
};

} // namespace

bool decodeQuantized(
    float* items, std::uint16_t count, float step, float minimum, CoherentCoding<unsigned short>& coding)
{
    return decodeFromGrid<1, QuantizedFloat>(items, count, step, minimum, coding);
}

bool decodeQuantized(Math::vec3f* items, std::uint16_t count, float step, const Math::vec3f& minimum,
    CoherentCoding<unsigned short>& coding)
{
    return decodeFromGrid<3, Math::vec<3, unsigned int>>(items, count, step, minimum, coding);
}

void encodeQuantized(float* items, std::uint16_t count, bool writeBack, float& step, float& minimum,
    CoherentCoding<unsigned short>& coding)
{
    encodeOnGrid<1, std::int32_t>(items, count, writeBack, step, minimum, coding, toInt32);
}

void encodeQuantized(Math::vec3f* items, std::uint16_t count, bool writeBack, float& step, Math::vec3f& minimum,
    CoherentCoding<unsigned short>& coding)
{
    encodeOnGrid<3, Math::vec<3, unsigned int>>(items, count, writeBack, step, minimum, coding, toUint32Low);
}

} // namespace Merix::Core::CompressionTools
