#pragma once

// The per-thread random source of the ray tracer: a minimal-standard generator for plain random decisions and,
// per sampling domain and recursion depth, a counter into the shared two-dimensional Halton tables.

#include "core/rendering/tracer_records.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"
#include "core/utility/sampling/halton_sampler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core::Renderer {

/// One per rendering or photon-tracing thread; nothing in it is shared. The Halton tables of bases 2 and 3
/// must have been filled (prepareHaltonTables) before engines are made on worker threads.
class RandomEngine
{
public:
    /// Sample counters per sampling domain: one per recursion depth, reused modulo 16.
    static constexpr std::uint32_t kCountersPerDomain = 16;
    /// Entries of each Halton table; sample counters are read modulo this.
    static constexpr std::uint32_t kSequenceLength = 4096;

    /// Extends the shared Halton tables of bases 2 and 3 to kSequenceLength entries. Call on one thread
    /// before any engine exists on the others.
    static void prepareHaltonTables();
    /// Gives every domain of the renderer's list its position as its number; on one thread, before engines
    /// are made for the list.
    static void numberDomains(const std::vector<MonteCarloSamplingDomain*>& domains);

    /// The engine of thread `thread` for a scene of `domainCount` sampling domains: the generator seeded with
    /// thread × 10000 and every sample counter drawn once.
    RandomEngine(std::size_t domainCount, std::uint32_t thread);
    /// The engine of thread `thread` for the domain count of `prototype`: the same state as the constructor
    /// above gives, without its lookup of the shared rejection table under a process-wide lock. The threads
    /// of a pass all make their engines at its start; behind one lock they would queue up and each wait for
    /// the wake-up of the next.
    RandomEngine(const RandomEngine& prototype, std::uint32_t thread);

    /// Seeds the generator: the seed modulo 2^31 − 1, a zero state becoming 1.
    void seed(std::uint64_t value);
    /// The next generator value, in 1 … 2^31 − 2.
    std::uint32_t next();
    /// A uniform draw in [0, 1): one generator step.
    float uniform();
    /// A uniform integer in [lo, hi] (both included) by rejection, as the minimal-standard distribution draws.
    std::uint32_t uniformInteger(std::uint32_t lo, std::uint32_t hi);
    /// Draws every sample counter anew from [0, kSequenceLength] (per pixel), one uniformInteger draw each in
    /// counter order. The draws are taken when the counters or the generator are next used; a pixel that uses
    /// neither only moves the generator past them, which leaves every later value as it would have been.
    void redrawCounters();

    /// The next 2D sample of `domain` at the depth of the intersection's continuing rays: the Halton pair at
    /// the counter, or two plain draws (the first is y) when those rays ask for pseudo-random sampling.
    Math::vec2f getNext2DSample(const MonteCarloSamplingDomain& domain, const TracerIntersection& intersection);
    /// The counter number that `domain` uses at sample level `depth`: 16·d + ((depth − 1) mod 16).
    static std::size_t counterIndex(const MonteCarloSamplingDomain& domain, std::int32_t depth);

    std::uint64_t state() const;
    const std::vector<std::uint32_t>& counters() const;
    /// The dither offset of the pixel being traced.
    float dither() const { return m_dither; }
    void setDither(float value) { m_dither = value; }

private:
    /// Takes the draws of a redraw not yet taken.
    void settle() const;
    /// The state after a redraw's draws from `start`.
    std::uint64_t skipRedraw(std::uint64_t start) const;

    /// With a redraw pending, the state its draws start from.
    mutable std::uint64_t m_state = 1;
    HaltonSampler<2, float> m_halton { kSequenceLength };
    mutable std::vector<std::uint32_t> m_counters;
    mutable bool m_redrawPending = false;
    /// The states from which a redraw meets a value uniformInteger rejects, shared by the engines of one counter
    /// count; from any other state it takes exactly one value per counter.
    struct RejectingStarts;
    /// Made once per counter count: engines are made per thread and frame, never per pixel.
    static std::shared_ptr<const RejectingStarts> rejectingStarts(std::size_t count);
    std::shared_ptr<const RejectingStarts> m_rejectingStarts;
    /// 16807^(counter count) mod (2^31 − 1): the step over a redraw without a rejected value.
    std::uint64_t m_redrawStep = 1;
    float m_dither = 0.0f;
};

/// 1 with probability `p`: the x of the domain's next 2D sample compared with p (1 when it is at most p).
float sampleBinaryProbability(
    float p, const MonteCarloSamplingDomain& domain, const TracerIntersection& intersection, RandomEngine* engine);

/// The rotation of the +z axis onto a unit direction, for directions sampled around +z.
class HemisphereSampler
{
public:
    /// A rotation that cannot be normalised logs and throws std::runtime_error "Cannot normalize a zero
    /// quaternion!".
    explicit HemisphereSampler(const Math::vec3f& n);

    /// `local` (around +z) in world space (around n).
    Math::vec3f toWorld(const Math::vec3f& local) const { return m_rotation.rotatedVector(local); }
    const Math::quatf& rotation() const { return m_rotation; }

private:
    Math::quatf m_rotation;
};

} // namespace Merix::Core::Renderer
