// A short tour of the engine's value types: prints a few results of vector arithmetic.
// It grows with the engine until the solvers can run a real scene.

#include "core/utility/math/math_utils.h"
#include "core/utility/math/vec.h"

#include <iostream>

using namespace Merix::Math;

int main()
{
    const vec3d a(1.0, 2.0, 2.0);
    const vec3d b(0.0, 1.0, 0.0);
    std::cout << "a = " << a << ", |a| = " << a.length() << '\n';
    std::cout << "a x b = " << vec3d::crossProduct(a, b) << '\n';
    std::cout << "a normalized = " << a.normalized() << '\n';

    const auto [power, exponent] = MathUtils::nextPowerOfTwoWithExpo(12);
    std::cout << "next power of two for 12 threads: " << power << " = 2^" << exponent << '\n';

    try {
        vec3f zero;
        zero.normalize();
    } catch (const std::domain_error& error) {
        std::cout << "normalizing a zero vector: " << error.what() << '\n';
    }
    return 0;
}
