#include "core/objects/material.h"

#include "core/utility/sampling/perlin_noise_map.h"

namespace Merix::Core {

namespace {

const char* const kMaterialGroup = "Material properties";

} // namespace

Material::Material(PluginFactory* factory)
    : Resource(factory)
    , m_materialOutput(this, this)
{
    addBuiltInSlot(&m_materialOutput);
}

Material::~Material()
{
    m_noiseMap.reset();
    m_materialOutput.deleteAllConnections(true);
}

void Material::setOverrideColor(bool override)
{
    m_overrideColor = override;
    enableDisableProperties();
    if (!isInitialized())
        return;
    // The objects that show this material draw their colours anew.
    m_materialOutput.forEachConnectedObject([](Node* user) { user->setDisplayChanged(true); });
}

void Material::setNoiseAmplitudeMultiplier(double amplitude)
{
    m_noiseAmplitudeMultiplier = amplitude;
    updateNoiseMap();
}

void Material::setNoiseFrequency(double frequency)
{
    m_noiseFrequency = frequency;
    updateNoiseMap();
}

void Material::updateNoiseMap()
{
    if (m_noiseAmplitudeMultiplier > 0.0)
        m_noiseMap = std::make_unique<FractalPerlinNoise>(
            m_noiseFrequency, m_noiseAmplitudeMultiplier * m_noiseFrequency, 0.75, 3, 512, 512);
    else
        m_noiseMap.reset();
}

Math::vec3f Material::getTransmittance(Renderer::MerixRenderer*, const Renderer::TracerIntersection&)
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

Material::PhotonDeposit Material::tracePhoton(
    Renderer::MerixRenderer*, const Renderer::TracerIntersection&, PhotonFlags*, Renderer::RandomEngine*)
{
    return PhotonDeposit();
}

bool Material::needsPhotonMap(Renderer::PhotonMaps) const
{
    return false;
}

bool Material::usePathtracing(const Renderer::TracerIntersection&) const
{
    return false;
}

void Material::getSamplingDomains(std::vector<Renderer::MonteCarloSamplingDomain*>*) { }

double Material::indexOfRefraction() const
{
    return 1.0;
}

bool Material::isVolumetric() const
{
    return false;
}

double Material::subsurfaceRadius() const
{
    return 1.0;
}

double Material::fadeFactor() const
{
    return 1.0;
}

Math::vec3f Material::getSpecificPreviousTransmittance(const Renderer::TracerIntersection&) const
{
    return Math::vec3f(1.0f, 1.0f, 1.0f);
}

void Material::enableDisableProperties()
{
    Resource::enableDisableProperties();
    setShowInPropertyEditor("color", m_overrideColor);
}

void Material::addPropertyGroups()
{
    Resource::addPropertyGroups();
    addTopLevelGroup(QString::fromLatin1(kMaterialGroup), true);
}

void Material::addProperties()
{
    Resource::addProperties();
    const QString group = QString::fromLatin1(kMaterialGroup);
    addProperty(QStringLiteral("overrideColor"), QStringLiteral("override color"), group,
        QStringLiteral("If set to true, the color is controlled by the material and not the object."), false);
    addProperty(
        QStringLiteral("color"), QStringLiteral("Color"), group, QStringLiteral("Sets the material color."), false);
    addProperty(QStringLiteral("flatShading"), QStringLiteral("flat shading"), group,
        QStringLiteral("Enabled / disables flat shading."), false);
    // Materials have no behaviour of their own: they are active wherever an object uses them.
    removeProperty(QStringLiteral("behavior"));
    addProperty(QStringLiteral("noiseAmplitudeMultiplier"), QStringLiteral("normal noise amplitude"), group,
        QStringLiteral("Sets the maximum amplitude for normal noise generation."), true);
    addProperty(QStringLiteral("noiseFrequency"), QStringLiteral("normal noise frequency"), group,
        QStringLiteral("Sets the minimum frequency for normal noise generation."), true);
    enableDisableProperties();
}

} // namespace Merix::Core
