#pragma once

// How much of a liquid particle's pressure a solid's samples carry away, per particle and solid. The boundary
// kernel reaches one liquid spacing, and the load a particle gives a flat face falls steeply with its distance
// from it (as d W(d)): a layer held between two solids' faces sits further from each than open liquid's first
// layer sits from a wall, and carried only part of its pressure to them (a cube one layer over a floor was lifted
// by 0.77-0.92 rho g V and a light one stayed down). The solids' reaction from a particle between two flat faces
// that lies beyond the open liquid's first layer is scaled up to what it would carry there; the liquid's own
// forces, open liquid and the rims and corners of one solid are left alone.

#include "core/objects/component.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class SphLiquidSolver;
class SphRigid;

class RigidReactionScale : public Component
{
public:
    /// The liquid's component, added on first use; call it outside parallel regions.
    static RigidReactionScale& of(SphLiquidSolver& liquid);
    /// The liquid's component when it has one.
    static const RigidReactionScale* find(const SphLiquidSolver& liquid);

    /// Reads the scales anew from the liquid's positions and its particles' lists of boundary samples (in
    /// parallel; call it outside parallel regions). Storage grows only with the particle count.
    void update(const SphLiquidSolver& liquid);
    /// Every factor 1 until the next update.
    void clear() { m_count = 0; }

    // A distributed run's force sensors measure the particles gathered from the workers at a frame, which have no
    // lists: each worker's factors travel with its particles into the gather in a column of their own. One
    // process's sensors measure after the collider's update, whose re-sort leaves the lists on other particles
    // until the next neighbour search: the factors read before it follow the particles in the same column.
    /// The column's name; its items hold a particle's factors on two solids and those solids' unique IDs.
    static const char* const kCarriedColumn;
    /// A worker object of a distributed run at a frame, or one process's measured liquid where its sensors measure,
    /// before the collider hands particles over and re-sorts them (the step's lists still fit the particles): reads
    /// the factors anew and writes them into the column, which moves with its particles; a worker's (`persistent`)
    /// goes with the gather and the hand-over, one process's stays out of the frames. With `carried` false the
    /// column goes.
    static void carry(SphLiquidSolver& liquid, bool carried, bool persistent);
    /// The liquid the gather fills on worker 0: holds the column there as the gather's target, which no frame
    /// stores, or none with `carried` false.
    static void receive(SphLiquidSolver& gathered, bool carried);
    /// Reads the factors the gathered particles carried with them (every factor 1 without the column), as update
    /// reads them from a liquid's lists.
    void updateFromCarried(const SphLiquidSolver& gathered);
    /// A run's reading for the liquid's current particles: from its lists where they fit the particles, else from
    /// the column carry filled before they were re-sorted (the lists alone where it has none).
    void updateForRun(const SphLiquidSolver& liquid);

    /// The factor on the pressure reaction of particle `particle` on the samples of `solid` (1 for most).
    float scale(std::uint32_t particle, const SphRigid* solid) const
    {
        if (particle >= m_count)
            return 1.0f;
        const Entry& entry = m_entries[particle];
        for (std::size_t k = 0; k < kSolids; ++k)
            if (entry.solid[k] == solid)
                return entry.scale[k];
        return 1.0f;
    }

private:
    /// Solids a particle carries a scaled reaction to; a third one near it (rare) keeps 1.
    static constexpr std::size_t kSolids = 2;
    struct Entry
    {
        std::array<const SphRigid*, kSolids> solid {};
        std::array<float, kSolids> scale {};
    };
    std::vector<Entry> m_entries;
    std::size_t m_count = 0;
};

} // namespace Merix::Core
