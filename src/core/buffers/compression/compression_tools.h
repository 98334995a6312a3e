#pragma once

// The entropy coder under compressed buffer-stream columns: a bit array, the adaptive frequency model of 16-bit
// symbols, the binary range coder and the bit-plane / byte-run symbol coder of one block, both ways. Every function
// here runs on the caller's thread and touches only its arguments, so blocks are coded and decoded on many threads at
// once. The decoders take damaged input: they never read outside the model or the coded bytes nor write outside the
// block's items, and report a block they cannot decode with false.

#include "core/buffers/element_types.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Merix::Core::CompressionTools {

/// Whether a column of T can be written compressed (`supported`) and whether it is coded without quantisation
/// (`lossless`). Every element type is supported; only `float` and `vec3f` columns are quantised.
template <class T>
struct compression_hints
{
    static constexpr bool supported = kIsElementType<T>;
    static constexpr bool lossless = supported && !std::is_same_v<T, float> && !std::is_same_v<T, Math::vec3f>;
};

/// A growing sequence of bits over a byte vector. Bit i lies in byte i / 8 under the mask 0x80 >> (i mod 8), so the
/// first bit is the most significant bit of the first byte. After an append the vector holds bitCount / 8 + 1
/// bytes; only the first byteCount() carry bits.
class BitArray
{
public:
    void appendBit(unsigned bit)
    {
        const std::uint64_t index = m_bitCount++;
        const std::size_t needed = static_cast<std::size_t>((index + 1) / 8 + 1);
        if (m_bytes.size() != needed)
            m_bytes.resize(needed);
        unsigned char& byte = m_bytes[static_cast<std::size_t>(index / 8)];
        const auto mask = static_cast<unsigned char>(0x80u >> (index % 8));
        byte = static_cast<unsigned char>((byte & ~mask) | (bit ? mask : 0u));
    }

    /// Appends the low `count` bits (0 to 64) of `value`, the most significant of them first: the same array as
    /// `count` calls of appendBit.
    void appendBits(std::uint64_t value, unsigned count)
    {
        if (count == 0)
            return;
        std::uint64_t position = m_bitCount;
        m_bitCount += count;
        const std::size_t needed = static_cast<std::size_t>(m_bitCount / 8 + 1);
        if (m_bytes.size() != needed)
            m_bytes.resize(needed);
        unsigned char* byte = m_bytes.data() + static_cast<std::size_t>(position / 8);
        unsigned offset = static_cast<unsigned>(position % 8);
        while (count > 0) {
            const unsigned room = 8 - offset;
            const unsigned take = count < room ? count : room;
            count -= take;
            const unsigned chunk = static_cast<unsigned>(value >> count) & ((1u << take) - 1u);
            const unsigned mask = ((1u << take) - 1u) << (room - take);
            *byte = static_cast<unsigned char>((*byte & ~mask) | (chunk << (room - take)));
            ++byte;
            offset = 0;
        }
    }

    /// Room for `bytes` bytes, so appending up to that many allocates nothing.
    void reserve(std::size_t bytes) { m_bytes.reserve(bytes); }
    /// Reader side: the array holds `bitCount` bits, whose ⌈bitCount / 8⌉ bytes the caller puts into storage().
    void setBitCount(std::uint64_t bitCount) { m_bitCount = bitCount; }
    std::vector<unsigned char>& storage() { return m_bytes; }
    std::uint64_t bitCount() const { return m_bitCount; }
    /// The bytes that carry bits: ⌈bitCount / 8⌉.
    std::size_t byteCount() const { return static_cast<std::size_t>((m_bitCount + 7) / 8); }
    const std::vector<unsigned char>& bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
    std::uint64_t m_bitCount = 0;
};

/// The frequency model of one block's symbols. Entries 0 to 253 are the literal symbols 4, 8, ..., 1016 (found by
/// arithmetic); the run symbols of the block follow in order of first appearance (found by search). Each
/// entry's scaled range [low, high) lies within [0, 2^rangeShift]; both coder and decoder count every coded symbol
/// and rebuild the ranges after every 256 symbols, so both see the same ranges at every symbol.
template <class Symbol>
class AdaptiveModel
{
public:
    struct SymbolRange
    {
        std::uint64_t low;
        std::uint64_t high;
        std::uint16_t count;
        Symbol symbol;
    };

    static constexpr std::size_t kLiteralEntries = 254;
    static constexpr std::uint64_t kSymbolsPerRebuild = 256;

    std::vector<SymbolRange> entries;
    std::uint64_t rangeShift = 0;
    /// Symbols counted since the last rebuild.
    std::uint64_t adaptationCounter = 0;

    /// The 254 literal entries and the run symbols of `symbols`, all with count 1, and their ranges. The adaptation
    /// counter is left as it is. With `indices`, indices[i] receives the entry of symbols[i], so a coder needs no
    /// look-up per symbol. Allocates nothing once `entries` has its room.
    void calibrate(const Symbol* symbols, std::uint64_t count, std::uint16_t* indices = nullptr);
    /// The model of a block to decode: the 254 literal entries and the stored run symbols `extra` as entries
    /// 254, 255, ..., all with count 1, the ranges and the adaptation counter 0. False (the model unusable) when an
    /// extra symbol is a literal (two low bits 0) or repeats: the writer never stores either.
    bool rebuild(const Symbol* extra, std::size_t count);
    /// Cumulates the counts in entry order and scales the bounds by 2^s / total, s the smallest s ≥ 1 with
    /// 2^s ≥ total (s = 0 and 1 / total below a total of 2), truncating toward zero.
    void updateRanges();

    /// The entry of a symbol of the alphabet (literal or run symbol of the model); the symbol must belong to it.
    std::size_t entryIndex(Symbol symbol) const
    {
        if ((symbol & 3) == 0)
            return static_cast<std::size_t>(symbol / 4 - 1);
        std::size_t j = kLiteralEntries;
        while (entries[j].symbol != symbol)
            ++j;
        return j;
    }

    /// The number of run symbols in the model (its entries beyond the literals).
    std::size_t runSymbolCount() const
    {
        return entries.size() > kLiteralEntries ? entries.size() - kLiteralEntries : 0;
    }

    /// The first entry whose scaled high end lies above `scaled`, or entries.size() when none does.
    std::size_t entryAbove(std::uint64_t scaled) const
    {
        const SymbolRange* base = entries.data();
        std::size_t length = entries.size();
        if (length == 0)
            return 0;
        // Branch-free halving: the highs rise with the entry index.
        while (length > 1) {
            const std::size_t half = length / 2;
            base = base[half - 1].high <= scaled ? base + half : base;
            length -= half;
        }
        return static_cast<std::size_t>(base - entries.data()) + (base->high <= scaled ? 1 : 0);
    }

    /// The model's step after coding (or decoding) the symbol of entry `index`: counts it and, at every 256th
    /// symbol, rebuilds the ranges, which then apply from the next symbol on.
    void adapt(std::size_t index)
    {
        ++entries[index].count;
        if (++adaptationCounter >= kSymbolsPerRebuild) {
            updateRanges();
            adaptationCounter = 0;
        }
    }
};

extern template class AdaptiveModel<unsigned short>;

/// The binary range coder on 64-bit bounds. Underflow is resolved by a fixed escape rather than pending bits.
struct RangeCoder
{
    /// Codes `count` symbols with `model` (calibrated on them) and appends the code to `bits`, ending with a
    /// flush that names a value inside the final interval. Adapts the model as it goes.
    template <class Symbol, class Model, class Bits>
    static void encode(const Symbol* symbols, std::uint64_t count, Model* model, Bits* bits);

    /// Decodes `count` symbols from `bits` with `model` (in the state the encoder's model had before its first
    /// symbol), adapting it in step with the encoder, and hands them in order to `sink(symbol)`, which returns false
    /// to stop. Bits beyond the bit count read as 0. False when a code lies beyond the model's last range (damaged
    /// bits) or the sink stopped; the symbols before were delivered.
    template <class Symbol, class Model, class Bits, class Sink>
    static bool decode(const Bits& bits, std::uint64_t count, Model* model, const Sink& sink);
};

/// Symbol kinds of the byte-run alphabet: payload << 2 | kind.
inline constexpr unsigned kLiteralKind = 0;
inline constexpr unsigned kZeroRunKind = 1;
inline constexpr unsigned kOneRunKind = 2;
/// A block holds at most this many bytes of items.
inline constexpr std::size_t kMaxBlockBytes = 8192;
/// Runs are cut at this many bytes, so a run symbol fits 16 bits.
inline constexpr std::uint32_t kMaxRunLength = 16383;

/// Turns bytes into symbols: bytes 1 to 254 become literals (byte × 4), runs of 0x00 and 0xFF bytes one run symbol
/// each (length × 4 + 1 or + 2), cut at 16383 bytes. A lone 0x00 or 0xFF is a run of one.
template <class Symbol>
class ByteRunSymbols
{
public:
    explicit ByteRunSymbols(std::vector<Symbol>& out)
        : m_out(out)
    { }

    void push(unsigned char byte)
    {
        if (byte != 0x00 && byte != 0xFF) {
            flushRun();
            m_out.push_back(static_cast<Symbol>(byte << 2));
            return;
        }
        const unsigned kind = byte == 0x00 ? kZeroRunKind : kOneRunKind;
        if (m_kind == kind && m_length < kMaxRunLength) {
            ++m_length;
            return;
        }
        flushRun();
        m_kind = kind;
        m_length = 1;
    }

    /// Emits the pending run; call after the last byte.
    void finish() { flushRun(); }

private:
    void flushRun()
    {
        if (m_kind != 0)
            m_out.push_back(static_cast<Symbol>((m_length << 2) | m_kind));
        m_kind = 0;
        m_length = 0;
    }

    std::vector<Symbol>& m_out;
    unsigned m_kind = 0;
    std::uint32_t m_length = 0;
};

/// The lossless coder of one block: the items' bits read plane by plane across the block (plane k is bit 7 − k mod 8
/// of byte k / 8 of every item, in item order; planes follow each other without alignment), packed into bytes, turned
/// into byte-run symbols and range coded with a model calibrated on them.
template <class Symbol>
class CoherentCoding
{
public:
    AdaptiveModel<Symbol> model;
    std::uint16_t symbolCount = 0;
    BitArray bits;

    /// Codes `count` items (count × sizeof(T) at most 8192 bytes) into this coder.
    template <class T>
    void encode(const T* items, std::uint16_t count);

    /// Decodes this coder's symbols into `count` items (count × sizeof(X) at most 8192 bytes): every byte of the
    /// items is written, bit for bit as the encoder had them (bytes past the last symbol are 0). False when the block
    /// is damaged: a code beyond the model, or a symbol reaching past the items' count × 8 × sizeof(X) bits; the
    /// items then hold what was decoded so far. Adapts the model, so a coder decodes once.
    template <class X>
    bool decode(X* items, std::uint16_t count)
    {
        return decodeBytes(reinterpret_cast<unsigned char*>(items), sizeof(X), count);
    }

    /// decode() for `count` items of `itemBytes` bytes at `bytes`.
    bool decodeBytes(unsigned char* bytes, std::size_t itemBytes, std::size_t count);

    /// The symbol sequence of `count` items of `itemBytes` bytes at `bytes`, appended to `symbols`.
    static void gatherSymbols(
        const unsigned char* bytes, std::size_t itemBytes, std::size_t count, std::vector<Symbol>& symbols);

    /// The run symbols of the model (its entries beyond the 254 literals), in entry order: the block record's
    /// extra symbols.
    std::vector<Symbol> extraSymbols() const;
};

extern template class CoherentCoding<unsigned short>;

/// The lossy block coding of the two quantised element types: the items on the grid of `step` from the block
/// minimum (per component for vec3f), coded as 32-bit integers, or their raw bits when the step is not positive or
/// the block does not fit the grid. Fills `step` (0 on the raw path), `minimum` and `coding`; with `writeBack` the
/// items of a quantised block take their reconstructions float(q) × step + minimum. Compiled without contraction, so
/// every operation is one rounded single-precision operation.
void encodeQuantized(float* items, std::uint16_t count, bool writeBack, float& step, float& minimum,
    CoherentCoding<unsigned short>& coding);
void encodeQuantized(Math::vec3f* items, std::uint16_t count, bool writeBack, float& step, Math::vec3f& minimum,
    CoherentCoding<unsigned short>& coding);

/// The decoding of a block of the two quantised element types: a positive `step` marks it quantised (integers,
/// signed for float and unsigned per component for vec3f, each item float(q) × step + minimum, both operations
/// rounded to single precision), any other step (0, negative, NaN) lossless. False when the block is damaged.
bool decodeQuantized(
    float* items, std::uint16_t count, float step, float minimum, CoherentCoding<unsigned short>& coding);
bool decodeQuantized(Math::vec3f* items, std::uint16_t count, float step, const Math::vec3f& minimum,
    CoherentCoding<unsigned short>& coding);

/// The record of one compressed block of a column of T: the quantisation step (2 × the column's allowed error), the
/// offset value (the block minimum of a quantised block, else the zero value of T) and the block's coder. Lossless
/// types code their items' bytes as they are and leave step and offset alone.
template <class T, class Symbol>
class CoherentQuantizedCoding
{
public:
    float quantizationStep = 0.0f;
    T reference {};
    CoherentCoding<Symbol> coding;

    /// Codes `count` items (1 ≤ count ≤ 8192 / sizeof(T)) into this record; `writeBack` applies to lossy types only.
    void encode(T* items, std::uint16_t count, bool writeBack)
    {
        if (count == 0)
            return;
        if constexpr (compression_hints<T>::lossless)
            coding.encode(items, count);
        else
            encodeQuantized(items, count, writeBack, quantizationStep, reference, coding);
    }

    /// Decodes this record into `count` items, the block's item count; step and offset apply to lossy types only.
    /// False when the block is damaged.
    bool decode(T* items, std::uint16_t count)
    {
        if constexpr (compression_hints<T>::lossless)
            return coding.decode(items, count);
        else
            return decodeQuantized(items, count, quantizationStep, reference, coding);
    }
};

} // namespace Merix::Core::CompressionTools

#include "core/buffers/compression/compression_tools_impl.h"
