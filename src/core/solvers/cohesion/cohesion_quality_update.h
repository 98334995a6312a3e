#pragma once

#include "core/parallel/op_list.h"
#include "core/solvers/sph_engine.h"
#include "core/steps/composite_solver_steps.h"
#include "core/utility/math/vec.h"

#include <memory>

namespace Merix::Core {

class SphLiquidSolver;

/// The per-particle sums of one pass: three lane vectors of the force density, added across lanes only when the
/// acceleration is written.
template <class T>
struct CohesionAccumulator
{
    struct Intermediate
    {
        T x;
        T y;
        T z;
    };
};

/// The shared step "Solvers: Compute Quality Cohesions" over the liquids whose potential-force cohesion runs in
/// quality mode. It walks the collider's trees for every node chunk of a liquid against every neighbouring liquid
/// and solid sampling within the wide support of the model, so no stored lists of that radius are needed, and adds
/// the cohesion and adhesion accelerations to "Acceleration".
class CohesionQualityUpdate : public CompositeGenericStep<SphLiquidSolver*>
{
public:
    using Accumulator = CohesionAccumulator<Math::simd_float4>::Intermediate;
    using ThreadData = SPHEngine::ThreadData<double>;

    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override;

    /// The list that adds the cohesion of the liquid of `query` (its own query object) to its accelerations, with
    /// neighbouring objects searched within `radius`, on `threads` threads; `maxAcceleration` is raised to the
    /// largest acceleration magnitude written. The query's chunks become 256 particles; `query` and the liquid must
    /// outlive the list's execution.
    static std::unique_ptr<ParallelUtils::AbstractQueue> computeCohesion(
        SPHEngine::QueryObject& query, double radius, int threads, double& maxAcceleration);
};

} // namespace Merix::Core
