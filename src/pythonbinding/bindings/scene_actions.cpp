// Direct actions on single scene object classes: the scene's collider, the liquid's neighbour-list scramble
// seed and a solid's ray cast.

#include "bindings.h"
#include "joined_thread.h"
#include "merixpy_state.h"
#include "object_handles.h"

#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/collider.h"
#include "core/utility/math/vec.h"
#include "core/utility/ray.h"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <tuple>

namespace py = pybind11;

namespace Merix::merixpy {

using namespace Merix::Core;

namespace {

using Vec3 = std::tuple<float, float, float>;

/// Prints the log lines queued while the calling thread waited, also when the wait ends with an error.
struct QueuedLinesPrinter
{
    QueuedLinesPrinter() = default;
    QueuedLinesPrinter(const QueuedLinesPrinter&) = delete;
    QueuedLinesPrinter& operator=(const QueuedLinesPrinter&) = delete;
    ~QueuedLinesPrinter() { flushQueuedLogLines(); }
};

float raycast(ObjectArg<SphRigid> self, const Vec3& origin, const Vec3& direction)
{
    SphRigid& rigid = self.required();
    Math::vec3f dir(std::get<0>(direction), std::get<1>(direction), std::get<2>(direction));
    const float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (length > 0.0f)
        dir = Math::vec3f(dir[0] / length, dir[1] / length, dir[2] / length);
    const Ray ray(Math::vec3f(std::get<0>(origin), std::get<1>(origin), std::get<2>(origin)), dir);
    const QueuedLinesPrinter printer;
    // The cast opens its own OpenMP region, which must not nest in a region of the caller.
    return runOnJoinedThread([&] { return rigid.raycastSlow(ray); });
}

} // namespace

void registerSceneColliderMethod(py::handle cls)
{
    addMethod(cls, "collider", [](ObjectArg<Scene> self) {
        // As the object itself: its own class when the collider's type has one, else "JXObject".
        return toPython(static_cast<Object*>(self.required().collider()));
    });
}

void registerRigidActionMethods(py::handle cls)
{
    addMethod(cls, "raycast", &raycast);
}

void registerLiquidSolverSeedMethod(py::handle cls)
{
    addMethod(cls, "set_scramble_neighbor_list_seed",
        [](ObjectArg<SphLiquidSolver> self, std::uint64_t seed) { self.required().setScrambleSeed(seed); });
}

} // namespace Merix::merixpy
