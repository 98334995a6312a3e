#include "core/sources/seed_point.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

SeedPoint::SeedPoint(SeedPointFactory* factory)
    : m_seedPointFactory(factory)
{
    setFactory(factory);
}

SeedPoint::~SeedPoint() = default;

void SeedPoint::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (m_seedPointFactory)
        drawables.push_back(m_seedPointFactory->sphereMesh());
}

} // namespace Merix::Core
