#include "core/solids/sph_rigid.h"

namespace Merix::Core {

SphRigid::SphRigid(PluginFactory* factory)
    : ParticleRigid(factory)
    , m_particleSpacingInput(this, this)
    , m_triangleMeshOutput(this, this)
    , m_airInput(this, this)
{
    addBuiltInSlot(&m_particleSpacingInput);
    addBuiltInSlot(&m_triangleMeshOutput);
    addBuiltInSlot(&m_airInput);
}

SphRigid::~SphRigid() = default;

} // namespace Merix::Core
