#include "core/sources/area_source.h"

namespace Merix::Core {

AreaSource::AreaSource(PluginFactory* factory)
    : ParticleSource(factory)
    , m_volume(this)
    , m_rainDropDistribution(this)
{ }

AreaSource::~AreaSource() = default;

void AreaSource::addPropertyGroups()
{
    ParticleSource::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
    for (const char* group : { "Seedpoint area", "Flat jet area", "Cone area", "Rain emission" })
        addChildGroup(QString::fromLatin1(group), QStringLiteral("Settings"), false);
}

void AreaSource::addProperties()
{
    ParticleSource::addProperties();
    const QString settings = QStringLiteral("Settings");
    addProperty(QStringLiteral("areaType"), QStringLiteral("area type"), settings,
        QStringLiteral("Determines how the source area and the outflow direction is specified."), false);
    addProperty(QStringLiteral("emitType"), QStringLiteral("emit type"), settings,
        QStringLiteral("Specifies how the fluid is emitted."), false);
    addProperty(QStringLiteral("velocityProfile"), QStringLiteral("velocity profile"), settings,
        QStringLiteral("Specifies how the inflow velocity is determined."), false);
    addProperty(QStringLiteral("coneAngle"), QStringLiteral("cone angle"), QStringLiteral("Cone area"),
        QStringLiteral("The opening angle of the cone."), true);
    m_rainDropDistribution.addMetaInfo();
}

void AreaSource::setAreaType(AreaType type)
{
    m_areaType = type;
    onAreaImplementationChanged();
    resetMaxSpeed();
}

void AreaSource::setEmitType(EmitType type)
{
    m_emitType = type;
    const Math::vec3d current = scale();
    setScale(current);
    if (isInitialized())
        enableDisableProperties();
}

void AreaSource::setVelocityProfile(VelocityProfile profile)
{
    m_velocityProfile = profile;
    onAreaImplementationChanged();
    resetMaxSpeed();
}

void AreaSource::onAreaImplementationChanged()
{
    if (isInitialized())
        enableDisableProperties();
}

} // namespace Merix::Core
