#pragma once

// Text and quantity of one column item, per element type. Used by the column template's itemToString and
// itemToQuantity (typed_buffer_impl.h).

#include "core/buffers/element_types.h"
#include "core/units/quantity_wrapper.h"

#include <locale>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace Merix::Core::ItemText {

// Floating-point components are written as doubles: six significant digits, general notation.
inline void write(std::ostream& stream, bool value)
{
    stream << (value ? '1' : '0');
}
inline void write(std::ostream& stream, char value)
{
    stream.put(value);
}
inline void write(std::ostream& stream, unsigned char value)
{
    stream << static_cast<unsigned int>(value);
}
inline void write(std::ostream& stream, int value)
{
    stream << value;
}
inline void write(std::ostream& stream, unsigned int value)
{
    stream << value;
}
inline void write(std::ostream& stream, float value)
{
    stream << static_cast<double>(value);
}
inline void write(std::ostream& stream, double value)
{
    stream << value;
}

template <int N, class T>
void write(std::ostream& stream, const Math::vec<N, T>& value)
{
    stream << '(';
    for (int i = 0; i < N; ++i) {
        if (i > 0)
            stream << ", ";
        write(stream, value[i]);
    }
    stream << ')';
}

template <class T>
void write(std::ostream& stream, const Math::quat<T>& value)
{
    stream << "quat(scalar:";
    write(stream, value.w());
    stream << ", vector:";
    write(stream, Math::vec<3, T>(value.x(), value.y(), value.z()));
    stream << ')';
}

/// Row by row, each row in brackets.
template <int R, int C, class T>
void write(std::ostream& stream, const Math::matrix<R, C, T>& value)
{
    stream << '[';
    for (int r = 0; r < R; ++r) {
        if (r > 0)
            stream << ", ";
        stream << '[';
        for (int c = 0; c < C; ++c) {
            if (c > 0)
                stream << ", ";
            write(stream, value(r, c));
        }
        stream << ']';
    }
    stream << ']';
}

inline void write(std::ostream& stream, const Color32& value)
{
    stream << static_cast<unsigned int>(value.red()) << ' ' << static_cast<unsigned int>(value.green()) << ' '
           << static_cast<unsigned int>(value.blue()) << ' ' << static_cast<unsigned int>(value.alpha());
}

inline void write(std::ostream& stream, const ParentIdAndLevel& value)
{
    stream << value.parentId << ", " << static_cast<unsigned int>(value.parentLevel);
}

/// Lists give their element count only.
template <class E, class S, class A, std::size_t N>
void write(std::ostream& stream, const SmallVector<E, S, A, N>& value)
{
    stream << "Size: " << static_cast<unsigned long long>(value.size());
}

template <class T>
std::string toString(const T& value)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    write(stream, value);
    return stream.str();
}

/// The quantity of float, double and 3-vector items in `unit`; empty for every other element type.
template <class T>
std::optional<QuantityWrapper> toQuantity(const T& value, const Units::Unit& unit)
{
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        return QuantityWrapper(std::make_unique<QuantityWrapper::WrapperImpl<ScalarQuantity>>(
            ScalarQuantity(static_cast<double>(value), unit)));
    } else if constexpr (std::is_same_v<T, Math::vec3f> || std::is_same_v<T, Math::vec3d>) {
        const Math::vec3d widened(
            static_cast<double>(value[0]), static_cast<double>(value[1]), static_cast<double>(value[2]));
        return QuantityWrapper(
            std::make_unique<QuantityWrapper::WrapperImpl<Vec3dQuantity>>(Vec3dQuantity(widened, unit)));
    } else {
        return std::nullopt;
    }
}

} // namespace Merix::Core::ItemText
