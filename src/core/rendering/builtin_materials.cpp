#include "core/rendering/builtin_materials.h"

#include "core/rendering/random_engine.h"
#include "core/rendering/tracer_records.h"

namespace Merix::Core::Renderer {

namespace {

Math::vec3f uniform(float value)
{
    return Math::vec3f(value, value, value);
}

} // namespace

BackgroundMaterial::~BackgroundMaterial() = default;

ShadedColor BackgroundMaterial::getColor(MerixRenderer*, const TracerIntersection& intersection, RandomEngine* engine)
{
    const Math::vec3f previous = getPreviousTransmittance(intersection);
    const float dither = engine ? engine->dither() : 0.0f;
    return ShadedColor { Math::cwiseProduct(intersection.color + uniform(dither), previous),
        previous * intersection.transparency };
}

Math::vec3f BackgroundMaterial::getTransmittance(MerixRenderer*, const TracerIntersection& intersection)
{
    return uniform(intersection.transparency);
}

DefaultColorMaterial::~DefaultColorMaterial() = default;

ShadedColor DefaultColorMaterial::getColor(
    MerixRenderer* renderer, const TracerIntersection& intersection, RandomEngine* engine)
{
    const Math::vec3f previous = getPreviousTransmittance(intersection);
    const float t = intersection.transparency;
    const Math::vec3f point = intersection.ray.posAt(intersection.hit.m_Distance);
    const ShadedColor behind = getTransmittanceColor(
        point, Math::cwiseProduct(previous, intersection.nextHints.weight), t, renderer, intersection, engine);
    return ShadedColor { Math::cwiseProduct(intersection.color * (1.0f - t) + behind.color, previous),
        Math::cwiseProduct(behind.transmittance, previous) };
}

Math::vec3f DefaultColorMaterial::getTransmittance(MerixRenderer*, const TracerIntersection& intersection)
{
    return uniform(intersection.transparency);
}

} // namespace Merix::Core::Renderer
