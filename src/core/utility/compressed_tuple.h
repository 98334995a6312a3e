#pragma once

#include "core/utility/host_build_check.h"

#include <climits>
#include <cstdint>
#include <type_traits>

namespace Merix::Core {

/// A value and a small flag packed into one word: the lowest `FlagBits` bits hold the flag, the bits above
/// them the value. The sparse grids keep one such word per block of their lattice, so the word is all the
/// storage an entry has; a zero word is a cleared flag with value 0.
template <class Word, class Value, class Flag, unsigned FlagBits>
class CompressedTuple
{
    static_assert(std::is_unsigned_v<Word>, "the packed word is an unsigned integer");
    static_assert(FlagBits > 0 && FlagBits < sizeof(Word) * CHAR_BIT, "value and flag both need bits");

public:
    static constexpr Word kFlagMask = (Word(1) << FlagBits) - 1;
    /// The largest value the word can hold.
    static constexpr Word kMaxValue = Word(~Word(0)) >> FlagBits;

    constexpr CompressedTuple() = default;
    constexpr CompressedTuple(Value value, Flag flag)
        : m_word(static_cast<Word>((static_cast<Word>(value) << FlagBits) | (static_cast<Word>(flag) & kFlagMask)))
    { }

    constexpr Value value() const { return static_cast<Value>(m_word >> FlagBits); }
    constexpr Flag flag() const { return static_cast<Flag>(m_word & kFlagMask); }
    constexpr Word word() const { return m_word; }

    friend constexpr bool operator==(const CompressedTuple&, const CompressedTuple&) = default;

private:
    Word m_word = 0;
};

} // namespace Merix::Core
