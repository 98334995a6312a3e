#include "core/utility/math/vec.h"

#include <QtCore/QDebug>

#include <ostream>
#include <sstream>

namespace Merix::Math {

namespace {

// Bytes print as numbers, not characters.
template <typename T>
auto printable(const T& value)
{
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T>)
        return static_cast<int>(value);
    else
        return value;
}

template <int N, typename T, typename Stream>
void writeComponents(Stream& stream, const vec<N, T>& v)
{
    stream << "(";
    for (int i = 0; i < N; ++i) {
        if (i > 0)
            stream << ", ";
        stream << printable(v[i]);
    }
    stream << ")";
}

} // namespace

template <int N, typename T>
QDebug operator<<(QDebug debug, const vec<N, T>& v)
{
    debug.nospace() << "vec" << N;
    writeComponents(debug, v);
    debug.space(); // Qt 5 appends the blank here
    return debug;
}

template <int N, typename T>
std::ostream& operator<<(std::ostream& stream, const vec<N, T>& v)
{
    std::ostringstream fresh;
    writeComponents(fresh, v);
    return stream << fresh.str();
}

template <int N, typename T>
std::stringstream& operator<<(std::stringstream& stream, const vec<N, T>& v)
{
    writeComponents(stream, v);
    return stream;
}

#define MERIX_VEC_TEXT_FORMS(N, T)                                                       \
    template QDebug operator<< <N, T>(QDebug, const vec<N, T>&);                         \
    template std::ostream& operator<< <N, T>(std::ostream&, const vec<N, T>&);           \
    template std::stringstream& operator<< <N, T>(std::stringstream&, const vec<N, T>&);

MERIX_VEC_TEXT_FORMS(1, double)
MERIX_VEC_TEXT_FORMS(2, float)
MERIX_VEC_TEXT_FORMS(2, double)
MERIX_VEC_TEXT_FORMS(2, int)
MERIX_VEC_TEXT_FORMS(2, std::uint64_t)
MERIX_VEC_TEXT_FORMS(3, float)
MERIX_VEC_TEXT_FORMS(3, double)
MERIX_VEC_TEXT_FORMS(3, int)
MERIX_VEC_TEXT_FORMS(3, std::uint32_t)
MERIX_VEC_TEXT_FORMS(3, std::uint8_t)
MERIX_VEC_TEXT_FORMS(4, float)
MERIX_VEC_TEXT_FORMS(4, double)
MERIX_VEC_TEXT_FORMS(4, std::uint8_t)

#undef MERIX_VEC_TEXT_FORMS

} // namespace Merix::Math
