#include "core/rendering/surface_material.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/tracer_records.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

using Math::vec2f;
using Math::vec3f;
using Renderer::ShadedColor;
using Renderer::TracerHints;
using Renderer::TracerIntersection;

namespace {

/// Hints of a ray that leaves the surface as a reflection or bounce.
TracerHints surfaceBounceHints(const TracerIntersection& intersection)
{
    TracerHints hints = intersection.nextHints;
    hints.reflectionDepth += 1;
    hints.pseudoRandomSampling = true;
    hints.startsOnSurface = true;
    hints.medium = intersection.medium;
    hints.isReflectedRay = true;
    return hints;
}

} // namespace

double SurfaceMaterial::specularShare(float densityTransparency, float cosine) const
{
    double s = m_specularDiffuseRatio;
    if (densityTransparency < 0.99f) {
        const double k = (static_cast<double>(densityTransparency) - 0.4) / 0.6;
        s = k > 0.0 ? m_specularDiffuseRatio * k : 0.0;
    }
    if (m_glassReflection) {
        // Unpolarised Fresnel reflectance of glass (n = 1.52) seen from air.
        const float c = cosine;
        const float q = 0.43282548f * (1.0f - c * c);
        const float ct = std::sqrt(1.0f - q);
        const float rs = (c - 1.52f * ct) / (c + 1.52f * ct);
        const float rp = (1.52f * c - ct) / (1.52f * c + ct);
        s = std::min((rs * rs + rp * rp) * 0.5f, 1.0f);
    }
    return s;
}

ShadedColor SurfaceMaterial::getColor(
    Renderer::MerixRenderer* renderer, const TracerIntersection& intersection, Renderer::RandomEngine* engine)
{
    const vec3f base = overrideColor() ? color().asRgbF() : intersection.color;
    return getColor(renderer, base, intersection, engine);
}

ShadedColor SurfaceMaterial::getColor(
    Renderer::MerixRenderer* renderer, const vec3f& C, const TracerIntersection& I, Renderer::RandomEngine* engine)
{
    const vec3f d = I.ray.direction();
    const vec3f V = -d;
    const vec3f N = I.hitNormal();
    const vec3f P = I.hitPoint();
    const float rho = I.densityTransparency;
    const float t = I.transparency;
    const vec3f W = I.nextHints.weight;
    const bool mc = I.nextHints.isPathTracingSample;
    const float eps = I.offsetEpsilon;
    const vec3f T = getPreviousTransmittance(I);
    const float VN = V.dot(N);

    // 1.–3. Coverage, specular and diffuse shares.
    float alpha = static_cast<float>(m_fadeFactor);
    if (rho < 0.99f)
        alpha = static_cast<float>(m_fadeFactor * rho);
    if (mc)
        alpha = Renderer::sampleBinaryProbability(alpha, m_coverageDomain, I, engine);
    const float s = static_cast<float>(specularShare(rho, VN));
    const float kd = m_enableReflections ? std::max(1.0f - s, 0.0f) : 1.0f;

    // 4. What passes the surface.
    const float tp = mc ? Renderer::sampleBinaryProbability(t, m_transparencyDomain, I, engine) : t;
    const float tau = 1.0f - (1.0f - tp * kd) * alpha;

    vec3f D(0.0f, 0.0f, 0.0f);
    vec3f S(0.0f, 0.0f, 0.0f);
    if (tau < 0.999999f) {
        float kl = static_cast<float>(std::max(1.0 - m_ambient, 0.0));
        const float ks = static_cast<float>(std::max(1.0 - m_specularTint, 0.0));
        const float tint = static_cast<float>(m_specularTint);
        const auto e = static_cast<float>(m_shininess * m_lightShininessMultiplier);
        const auto ambient = static_cast<float>(m_ambient);
        const auto specularLight = static_cast<float>(m_specularLightFactor);

        // 2. Subsurface light: photons that came to rest around P stand for light scattered under the surface;
        // that share of the direct light then arrives whatever the surface's direction.
        float w1 = 0.0f;
        float w2 = 1.0f;
        if (m_subsurfaceWeight > 0.01) {
            const auto sigma = static_cast<float>(std::max((rho - 0.25) * 1.33334, 0.0) * m_subsurfaceWeight);
            const Renderer::PhotonMap& subsurface = renderer->photonMap(Renderer::Subsurface);
            vec3f G(0.0f, 0.0f, 0.0f);
            if (subsurface.usable())
                subsurface.forEachPhoton(P, [&G](const vec3f& power, const vec3f&) { G += power; });
            D = G * sigma;
            w1 = static_cast<float>(m_subsurfaceWeight) - sigma;
            w2 = 1.0f - w1;
            kl *= 1.0f - sigma;
        }

        // 3. Caustic light: focused photons light the surface diffusely and give highlights where their mirror
        // direction meets the viewer.
        const Renderer::PhotonMap& caustics = renderer->photonMap(Renderer::Caustics);
        if (caustics.usable()) {
            caustics.forEachPhoton(P, [&](const vec3f& power, const vec3f& p) {
                D += power * kl;
                const vec3f r = p - N * (2.0f * p.dot(N));
                const float h = std::pow(std::max(V.dot(r), 0.0f), e);
                S += power * (h * specularLight * ks) + Math::cwiseProduct(power * (h * specularLight), C) * tint;
            });
        }

        // 4. Mirror direction.
        const vec3f M = d + N * (2.0f * VN);

        // 5. Direct light.
        if (m_lightSourcesFactor > 0.000001) {
            for (Light* light : renderer->lights()) {
                vec2f xi(0.5f, 0.5f);
                if (m_enableMonteCarlo && mc)
                    xi = engine->getNext2DSample(light->samplingDomain(), I);
                const vec3f O = light->getOffsetToPoint(P, xi);
                const float dist = O.length();
                vec3f L = dist > 0.0f ? O / dist : O;
                float NL = L.dot(N);
                vec3f Lc = light->color().asRgbF() * static_cast<float>(light->intensity() * m_lightSourcesFactor);
                D += Lc * (std::fabs(NL) * ambient * 0.4f + ambient * 0.6f);
                if (m_receivesShadows && light->castsShadow()) {
                    if (NL < 0.0f) {
                        if (w1 < 0.000001f)
                            continue;
                        NL = -NL;
                        L = -L;
                    }
                    if (w2 > 0.000001f) {
                        TracerHints hints;
                        hints.solidDepth = I.nextHints.solidDepth;
                        hints.fluidDepth = I.nextHints.fluidDepth;
                        hints.reflectionDepth = I.nextHints.reflectionDepth;
                        hints.depth = I.nextHints.depth;
                        hints.isPathTracingSample = I.nextHints.isPathTracingSample;
                        hints.pseudoRandomSampling = I.nextHints.pseudoRandomSampling;
                        hints.weight = Math::cwiseProduct(T, W) * ((1.0f - tau) * 0.5f);
                        hints.startsOnSurface = true;
                        hints.isShadowRay = true;
                        hints.light = light;
                        hints.backgroundScale = 1.0f;
                        hints.maxDistance = dist;
                        const TracerIntersection shadow = renderer->getIntersection(Ray(P + L * eps, L), hints);
                        if (shadow.hasHit && shadow.material) {
                            const vec3f tr = shadow.material->getTransmittance(renderer, shadow);
                            Lc = Math::cwiseProduct(Lc, tr * w2 + vec3f(w1, w1, w1));
                        }
                    }
                } else if (NL < 0.0f) {
                    if (!I.twoSidedLighting && w1 < 0.000001f)
                        continue;
                    NL = -NL;
                    L = -L;
                }
                const float a = std::max(NL, 0.0f) * w2 + w1 * 0.5f;
                D += Lc * (a * kl);
                const float hs
                    = (2.0f + e) * Renderer::kOneOverPi * 0.5f * specularLight * std::pow(std::max(L.dot(M), 0.0f), e);
                S += Lc * (hs * ks) + Math::cwiseProduct(Lc * hs, C) * tint;
            }
        }

        // 6. Diffuse inter-reflection or constant skylight.
        if (s < 0.999999f) {
            if (m_enableDiffuseReflections && mc) {
                const vec2f xi = engine->getNext2DSample(m_diffuseDomain, I);
                const float r = std::sqrt(xi[0]);
                const float phi = 2.0f * static_cast<float>(M_PI) * xi[1];
                const float z = 1.0f - xi[0] > 0.0f ? std::sqrt(1.0f - xi[0]) : 0.0f;
                const vec3f b = Renderer::HemisphereSampler(N).toWorld(vec3f(r * std::cos(phi), r * std::sin(phi), z));
                TracerHints hints = surfaceBounceHints(I);
                hints.backgroundScale = static_cast<float>(m_skylightFactor);
                hints.weight = Math::cwiseProduct(T, W) * (alpha * (1.0f - tp) * kd);
                const TracerIntersection bounce = renderer->getIntersection(Ray(P + b * eps, b), hints);
                vec3f c = renderer->sampleIntersectionColor(bounce.material, bounce, engine).color;
                if (!bounce.hasHit && I.nextHints.reflectionDepth >= renderer->effectiveMaxReflectionBounces())
                    c *= ambient;
                D += c;
            } else {
                const auto sky = static_cast<float>(0.5 * m_skylightFactor);
                D += vec3f(sky, sky, sky);
            }
        }

        // 7. Headlight.
        if (m_headlightFactor > 0.000001) {
            const auto h = static_cast<float>((std::fabs(VN) * kl + ambient) * m_headlightFactor);
            D += vec3f(h, h, h);
        }

        // 8. Mirror or glossy reflection.
        if (m_enableReflections && s > 0.000001f) {
            const float length = M.length();
            if (length < 0.000001f)
                throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
            vec3f m = M / length;
            if (m_enableMonteCarlo && mc) {
                const vec2f xi = engine->getNext2DSample(m_reflectionDomain, I);
                const float cosTheta = std::pow(xi[0], static_cast<float>(1.0 / (m_shininess + 1.0)));
                const float sin2 = 1.0f - cosTheta * cosTheta;
                const float sinTheta = sin2 > 0.0f ? std::sqrt(sin2) : 0.0f;
                const float phi = 2.0f * static_cast<float>(M_PI) * xi[1];
                m = Renderer::HemisphereSampler(m).toWorld(
                    vec3f(sinTheta * std::cos(phi), sinTheta * std::sin(phi), cosTheta));
            }
            TracerHints hints = surfaceBounceHints(I);
            hints.backgroundScale = I.nextHints.backgroundScale;
            hints.weight = Math::cwiseProduct(T, W) * (alpha * s);
            const TracerIntersection reflected = renderer->getIntersection(Ray(P + m * eps, m), hints);
            const vec3f c = renderer->sampleIntersectionColor(reflected.material, reflected, engine).color;
            S += c * ks + Math::cwiseProduct(c, C) * tint;
        }
    }

    // 6.–7. What lies behind, and the result.
    const ShadedColor behind = getTransmittanceColor(P, Math::cwiseProduct(T, W), tau, renderer, I, engine);
    const vec3f surface = Math::cwiseProduct(C, D) * (kd * (1.0f - tp)) + S * s;
    return ShadedColor { Math::cwiseProduct(T, surface * alpha + behind.color),
        Math::cwiseProduct(T, behind.transmittance) };
}

vec3f SurfaceMaterial::getTransmittance(Renderer::MerixRenderer* renderer, const TracerIntersection& I)
{
    const vec3f T = getPreviousTransmittance(I);
    if (!I.hasHit)
        return T;
    const double k = m_glassReflection ? 0.9 : 1.0 - m_specularDiffuseRatio;
    const auto o = static_cast<float>(1.0 - (1.0 - I.transparency * k) * I.densityTransparency * m_fadeFactor);
    if (!(o > 0.000001f))
        return vec3f(0.0f, 0.0f, 0.0f);
    const vec3f d = I.ray.direction();
    TracerHints hints = I.nextHints;
    hints.startsOnSurface = true;
    hints.weight = T * o;
    hints.medium = I.nextMedium;
    const TracerIntersection next = renderer->getIntersection(Ray(I.hitPoint() + d * I.offsetEpsilon, d), hints);
    if (!next.hasHit || !next.material)
        return T * o;
    return Math::cwiseProduct(T * o, next.material->getTransmittance(renderer, next));
}

Material::PhotonDeposit SurfaceMaterial::tracePhoton(
    Renderer::MerixRenderer* renderer, const TracerIntersection& I, PhotonFlags* flags, Renderer::RandomEngine* engine)
{
    if (!I.hasHit)
        return PhotonDeposit {};
    flags->power = Math::cwiseProduct(flags->power, getPreviousTransmittance(I));
    const double k = m_glassReflection ? 0.9 : 1.0 - m_specularDiffuseRatio;
    const auto pt = static_cast<float>(1.0 - I.densityTransparency * m_fadeFactor * (1.0 - I.transparency * k));
    const vec3f d = I.ray.direction();
    if (pt > 0.000001f && pt > engine->uniform()) {
        TracerHints hints = I.nextHints;
        hints.startsOnSurface = true;
        hints.weight = flags->power;
        hints.medium = I.nextMedium;
        const TracerIntersection next = renderer->getIntersection(Ray(I.hitPoint() + d * I.offsetEpsilon, d), hints);
        if (!next.material)
            return PhotonDeposit {};
        return next.material->tracePhoton(renderer, next, flags, engine);
    }
    PhotonDeposit deposit;
    deposit.position = I.hitPoint();
    deposit.direction = d;
    return deposit;
}

bool SurfaceMaterial::needsPhotonMap(Renderer::PhotonMaps map) const
{
    return map == Renderer::Subsurface && m_subsurfaceWeight > 0.01;
}

bool SurfaceMaterial::usePathtracing(const TracerIntersection& I) const
{
    if (!m_enableMonteCarlo || m_glassReflection)
        return false;
    const auto seen = static_cast<float>(
        1.0 - (1.0 - (1.0 - m_specularDiffuseRatio) * I.transparency) * I.densityTransparency * m_fadeFactor);
    return seen < 0.000001f;
}

void SurfaceMaterial::getSamplingDomains(std::vector<Renderer::MonteCarloSamplingDomain*>* domains)
{
    domains->push_back(&m_reflectionDomain);
    domains->push_back(&m_diffuseDomain);
    domains->push_back(&m_transparencyDomain);
    domains->push_back(&m_coverageDomain);
}

double SurfaceMaterial::correctObjectOpacity(double opacity) const
{
    return (overrideColor() ? color().alphaF() : opacity) * m_fadeFactor;
}

void SurfaceMaterial::setGlassReflection(bool on)
{
    m_glassReflection = on;
    enableDisableProperties();
}

void SurfaceMaterial::enableDisableProperties()
{
    Material::enableDisableProperties();
    setShowInPropertyAndKeyframeEditor("specularDiffuseRatio", !m_glassReflection);
}

void SurfaceMaterial::addProperties()
{
    Material::addProperties();
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    const QString group = QStringLiteral("Material properties");
    const Properties::QuantityInfo unit(
        Units::Unit::dimensionless(), FloatingPointRange<double>::fromType(RangeType::UnitInterval));
    const Properties::QuantityInfo positive(
        Units::Unit::dimensionless(), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    struct Row
    {
        const char* name;
        const char* displayName;
        bool keyable;
        const Properties::QuantityInfo* quantity;
        const char* help;
    };
    const Row rows[] = {
        { "fadeFactor", "fade factor", true, &unit,
            "This factor is multiplied to the overall opacity of the material, useful for realizing fade-in and "
            "fade-out effects." },
        { "ambient", "ambient factor", true, &unit, "Sets the ambient light factor." },
        { "glassReflection", "glass reflection", false, nullptr,
            "Enables pseudo glass rendering for non-volumetric surface objects." },
        { "specularDiffuseRatio", "specular to diffuse ratio", true, &unit,
            "Sets the ratio between specular and diffuse reflection." },
        { "specularTint", "specular tint", true, &unit, "Sets the specular tint factor." },
        { "shininess", "specular exponent", true, &positive, "Sets the specular light exponent." },
        { "lightShininessMultiplier", "light exponent multiplier", true, &positive,
            "Sets the specular light exponent multiplier." },
        { "specularLightFactor", "specular light factor", false, &positive,
            "Artificial scaling factor for the specular light component." },
        { "receivesShadows", "receives shadows", true, nullptr, "Enabled / disables shadows." },
        { "enableReflections", "enable reflections", false, nullptr,
            "Enables or disables solid and hemisphere reflections based on the specular component." },
        { "enableDiffuseReflections", "enable diffuse reflections", false, nullptr,
            "Enables or disables solid and hemisphere reflections based on the diffuse component." },
        { "enableMonteCarlo", "monte carlo light transport", false, nullptr,
            "Enables or disables monte carlo light transport." },
        { "subsurfaceWeight", "subsurface scattering weight", false, &unit,
            "Sets the weight of the subsurface scattering approximation." },
        { "subsurfaceRadius", "subsurface scattering radius", false, &positive,
            "Scales the spatial radius used for approximating subsurface scattering. This value should not exceed "
            "two times the fluid spacing and will be clamped otherwise." },
        { "lightSourcesFactor", "light sources factor", false, &positive,
            "Sets a factor that scales how light sources in the scene affect the material." },
        { "skylightFactor", "skylight factor", false, &positive,
            "Sets a multiplier for the hemisphere skylight. To achieve good visual quality, it is necessary to "
            "enable monte carlo light transport and diffuse reflections." },
        { "headlightFactor", "headlight factor", false, &positive,
            "Sets a multiplier for the headlight that illuminates the material from the camera's point of view." },
        { "renderSingleParticles", "render single particles", false, nullptr,
            "Switches between surface and particle rendering. Currently only supported for fluids." },
    };
    for (const Row& row : rows) {
        PropertyMetaInfo* info = addProperty(QString::fromLatin1(row.name), QString::fromLatin1(row.displayName), group,
            QString::fromLatin1(row.help), row.keyable);
        if (row.quantity)
            info->m_QuantityInfo = *row.quantity;
    }
    propertyMetaInfo(QStringLiteral("renderSingleParticles"))->m_Keyable = true;
    enableDisableProperties();
}

} // namespace Merix::Core
