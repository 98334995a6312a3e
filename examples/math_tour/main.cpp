// A short tour of the engine's value types: prints results of vector, matrix and rotation
// arithmetic. It grows with the engine until the solvers can run a real scene.

#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/wait_policy.h"
#include "core/utility/math/math_utils.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/math/vec.h"
#include "core/utility/object_pool.h"
#include "core/utility/small_vector.h"

#include <QtCore/QCoreApplication>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

using namespace Merix::Math;

namespace {

void printMatrix(const char* name, const matrix44d& m)
{
    std::cout << name << " =\n";
    for (int row = 0; row < 4; ++row)
        std::cout << "  " << vec4d(m(row, 0), m(row, 1), m(row, 2), m(row, 3)) << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    // The application folder is the default resource directory (hwloc is loaded from its "lib_alt").
    QCoreApplication app(argc, argv);

    std::cout << "-- vectors\n";
    const vec3d a(1.0, 2.0, 2.0);
    const vec3d b(0.0, 1.0, 0.0);
    std::cout << "a = " << a << ", |a| = " << a.length() << '\n';
    std::cout << "a x b = " << vec3d::crossProduct(a, b) << '\n';
    std::cout << "a normalized = " << a.normalized() << '\n';
    const auto [power, exponent] = MathUtils::nextPowerOfTwoWithExpo(12);
    std::cout << "next power of two for 12 threads: " << power << " = 2^" << exponent << '\n';
    // The engine reports the error on the error stream at once: what is printed so far goes out first.
    std::cout << std::flush;
    try {
        vec3f zero;
        zero.normalize();
    } catch (const std::domain_error& error) {
        std::cout << "normalizing a zero vector: " << error.what() << '\n';
    }

    std::cout << "-- transforms\n";
    // An object at (1, 0, 0), turned 90 degrees about Z, scaled by 2, with its pivot shifted by (1, 0, 0).
    const quatd turn = RotationUtils::quaternionsFromEulerAngles(eulerd(0.0, 0.0, 90.0));
    const matrix44d world = MatrixUtils::worldTransform(vec3d(1, 0, 0), turn, vec3d(2, 2, 2), vec3d(1, 0, 0), true);
    printMatrix("world", world);
    std::cout << "world * (0, 0, 0) = " << world * vec3d(0, 0, 0) << '\n';
    std::cout << "world * (1, 0, 0) = " << world * vec3d(1, 0, 0) << '\n';
    printMatrix("world inverted", world.inverted());

    std::cout << "-- rotations\n";
    const quatd q = RotationUtils::quaternionsFromEulerAngles(eulerd(10.0, 20.0, 30.0));
    const eulerd back = RotationUtils::eulerAnglesFromQuaternion(q);
    std::cout << "euler (10, 20, 30) -> quaternion (" << q.w() << ", " << q.x() << ", " << q.y() << ", " << q.z()
              << ") -> euler (" << back.phi() << ", " << back.theta() << ", " << back.psi() << ")\n";
    const quatd halfTurn = quatd::rotationBetween(vec3d(0, 1, 0), vec3f(0, -1, 0), 1e-4);
    std::cout << "rotation from +Y to -Y rotates (0, 1, 0) to " << halfTurn.rotatedVector(vec3d(0, 1, 0)) << '\n';

    std::cout << "-- containers\n";
    Merix::Core::SmallVector<int, std::uint16_t, Merix::Core::DefaultMemoryAllocator, 8> neighbours;
    std::cout << "small vector capacities while pushing 40 items:";
    std::uint16_t lastCapacity = 0;
    for (int i = 0; i < 40; ++i) {
        neighbours.push_back(i);
        if (neighbours.capacity() != lastCapacity) {
            lastCapacity = neighbours.capacity();
            std::cout << ' ' << lastCapacity;
        }
    }
    std::cout << '\n';
    Merix::Core::ObjectPool<vec3d> pool(1024);
    vec3d* first = pool.newObject();
    vec3d* block = pool.newObjects(1000);
    std::cout << "object pool handed out " << (block - first) << " slots apart in one block\n";

    std::cout << "-- parallel runtime\n";
    // Thread binding by cache and the default thread count, as a host sets them up at start-up.
    Merix::Core::ExecutableSettings::Instance()->init(true);
    const int threads = Merix::Core::OMP::get_max_threads();
    // One million particles on a helix: move them in one static map, then sum them per thread and
    // fold the partial sums in thread order, so the result does not depend on timing.
    const std::size_t count = 1000000;
    std::vector<vec3d> positions(count);
    for (std::size_t i = 0; i < count; ++i)
        positions[i] = vec3d(std::cos(0.001 * double(i)), std::sin(0.001 * double(i)), 1e-6 * double(i));
    vec3d centre;
    {
        auto sum = [](int) { return vec3d(); };
        ParallelUtils::OpList<unsigned char, decltype(sum)> list(threads, sum);
        list.map(count, [&](std::size_t i) { positions[i] += vec3d(0.0, 0.0, 1.0); });
        list.mapWithLocalData(count, [&](std::size_t i, vec3d& partial) { partial += positions[i]; });
        list.addFold([&](vec3d& partial) { centre += partial; }, ParallelUtils::FoldOrdered);
        list.execute();
    }
    std::cout << "centre of " << count << " moved particles on " << threads
              << " thread(s): " << centre / double(count) << '\n';
    return 0;
}
