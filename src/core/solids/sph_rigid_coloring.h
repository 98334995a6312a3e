#pragma once

// The template body of the boundary-particle colouring; included by the code that colours a solid's particles
// by a quantity of its own (the colouring modes, the thermal boundary).

#include "core/particles/particle_array.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"

#include <functional>

namespace Merix::Core {

template <class F>
void SphRigid::colorizeRigidParticles(const QString& label, float min, float max, const F& f)
{
    // The chunks a solid hands out are its cells.
    const std::function<float(ParticleArray&, unsigned int)> value = [&f](ParticleArray& chunk, unsigned int i) {
        return f(static_cast<const RigidParticleSubsampling&>(chunk), static_cast<unsigned long>(i));
    };
    colorizeGeneric(label, min, max, value);
}

} // namespace Merix::Core
