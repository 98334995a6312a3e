#include "core/sources/seed_point.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"
#include "core/volumes/seed_point_receiver_interface.h"

namespace Merix::Core {

SeedPoint::SeedPoint(SeedPointFactory* factory)
    : m_seedPointFactory(factory)
    , m_seedPointSlot(this, this)
    , m_badPointSlot(this, this)
    , m_alignSlot(this, static_cast<ParticleAlignmentInterface*>(this))
{
    setFactory(factory);
    addBuiltInSlot(&m_seedPointSlot);
    addBuiltInSlot(&m_badPointSlot);
    addBuiltInSlot(&m_alignSlot);
    setColor(Color32(255, 100, 0, 255));
}

SeedPoint::~SeedPoint() = default;

Constants::ReturnType SeedPoint::setPosition(const Math::vec3d& position)
{
    Math::vec3d corrected = position;
    if (isInitialized())
        m_seedPointSlot.forEachConnectedObject([this, &corrected](SeedPointReceiverInterface* receiver) {
            corrected = receiver->correctSeedpointPosition(this, corrected);
        });
    return Spatial::setPosition(corrected);
}

Math::vec3d SeedPoint::getAlignmentPosition()
{
    updateWorldTransform();
    return storedGlobalPosition();
}

void SeedPoint::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (m_seedPointFactory)
        drawables.push_back(m_seedPointFactory->sphereMesh());
}

void SeedPoint::onInitializationCallback()
{
    Spatial::onInitializationCallback();
    const Math::vec3d current = position();
    setPosition(current);
}

void SeedPoint::addProperties()
{
    Spatial::addProperties();
    for (const char* name : { "orientation", "orientationControlMode", "scale" })
        removeProperty(QString::fromLatin1(name));
}

} // namespace Merix::Core
