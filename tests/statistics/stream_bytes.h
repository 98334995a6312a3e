#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace Merix::Test {

/// Builds the bytes of a statistics stream by hand, little-endian, independently of the writers under test.
class StreamBytes
{
public:
    StreamBytes& u32(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    StreamBytes& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    StreamBytes& f32(float value) { return u32(std::bit_cast<std::uint32_t>(value)); }
    StreamBytes& f64(double value)
    {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        u32(static_cast<std::uint32_t>(bits));
        return u32(static_cast<std::uint32_t>(bits >> 32));
    }
    StreamBytes& str(const std::string& text)
    {
        u32(static_cast<std::uint32_t>(text.size()));
        m_bytes += text;
        return *this;
    }
    StreamBytes& raw(const std::string& bytes)
    {
        m_bytes += bytes;
        return *this;
    }

    /// A meta info in the stream form of `version`: identifier (name, type and weight where the version has
    /// them), unit, digits, rank, flags, the reserved word and the host values from version 53.
    StreamBytes& metaInfo(int version, const std::string& name, std::int32_t type, double weight,
        const std::string& unit, std::int32_t digits, std::int32_t rank, std::uint32_t flags,
        const float (&hostValues)[3])
    {
        str(name);
        if (version >= 54)
            i32(type);
        if (version >= 55 && type == 4)
            f64(weight);
        str(unit).i32(digits).i32(rank).u32(flags).u32(0);
        if (version >= 53) {
            for (float value : hostValues)
                f32(value);
        }
        return *this;
    }

    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

} // namespace Merix::Test
