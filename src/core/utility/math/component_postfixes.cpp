#include "core/utility/math/component_postfixes.h"

namespace Merix::Core {

QStringList ComponentPostfixes::getAtomicPropertyPostfixesForVec3()
{
    return { QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z") };
}

QStringList ComponentPostfixes::getAtomicPropertyPostfixesForVec4()
{
    return getAtomicPropertyPostfixesForVec3() << QStringLiteral("W");
}

QStringList ComponentPostfixes::getAtomicPropertyPostfixesForEuler()
{
    return { QStringLiteral("PHI"), QStringLiteral("THETA"), QStringLiteral("PSI") };
}

QStringList ComponentPostfixes::getAtomicPropertyPostfixesForCompressedSymmetricMatrix()
{
    return { QStringLiteral("XX"), QStringLiteral("XY"), QStringLiteral("XZ"), QStringLiteral("YY"),
        QStringLiteral("YZ"), QStringLiteral("ZZ") };
}

} // namespace Merix::Core
