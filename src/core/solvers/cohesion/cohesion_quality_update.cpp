#include "core/solvers/cohesion/cohesion_quality_update.h"

#include "core/parallel/merged_execution.h"
#include "core/parallel/thread_information.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/neighbor_data_dependency.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/lane_width.h"
#include "core/utility/math/simd_float8.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Merix::Core {

// Named, so that the helpers do not meet those of other sources in a unity build.
namespace QualityCohesionPass {
namespace {

using Math::simd_float4;
using Math::simd_float8;
using Math::vec3f;
using Math::vec3s;
using Accumulator = CohesionQualityUpdate::Accumulator;
using ThreadData = CohesionQualityUpdate::ThreadData;
using NeighborVisitor = SPHEngine::NeighborlessQuery::NeighborVisitor<Accumulator, double>;
using ParticleVisitor = SPHEngine::NeighborlessQuery::ParticleVisitor<Accumulator, double>;

constexpr std::uint64_t kChunkSize = 256;
constexpr std::uint32_t kLiquidBits = 0x18;
constexpr std::uint32_t kSamplingBits = 0x1c0;
constexpr auto kModelCase = SphLiquidSolver::OtherUse;

/// The model classes whose four-lane terms the pass calls directly; any other model goes through its interface.
enum class ModelClass { None, PairwiseForce, PotentialSpeed, PotentialQuality, Other };

ModelClass modelClassOf(const CohesionModelInterface& model)
{
    const std::type_info& type = typeid(model);
    if (type == typeid(PotentialForceCohesionQuality))
        return ModelClass::PotentialQuality;
    if (type == typeid(PotentialForceCohesionSpeed))
        return ModelClass::PotentialSpeed;
    if (type == typeid(MerixCohesion) || type == typeid(PairwiseForceCohesion))
        return ModelClass::PairwiseForce;
    if (type == typeid(CohesionModelNone))
        return ModelClass::None;
    return ModelClass::Other;
}

/// The model's four-lane terms, called without dispatch for a resolved class and through the interface otherwise.
template <class Model>
vec3s fluidTerm(const Model& model, simd_float4 r, const vec3s& d)
{
    if constexpr (std::is_abstract_v<Model>)
        return model.forceDensityFluid(r, d);
    else
        return model.Model::forceDensityFluid(r, d);
}

template <class Model>
vec3s boundaryTerm(const Model& model, simd_float4 r, const vec3s& d)
{
    if constexpr (std::is_abstract_v<Model>)
        return model.forceDensityBoundary(r, d);
    else
        return model.Model::forceDensityBoundary(r, d);
}

// The leaf kernels of the resolved model classes: one run is a leaf pair's batch (SPHEngineDetail::
// forEachCandidateRun), the own particles that passed the box test against the neighbour leaf's blocks. For each
// particle and block, d = x_i − x_j = 0 − (x_j − x_i) per lane; a block whose squared distances all lie at or beyond
// the pair radius adds nothing, and in the liquid's own leaf every lane at distance zero (the particle itself, a
// particle at its very position) is moved out of range first. The blocks are evaluated in four lanes block by
// block; in eight lanes the blocks that pass are evaluated two at a time in the order they pass
// (lanes 0 to 3 the earlier block, 4 to 7 the later), of one particle or of two, so that no lane is spent on a block
// that adds nothing. Each block's terms are added to its particle's sums in that order, so every sum sees the
// additions of the four-lane form.

using ParticleBVHQueries::vec3f4;
using LeafBlocks = SPHEngineDetail::LeafBlocks;
using vec3s8 = Math::vec<3, simd_float8>;

/// What every particle of a run shares: the pair radius, the packed blocks and, for a boundary, their weights.
struct RunInput
{
    const vec3f* own;
    Accumulator* sums;
    std::uint32_t first;
    float radius2;
    const LeafBlocks* blocks;
    /// Per block the neighbours' "VolumeScaleFactor" (filler lanes repeat a real index; the radius test drops them).
    simd_float4 scales[ParticleBVHQueries::kScratchBlocks];
};

/// One block of one particle that passed its test: the particle's sums and the block's lanes.
struct PassedBlock
{
    Accumulator* sums;
    vec3s d;
    simd_float4 d2;
    simd_float4 weight;
};

/// The offsets x_j − x_i of a block's lanes from particle p and their squared lengths; with `moveCoincident` the
/// lanes at distance zero first move out of range.
[[gnu::always_inline]] inline void blockLanes(
    vec3f4 q, const vec3f4& p, bool moveCoincident, simd_float4& dx, simd_float4& dy, simd_float4& dz, simd_float4& d2)
{
    if (moveCoincident) {
        const simd_float4 shift = Math::select(ParticleBVHQueries::squaredDistances(q, p) <= simd_float4(0.0f),
            simd_float4(SPHEngine::kFarAway), simd_float4(0.0f));
        q = vec3f4(q[0] + shift, q[1] + shift, q[2] + shift);
    }
    dx = q[0] - p[0];
    dy = q[1] - p[1];
    dz = q[2] - p[2];
    d2 = (dx * dx + dy * dy) + dz * dz;
}

/// The block's terms, the model's arithmetic in the lanes of L (a boundary's weighted).
template <bool Boundary, class L, class Model>
[[gnu::always_inline]] inline Math::vec<3, L> blockTerms(const Model& model, const Math::vec<3, L>& d, L d2, L weight)
{
    if constexpr (Boundary) {
        const Math::vec<3, L> f = model.boundaryTermLanes(Math::sqrt(d2), d);
        return Math::vec<3, L>(f[0] * weight, f[1] * weight, f[2] * weight);
    } else {
        return model.fluidTermLanes(Math::sqrt(d2), d);
    }
}

template <bool Boundary>
[[gnu::always_inline]] inline void addTerms(Accumulator& sums, const vec3s& f)
{
    // A boundary term is f · w + sums, a liquid one sums + f, as the pass always added them.
    if constexpr (Boundary) {
        sums.x = f[0] + sums.x;
        sums.y = f[1] + sums.y;
        sums.z = f[2] + sums.z;
    } else {
        sums.x += f[0];
        sums.y += f[1];
        sums.z += f[2];
    }
}

/// passedFn(block) for every block of the run's neighbour leaf with a lane of particle p within the radius, in block
/// order (the block's sums left null for the caller; a boundary block's weights are its lanes' scales inside the
/// radius).
template <bool Boundary, class PassedFn>
[[gnu::always_inline]] inline void forEachPassedBlock(
    const RunInput& in, const vec3f4& p, simd_float4 radius2, bool moveCoincident, const PassedFn& passedFn)
{
    const LeafBlocks& blocks = *in.blocks;
    for (std::uint32_t l = 0; l < blocks.m_count; ++l) {
        simd_float4 dx;
        simd_float4 dy;
        simd_float4 dz;
        simd_float4 d2;
        blockLanes(blocks.m_blocks[l], p, moveCoincident, dx, dy, dz, d2);
        const simd_float4 inside = d2 < radius2;
        if (!Math::anyLane(inside))
            continue;
        passedFn(PassedBlock { nullptr, vec3s(-dx, -dy, -dz), d2,
            Boundary ? Math::select(inside, in.scales[l], simd_float4()) : simd_float4() });
    }
}

/// Two passed blocks in the eight lanes, the earlier in the low half; its terms are added first.
template <bool Boundary, class Model>
[[gnu::always_inline]] inline void evaluatePair(const Model& model, const PassedBlock& a, const PassedBlock& b)
{
    vec3s8 d;
    for (int c = 0; c < 3; ++c)
        d[c] = simd_float8(a.d[c], b.d[c]);
    const vec3s8 f = blockTerms<Boundary>(model, d, simd_float8(a.d2, b.d2), simd_float8(a.weight, b.weight));
    addTerms<Boundary>(*a.sums, vec3s(f[0].low(), f[1].low(), f[2].low()));
    addTerms<Boundary>(*b.sums, vec3s(f[0].high(), f[1].high(), f[2].high()));
}

/// The four-lane form: block by block, each particle's sums kept in registers over the blocks.
template <bool Boundary, class Model>
void runFour(
    const Model& model, const RunInput& in, const std::uint32_t* particles, std::uint32_t count, bool moveCoincident)
{
    const simd_float4 radius2(in.radius2);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t i = particles[k];
        const vec3f4 p = ParticleBVHQueries::broadcast(in.own[i]);
        Accumulator& sums = in.sums[i - in.first];
        Accumulator acc = sums;
        forEachPassedBlock<Boundary>(
            in, p, radius2, moveCoincident, [&](const PassedBlock& passed) __attribute__((always_inline)) {
                addTerms<Boundary>(acc, blockTerms<Boundary>(model, passed.d, passed.d2, passed.weight));
            });
        sums = acc;
    }
}

/// The eight-lane form: the blocks that pass, two at a time in the order they pass (the sums stay in memory, since
/// the two blocks of a pair may belong to one particle or to two).
template <bool Boundary, class Model>
MERIX_EIGHT_LANES [[gnu::flatten]] void runEight(
    const Model& model, const RunInput& in, const std::uint32_t* particles, std::uint32_t count, bool moveCoincident)
{
    const simd_float4 radius2(in.radius2);
    PassedBlock pending {};
    bool hasPending = false;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t i = particles[k];
        const vec3f4 p = ParticleBVHQueries::broadcast(in.own[i]);
        forEachPassedBlock<Boundary>(
            in, p, radius2, moveCoincident, [&](PassedBlock passed) __attribute__((always_inline)) {
                passed.sums = in.sums + (i - in.first);
                if (!hasPending) {
                    pending = passed;
                    hasPending = true;
                    return;
                }
                evaluatePair<Boundary>(model, pending, passed);
                hasPending = false;
            });
    }
    if (hasPending)
        addTerms<Boundary>(*pending.sums, blockTerms<Boundary>(model, pending.d, pending.d2, pending.weight));
}

/// What one neighbouring object adds to the particles of the liquid, fixed for the whole pass.
struct ObjectTerms
{
    const ColliderObject* object = nullptr;
    /// Null: the object adds nothing.
    const CohesionModelInterface* model = nullptr;
    ModelClass modelClass = ModelClass::None;
    bool boundary = false;
    /// The pair prefactor P (with the volume ratio of a liquid of another spacing).
    double prefactor = 0.0;
    /// The solid's sampling spacing squared over the boundary spacing squared.
    double spacingRatio = 1.0;
    float pairRadius = 0.0f;
    const float* volumeScales = nullptr;
};

ObjectTerms liquidTerms(const SphLiquidSolver& liquid, const SphLiquidSolver& neighbor)
{
    ObjectTerms terms;
    double ratio = 1.0;
    const CohesionModelInterface* model = nullptr;
    const SphLiquidSolver* a = &neighbor;
    const SphLiquidSolver* b = &liquid;
    if (liquid.spacing() == neighbor.spacing()) {
        model = neighbor.getCohesionModelImpl(kModelCase);
    } else {
        if (liquid.spacing() > neighbor.spacing())
            std::swap(a, b);
        const Kernel::CubicSplineKernel* kernel = liquid.cubicSplineKernels().pairwise().get(neighbor.uniqueID());
        model = a->findPairwiseCohesionModel(b, kModelCase);
        // Liquids that meet get both entries from their pairwise-kernel update; without them the pair is left out.
        if (!kernel || !model)
            return terms;
        ratio = static_cast<float>(
            neighbor.particleVolume() / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
    }
    if (!model)
        return terms;
    terms.model = model;
    terms.prefactor
        = 0.5 * (model->fluidPrefactor(a->totalCohesion(b)) + model->fluidPrefactor(b->totalCohesion(a))) * ratio;
    return terms;
}

ObjectTerms samplingTerms(const SphLiquidSolver& liquid, const RigidParticleSubsampling& cell)
{
    ObjectTerms terms;
    const SphRigid* solid = cell.baseRigid();
    if (!solid || !cell.sampling())
        return terms;
    terms.model = liquid.getCohesionModelImpl(kModelCase);
    terms.boundary = true;
    terms.prefactor = liquid.effectiveAdhesionCoefficient(*solid) * liquid.samplingCorrection();
    const auto q = static_cast<float>(cell.sampling()->getSpacing());
    const auto b = static_cast<float>(liquid.noBoundaryGap() ? liquid.spacing() * 0.5 : liquid.spacing());
    terms.spacingRatio = static_cast<double>((q * q) / (b * b));
    terms.volumeScales = cell.volumeScales();
    return terms;
}

ObjectTerms termsFor(const SphLiquidSolver& liquid, const ColliderObject& object)
{
    ObjectTerms terms;
    const ParticleColliderInterface* provider = object.m_object;
    if (provider) {
        const std::uint32_t mask = provider->objectMask();
        if ((mask & kLiquidBits) != 0) {
            if (const auto* neighbor = dynamic_cast<const SphLiquidSolver*>(provider))
                terms = liquidTerms(liquid, *neighbor);
        } else if ((mask & kSamplingBits) != 0 && object.m_type == ColliderObject::RigidSubsamplingObject) {
            terms = samplingTerms(liquid, *static_cast<const RigidParticleSubsampling*>(provider));
        }
    }
    terms.object = &object;
    if (terms.model) {
        terms.modelClass = modelClassOf(*terms.model);
        terms.pairRadius = static_cast<float>(terms.model->supportRadius());
    }
    return terms;
}

/// The pass over one liquid: its columns, the terms of every object of the collider's object tree, and the chunk
/// body. Everything is read once when the list is built.
class CohesionPass
{
public:
    CohesionPass(SphLiquidSolver& liquid, const BVHCollider& collider, float passRadius)
        : m_flags(liquid.particleStates())
        , m_accelerations(liquid.particleColumns().getTypedBuffer<vec3f>("Acceleration")->typedData())
        , m_liquid(&liquid)
        , m_filter(liquid.getStoredNeighborsFilterMask())
        , m_passRadius(passRadius)
    {
        const std::vector<ColliderObject*>& objects = collider.objectBVH().m_container.m_objects;
        m_terms.reserve(objects.size());
        for (const ColliderObject* object : objects)
            m_terms.push_back(object ? termsFor(liquid, *object) : ObjectTerms {});
    }

    void visitNodeChunk(const ParticleVisitor& visitor) const
    {
        const float passRadius = m_passRadius;
        visitor.forNeighbors(
            m_filter, [this, &visitor](const NeighborVisitor& neighbor) { visitObject(visitor, neighbor); },
            [passRadius](float, float) { return passRadius; });
    }

private:
    const ObjectTerms* find(const ColliderObject* object) const
    {
        const auto index = static_cast<std::size_t>(object->m_objectIndex);
        if (index < m_terms.size() && m_terms[index].object == object)
            return &m_terms[index];
        for (const ObjectTerms& terms : m_terms)
            if (terms.object == object)
                return &terms;
        return nullptr;
    }

    void visitObject(const ParticleVisitor& visitor, const NeighborVisitor& found) const
    {
        const ObjectTerms* terms = find(found.m_neighbor);
        if (!terms || !terms->model)
            return;
        const std::uint32_t count = visitor.m_node->numElements();
        Accumulator* sums = visitor.m_scratch;
        std::fill_n(sums, count, Accumulator {});
        NeighborVisitor neighbor = found;
        neighbor.m_radius = terms->pairRadius;
        const CohesionModelInterface* model = terms->model;
        // The model class is resolved once per node chunk and object: the lane loops call the terms directly.
        switch (terms->modelClass) {
        case ModelClass::PotentialQuality:
            accumulate(neighbor, *terms, static_cast<const PotentialForceCohesionQuality&>(*model));
            break;
        case ModelClass::PotentialSpeed:
            accumulate(neighbor, *terms, static_cast<const PotentialForceCohesionSpeed&>(*model));
            break;
        case ModelClass::PairwiseForce:
            accumulate(neighbor, *terms, static_cast<const AkinciModelBase&>(*model));
            break;
        case ModelClass::None:
            break;
        case ModelClass::Other:
            accumulate(neighbor, *terms, *model);
            break;
        }
        writeBack(visitor, *terms, *model);
    }

    /// The pair terms of a resolved model class through the leaf kernels above, in the loops' lane width.
    template <class Model>
    static void accumulateRuns(const NeighborVisitor& neighbor, const ObjectTerms& terms, const Model& model)
    {
        RunInput in;
        in.own = neighbor.m_own->m_bvh.m_container.m_positions.data();
        in.sums = neighbor.m_scratch;
        in.first = neighbor.m_node->m_begin;
        in.radius2 = neighbor.m_radius * neighbor.m_radius;
        const bool sameObject = neighbor.m_own == neighbor.m_neighbor;
        const bool wide = Math::eightLaneLoops();
        const auto run = [&]<bool Boundary>(const std::uint32_t* particles, std::uint32_t count,
                             const LeafBlocks& blocks, bool moveCoincident) {
            in.blocks = &blocks;
            if constexpr (Boundary) {
                const float* scales = terms.volumeScales;
                for (std::uint32_t l = 0; l < blocks.m_count; ++l) {
                    const std::uint32_t* j = blocks.m_indices[l];
                    in.scales[l] = simd_float4(scales[j[0]], scales[j[1]], scales[j[2]], scales[j[3]]);
                }
            }
            if (wide)
                runEight<Boundary>(model, in, particles, count, moveCoincident);
            else
                runFour<Boundary>(model, in, particles, count, moveCoincident);
        };
        SPHEngineDetail::forEachCandidateRun(neighbor.m_node, in.own, neighbor.m_neighbor->m_bvh.root(),
            neighbor.m_neighbor->m_bvh.m_container.m_positions.data(), neighbor.m_radius,
            [&](const std::uint32_t* particles, std::uint32_t count, const LeafBlocks& blocks, bool ownLeaf) {
                if (terms.boundary)
                    run.template operator()<true>(particles, count, blocks, false);
                else
                    run.template operator()<false>(particles, count, blocks, ownLeaf && sameObject);
            });
    }

    template <class Model>
    static void accumulate(const NeighborVisitor& neighbor, const ObjectTerms& terms, const Model& model)
    {
        // A boundary object is never the liquid itself; if it were, the kernels would not leave out the particle.
        if constexpr (!std::is_abstract_v<Model>) {
            if (!(terms.boundary && neighbor.m_own == neighbor.m_neighbor)) {
                accumulateRuns(neighbor, terms, model);
                return;
            }
        }
        const simd_float4 radius2(neighbor.m_radius * neighbor.m_radius);
        if (terms.boundary) {
            const float* scales = terms.volumeScales;
            neighbor.processSphNeighbors([&](Accumulator& a, const SPHEngine::NeighborLanes& lanes) {
                const vec3s d(-simd_float4(_mm_loadu_ps(lanes.m_dx)), -simd_float4(_mm_loadu_ps(lanes.m_dy)),
                    -simd_float4(_mm_loadu_ps(lanes.m_dz)));
                const simd_float4 d2(_mm_loadu_ps(lanes.m_distanceSquared));
                // Filler lanes repeat a real index: the radius test gives them weight 0.
                const simd_float4 weight = Math::select(d2 < radius2,
                    simd_float4(scales[lanes.m_index[0]], scales[lanes.m_index[1]], scales[lanes.m_index[2]],
                        scales[lanes.m_index[3]]),
                    simd_float4());
                const vec3s f = boundaryTerm(model, Math::sqrt(d2), d);
                a.x = f[0] * weight + a.x;
                a.y = f[1] * weight + a.y;
                a.z = f[2] * weight + a.z;
            });
            return;
        }
        neighbor.processSphNeighborsExcludingCoincidentInLeaf(
            [&](Accumulator& a, const SPHEngine::NeighborLanes& lanes) {
                const vec3s d(-simd_float4(_mm_loadu_ps(lanes.m_dx)), -simd_float4(_mm_loadu_ps(lanes.m_dy)),
                    -simd_float4(_mm_loadu_ps(lanes.m_dz)));
                const simd_float4 r = Math::sqrt(simd_float4(_mm_loadu_ps(lanes.m_distanceSquared)));
                const vec3s f = fluidTerm(model, r, d);
                a.x += f[0];
                a.y += f[1];
                a.z += f[2];
            });
    }

    void writeBack(const ParticleVisitor& visitor, const ObjectTerms& terms, const CohesionModelInterface& model) const
    {
        const std::uint32_t first = visitor.m_node->m_begin;
        const std::uint32_t count = visitor.m_node->numElements();
        const Accumulator* sums = visitor.m_scratch;
        double& largest = visitor.m_threadData->m_value;
        const bool densityScaled = terms.modelClass == ModelClass::PotentialQuality
            || terms.modelClass == ModelClass::PotentialSpeed || terms.modelClass == ModelClass::Other;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t i = first + k;
            vec3f& a = m_accelerations[i];
            const std::uint8_t flags = m_flags[i];
            float e = 0.0f;
            if (flags == 1 || (flags & 0x42) != 0) {
                a = vec3f(0.0f, 0.0f, 0.0f);
            } else {
                const vec3f f(PressureLanes::laneSum(sums[k].x), PressureLanes::laneSum(sums[k].y),
                    PressureLanes::laneSum(sums[k].z));
                const double density
                    = densityScaled ? model.densityPrefactor(m_liquid->getParticleRestDensity(i)) : 1.0;
                for (int c = 0; c < 3; ++c) {
                    if (terms.boundary)
                        a[c] += static_cast<float>(static_cast<double>(static_cast<float>(
                                                       static_cast<double>(f[c]) * (terms.prefactor * density)))
                            * terms.spacingRatio);
                    else
                        a[c] += static_cast<float>(static_cast<double>(f[c]) * (density * terms.prefactor));
                }
                e = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
            }
            if (static_cast<double>(e) > largest)
                largest = static_cast<double>(e);
        }
    }

    const std::uint8_t* m_flags;
    vec3f* m_accelerations;
    const SphLiquidSolver* m_liquid;
    ParticleProvider::FilterMask m_filter;
    float m_passRadius;
    std::vector<ObjectTerms> m_terms;
};

struct ZeroValue
{
    double operator()(int) const { return 0.0; }
};

} // namespace
} // namespace QualityCohesionPass

std::unique_ptr<ParallelUtils::AbstractQueue> CohesionQualityUpdate::computeCohesion(
    SPHEngine::QueryObject& query, double radius, int threads, double& maxAcceleration)
{
    using namespace QualityCohesionPass;
    auto queue = SPHEngine::createQueue(ZeroValue {}, std::max(1, threads));
    query.m_chunkSize = kChunkSize;
    query.m_chunkCount = (query.m_total + kChunkSize - 1) / kChunkSize;
    SphLiquidSolver* liquid = nullptr;
    if (!query.m_particleObjects.empty() && query.m_particleObjects.front().m_object)
        liquid = dynamic_cast<SphLiquidSolver*>(query.m_particleObjects.front().m_object->m_object);
    // A liquid whose accelerations are not kept this step has nothing to add to.
    const BufferSet::TypedBuffer<vec3f>* accelerations
        = liquid ? liquid->particleColumns().getTypedBuffer<vec3f>("Acceleration", true) : nullptr;
    if (query.m_chunkCount != 0 && liquid && query.m_collider && accelerations && accelerations->isEnabled()) {
        auto pass = std::make_shared<const CohesionPass>(*liquid, *query.m_collider, static_cast<float>(radius));
        SPHEngine::NeighborlessQuery::queueProcessParticles<Accumulator>(
            *queue, query, [pass](const ParticleVisitor& visitor) { pass->visitNodeChunk(visitor); });
    }
    queue->addFold(
        [&maxAcceleration](ThreadData& data) { maxAcceleration = std::max(maxAcceleration, std::sqrt(data.m_value)); },
        ParallelUtils::FoldUnordered);
    return queue;
}

void CohesionQualityUpdate::execute(ParticleWorldState& state)
{
    using QualityCohesionPass::kModelCase;
    const std::vector<SphLiquidSolver*>& liquids = instances();
    // The lists hold the queries and the maxima by reference: both live until the lists have run.
    std::vector<std::unique_ptr<SPHEngine::QueryObject>> queries;
    std::vector<double> maxima(liquids.size(), 0.0);
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    for (std::size_t k = 0; k < liquids.size(); ++k) {
        SphLiquidSolver* liquid = liquids[k];
        // The coarsest liquid of the refinement chain sets the reach of the search for all its levels.
        const auto* root = dynamic_cast<const SphLiquidSolver*>(liquid->coarsestSolver());
        if (!root)
            root = liquid;
        const double radius = root->getCohesionModelImpl(kModelCase)->supportRadius();
        const int threads = liquid->scene() ? liquid->sceneContext()->threadInformation().simThreads() : 1;
        liquid->setupOwnQueryObject();
        queries.push_back(std::make_unique<SPHEngine::QueryObject>(liquid->ownQueryObject()));
        maxima[k] = liquid->maxAcceleration();
        lists.push_back(computeCohesion(*queries.back(), radius, threads, maxima[k]));
    }
    const BufferGroup positions("Fluids", "Position");
    state.requestNeighborData(NeighborDataDependency { positions, 2 }, nullptr);
    state.waitForNeighborData(positions, nullptr);
    ParallelUtils::mergedExecution(lists);
    state.markAsModified(BufferGroup("Fluids", "Acceleration"));
    lists.clear();
    for (std::size_t k = 0; k < liquids.size(); ++k)
        liquids[k]->setMaxAcceleration(maxima[k]);
}

} // namespace Merix::Core
