#pragma once

#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QStringList>

#include <type_traits>

namespace Merix::Core {

/// The postfixes that name the components of the composite values (three- and four-vectors, Euler angles,
/// compressed symmetric matrices) wherever one component is addressed on its own: atomic properties
/// ("positionX", "orientationPHI", "inertiaXY"), keyframes, CSV columns and the items of vector statistics.
class ComponentPostfixes
{
public:
    ComponentPostfixes() = delete;

    template <class T>
    static QStringList getAtomicPropertyPostfixes()
    {
        if constexpr (std::is_same_v<T, Math::vec3f> || std::is_same_v<T, Math::vec3d>)
            return getAtomicPropertyPostfixesForVec3();
        else if constexpr (std::is_same_v<T, Math::vec4f> || std::is_same_v<T, Math::vec4d>)
            return getAtomicPropertyPostfixesForVec4();
        else if constexpr (std::is_same_v<T, Math::eulerf> || std::is_same_v<T, Math::eulerd>)
            return getAtomicPropertyPostfixesForEuler();
        else {
            static_assert(std::is_same_v<T, Math::SymmetricMatrix33d>, "not a composite value type");
            return getAtomicPropertyPostfixesForCompressedSymmetricMatrix();
        }
    }
    static QStringList getAtomicPropertyPostfixesForVec3();
    static QStringList getAtomicPropertyPostfixesForVec4();
    static QStringList getAtomicPropertyPostfixesForEuler();
    static QStringList getAtomicPropertyPostfixesForCompressedSymmetricMatrix();
};

} // namespace Merix::Core
