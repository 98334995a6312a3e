#include "core/rendering/volumetric_material.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/tracer_records.h"
#include "core/solvers/sph_liquid_solver.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::vec2f;
using Math::vec3f;
using Renderer::ShadedColor;
using Renderer::TracerHints;
using Renderer::TracerIntersection;

VolumetricMaterial::VolumetricMaterial(PluginFactory* factory)
    : Material(factory)
{
    // The renderer shades with materials; it is not one of the objects that show them.
    materialOutputSlot().registerCompatibilityTest([](const ConnectionSlotInterface& other) {
        return dynamic_cast<const Renderer::MerixRenderer*>(other.getNode()) == nullptr;
    });
}

float VolumetricMaterial::sprayWeight(float surfaceSpeed, float surfaceDensity) const
{
    if (!m_useSprayModel)
        return 1.0f;
    const double speed = surfaceSpeed;
    double c;
    if (m_sprayVelocityMaxThreshold > m_sprayVelocityMinThreshold)
        c = std::clamp(
            (speed - m_sprayVelocityMinThreshold) / (m_sprayVelocityMaxThreshold - m_sprayVelocityMinThreshold), 0.0,
            1.0);
    else
        c = speed >= m_sprayVelocityMinThreshold ? 1.0 : 0.0;
    // Without a density threshold no region counts as mixed with air.
    double b = 0.0;
    if (m_sprayThreshold > 0.0)
        b = std::clamp(1.0 - static_cast<double>(surfaceDensity) / m_sprayThreshold, 0.0, 1.0);
    return static_cast<float>(std::clamp(1.0 - b * m_sprayFactor * c, 0.0, 1.0));
}

VolumetricMaterial::Fresnel VolumetricMaterial::fresnel(
    Renderer::MerixRenderer* renderer, const TracerIntersection& I, bool liquidFromNextMedium) const
{
    const vec3f d = I.ray.direction();
    const vec3f n = I.hitNormal();
    const float cosI = -d.dot(n);

    SphLiquidSolver* liquid = I.medium.solver;
    if (!liquid && liquidFromNextMedium)
        liquid = I.nextMedium.solver;
    float m = 0.0f;
    if (liquid && renderer) {
        const double spacing = liquid->noBoundaryGap() ? 0.5 * liquid->spacing() : liquid->spacing();
        m = renderer->getRigidInProximityOpacity(I.hitPoint(), static_cast<float>(1.2 * spacing));
    }
    const auto n1 = static_cast<float>(I.medium.material ? I.medium.material->indexOfRefraction() : 1.0);
    const auto beyond = static_cast<float>(I.nextMedium.material ? I.nextMedium.material->indexOfRefraction() : 1.0);
    const float n2 = m * n1 + (1.0f - m) * beyond;

    Fresnel result;
    result.reflected = d + n * (2.0f * cosI);
    const float eta = n1 / n2;
    const float sin2T = eta * eta * (1.0f - cosI * cosI);
    if (!(sin2T < 1.0f))
        return result;
    const float cosT = std::sqrt(1.0f - sin2T);
    const float rs = (n1 * cosI - n2 * cosT) / (n1 * cosI + n2 * cosT);
    const float rp = (n2 * cosI - n1 * cosT) / (n2 * cosI + n1 * cosT);
    result.totalInternalReflection = false;
    result.reflectance = std::min((rs * rs + rp * rp) * 0.5f, 1.0f);
    const vec3f refracted = d * eta + n * (eta * cosI - cosT);
    const float length = refracted.length();
    result.refracted = length > 0.0f ? refracted / length : refracted;
    return result;
}

TracerHints VolumetricMaterial::continuationHints(const TracerIntersection& I, bool reflected)
{
    TracerHints hints = I.nextHints;
    hints.startsOnSurface = true;
    if (reflected) {
        hints.medium = I.medium;
        hints.isReflectedRay = true;
    } else {
        hints.medium = I.nextMedium;
    }
    return hints;
}

std::pair<Ray, TracerHints> VolumetricMaterial::getMonteCarloWaterRay(
    Renderer::MerixRenderer* renderer, const TracerIntersection& I, const vec3f& weight, Renderer::RandomEngine* engine)
{
    const Fresnel f = fresnel(renderer, I, true);
    const float u = engine->getNext2DSample(m_samplingDomain, I)[0];
    const bool reflect = f.totalInternalReflection || u <= f.reflectance;
    const vec3f direction = reflect ? f.reflected : f.refracted;
    TracerHints hints = continuationHints(I, reflect);
    hints.weight = weight;
    return { Ray(I.hitPoint() + direction * I.offsetEpsilon, direction), hints };
}

ShadedColor VolumetricMaterial::getColor(
    Renderer::MerixRenderer* renderer, const TracerIntersection& I, Renderer::RandomEngine* engine)
{
    const vec3f T = getPreviousTransmittance(I);
    const float f = sprayWeight(I.surfaceSpeed, I.surfaceDensity);
    const vec3f spray = m_sprayColor.asRgbF();
    const vec3f W = I.nextHints.weight;

    if (I.nextHints.isPathTracingSample) {
        auto [ray, hints] = getMonteCarloWaterRay(renderer, I, Math::cwiseProduct(T, W), engine);
        hints.weight = hints.weight * f;
        const TracerIntersection next = renderer->getIntersection(ray, hints);
        const ShadedColor seen = renderer->sampleIntersectionColor(next.material, next, engine);
        return ShadedColor { Math::cwiseProduct(spray * (1.0f - f) + seen.color * f, T),
            Math::cwiseProduct(seen.transmittance * f, T) };
    }

    const Fresnel fr = fresnel(renderer, I, false);
    const vec3f p = I.hitPoint();
    const float R = fr.totalInternalReflection ? 1.0f : fr.reflectance;

    ShadedColor transmitted {};
    if (!fr.totalInternalReflection && R < 1.0f) {
        TracerHints hints = continuationHints(I, false);
        hints.weight = Math::cwiseProduct(T, W) * ((1.0f - R) * f);
        // The weaker of the two rays draws plain pseudo-random numbers.
        if (R >= 0.5f)
            hints.pseudoRandomSampling = true;
        const TracerIntersection next
            = renderer->getIntersection(Ray(p + fr.refracted * I.offsetEpsilon, fr.refracted), hints);
        transmitted = renderer->sampleIntersectionColor(next.material, next, engine);
    }

    ShadedColor reflectedColor {};
    if (R > 0.000001f) {
        TracerHints hints = continuationHints(I, true);
        hints.weight = Math::cwiseProduct(T, W) * (R * f);
        if (R < 0.5f && !fr.totalInternalReflection)
            hints.pseudoRandomSampling = true;
        const vec3f r = fr.reflected;
        const TracerIntersection reflected = renderer->getIntersection(Ray(p + r * I.offsetEpsilon, r), hints);
        reflectedColor = renderer->sampleIntersectionColor(reflected.material, reflected, engine);

        vec3f highlights(0.0f, 0.0f, 0.0f);
        const auto exponent = static_cast<float>(m_shininess);
        for (Light* light : renderer->lights()) {
            vec3f L = light->getOffsetToPoint(p, vec2f(0.0f, 0.0f));
            const float dist = L.length();
            if (dist > 0.0f)
                L = L / dist;
            if (reflected.hasHit && dist > reflected.hit.m_Distance)
                continue;
            highlights += light->color().asRgbF()
                * static_cast<float>(light->intensity() * std::pow(std::max(L.dot(r), 0.0f), exponent));
        }
        const double scale = (2.0 + m_shininess) * Renderer::kOneOverPi * 0.5 * m_specularLightFactor;
        reflectedColor.color += highlights * static_cast<float>(scale);
    }

    const vec3f c = transmitted.color * (1.0f - R) + reflectedColor.color * R;
    const vec3f t = transmitted.transmittance * (1.0f - R) + reflectedColor.transmittance * R;
    const float seenThrough = m_ignoreTransparentBackground ? 0.0f : f;
    return ShadedColor { Math::cwiseProduct(spray * (1.0f - f) + c * f, T), Math::cwiseProduct(t * seenThrough, T) };
}

vec3f VolumetricMaterial::getTransmittance(Renderer::MerixRenderer* renderer, const TracerIntersection& I)
{
    const Light* light = I.nextHints.light;
    if (renderer->enablePhotonMapping() && light && light->enablePhotonMapping())
        return vec3f(0.0f, 0.0f, 0.0f);
    const vec3f T = getPreviousTransmittance(I);
    const vec3f d = I.ray.direction();
    TracerHints hints = I.nextHints;
    hints.startsOnSurface = true;
    hints.weight = Math::cwiseProduct(T, I.nextHints.weight);
    hints.medium = I.nextMedium;
    const TracerIntersection next = renderer->getIntersection(Ray(I.hitPoint() + d * I.offsetEpsilon, d), hints);
    if (!next.hasHit || !next.material)
        return T;
    return Math::cwiseProduct(T, next.material->getTransmittance(renderer, next));
}

Material::PhotonDeposit VolumetricMaterial::tracePhoton(
    Renderer::MerixRenderer* renderer, const TracerIntersection& I, PhotonFlags* flags, Renderer::RandomEngine* engine)
{
    flags->power = Math::cwiseProduct(flags->power, getPreviousTransmittance(I));
    flags->passedVolume = true;
    const auto [ray, hints] = getMonteCarloWaterRay(renderer, I, flags->power, engine);
    const TracerIntersection next = renderer->getIntersection(ray, hints);
    if (!next.material)
        return PhotonDeposit {};
    return next.material->tracePhoton(renderer, next, flags, engine);
}

bool VolumetricMaterial::needsPhotonMap(Renderer::PhotonMaps map) const
{
    return map == Renderer::Caustics;
}

void VolumetricMaterial::getSamplingDomains(std::vector<Renderer::MonteCarloSamplingDomain*>* domains)
{
    domains->push_back(&m_samplingDomain);
}

vec3f VolumetricMaterial::getSpecificPreviousTransmittance(const TracerIntersection& I) const
{
    const vec3f c = overrideColor() ? color().asRgbF() : I.medium.color;
    const double t = I.hit.m_Distance;
    vec3f result;
    for (int k = 0; k < 3; ++k)
        result[k] = static_cast<float>(std::exp(-(1.0 - static_cast<double>(c[k])) * t * m_absorptionCoefficient));
    return result;
}

void VolumetricMaterial::addPropertyGroups()
{
    Material::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Spray Model"), false);
}

void VolumetricMaterial::addProperties()
{
    Material::addProperties();
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    const Properties::QuantityInfo unit(
        Units::Unit::dimensionless(), FloatingPointRange<double>::fromType(RangeType::UnitInterval));
    const Properties::QuantityInfo positive(
        Units::Unit::dimensionless(), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    static constexpr const char* kMaterialGroup = "Material properties";
    static constexpr const char* kSprayGroup = "Spray Model";
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool keyable;
        const Properties::QuantityInfo* quantity;
        const char* help;
    };
    const Row rows[] = {
        { "absorptionCoefficient", "absorption coefficient", kMaterialGroup, true, &positive,
            "Sets the absorption coefficient, controlling the volumetric opacity of the fluid." },
        { "shininess", "specular exponent", kMaterialGroup, true, &positive,
            "Sets exponent that controls the shininess of the material." },
        { "specularLightFactor", "specular light factor", kMaterialGroup, true, &positive,
            "Sets the factor weighting the specular light reflections." },
        { "useSprayModel", "enable spray", kSprayGroup, false, nullptr,
            "Enables or disables the spray model which tries to detect turbulent regions in which water is mixed "
            "with air and renders them as spray. Note that the spray model requires a detailed simulation to look "
            "convincing. It is not recommended for scenes with low particle counts." },
        { "sprayFactor", "spray factor", kSprayGroup, true, &unit, "Sets the factor weighting the amount of spray." },
        { "sprayColor", "spray color", kSprayGroup, false, nullptr, "Sets the spray color." },
        { "sprayVelocityMinThreshold", "spray velocity min", kSprayGroup, true, &positive,
            "Sets the minimum fluid velocity for rendering fluid as spray." },
        { "sprayVelocityMaxThreshold", "spray velocity max", kSprayGroup, true, &positive,
            "Sets the velocity above which fluid is fully eligible to be rendered as spray (if mixed air is "
            "detected as well)." },
        { "sprayThreshold", "spray threshold", kSprayGroup, true, &positive,
            "Determines when a mixture of fluid and air is considered as spray. Higher values mean more spray." },
        { "indexOfRefraction", "index of refraction", kMaterialGroup, true, &positive,
            "Sets the index of refraction." },
        { "ignoreTransparentBackground", "ignore transp. background", kMaterialGroup, false, nullptr,
            "If enabled, the transparency of the background is not considered for secondary rays." },
    };
    for (const Row& row : rows) {
        PropertyMetaInfo* info = addProperty(QString::fromLatin1(row.name), QString::fromLatin1(row.displayName),
            QString::fromLatin1(row.group), QString::fromLatin1(row.help), row.keyable);
        if (row.quantity)
            info->m_QuantityInfo = *row.quantity;
    }
    removeProperty(QStringLiteral("flatShading"));
}

} // namespace Merix::Core
