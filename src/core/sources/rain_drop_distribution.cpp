#include "core/sources/rain_drop_distribution.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/sources/area_source.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"

#include <units.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kMean = 50.0;
constexpr double kDeviation = 16.666666666666668; // 100 / 6: the range spans six deviations

} // namespace

RainDropDistribution::RainDropDistribution(AreaSource* owner)
    : m_owner(owner)
{ }

void RainDropDistribution::addMetaInfo()
{
    using Properties::FloatingPointRange;
    const QString group = QStringLiteral("Rain emission");
    m_owner->addProperty(QStringLiteral("specifyDropDiameters"), QStringLiteral("specify drop diameters"), group,
        QStringLiteral("Defines whether diameters of emitted drops can be set manually or not."), false);
    const QString spread = QStringLiteral(" Varying diameters are distributed with a normal distribution.");
    const Properties::QuantityInfo length(
        Units::Unit(units::length::meters {}), FloatingPointRange<double>::fromType(Properties::RangeType::Positive));
    m_owner
        ->addProperty(QStringLiteral("minDropDiameter"), QStringLiteral("min drop diameter"), group,
            QStringLiteral("The minimum diameter of emitted drops in meters.") + spread, false)
        ->m_QuantityInfo
        = length;
    m_owner
        ->addProperty(QStringLiteral("maxDropDiameter"), QStringLiteral("max drop diameter"), group,
            QStringLiteral("The maximum diameter of emitted drops in meters.") + spread, false)
        ->m_QuantityInfo
        = length;
    m_owner->setShowInPropertyEditor("minDropDiameter", m_specifyDropDiameters);
    m_owner->setShowInPropertyEditor("maxDropDiameter", m_specifyDropDiameters);
}

void RainDropDistribution::setSpecifyDropDiameters(bool specify)
{
    m_specifyDropDiameters = specify;
    m_owner->setShowInPropertyEditor("minDropDiameter", specify);
    m_owner->setShowInPropertyEditor("maxDropDiameter", specify);
    m_resample = true;
}

void RainDropDistribution::setMinDropDiameter(double diameter)
{
    if (diameter == m_minDropDiameter || !(diameter > 0.0))
        return;
    m_minDropDiameter = diameter;
    m_maxDropDiameter = std::max(m_maxDropDiameter, diameter);
    m_resample = true;
}

void RainDropDistribution::setMaxDropDiameter(double diameter)
{
    if (diameter == m_maxDropDiameter || !(diameter > 0.0))
        return;
    m_maxDropDiameter = diameter;
    m_minDropDiameter = std::min(m_minDropDiameter, diameter);
    m_resample = true;
}

void RainDropDistribution::resampleBaseDrops()
{
    if (!m_resample)
        return;
    generateBaseDrops();
    m_resample = false;
}

double RainDropDistribution::generateBaseDrops()
{
    const double s = m_owner->sourceSpacing();
    const double smallest = m_specifyDropDiameters ? std::max(s, m_minDropDiameter) : s;
    const double largest = m_specifyDropDiameters ? std::max(s, m_maxDropDiameter) : s;

    // Compared in floating point: the count of a huge drop does not fit any integer.
    const double largestCount = std::ceil(M_PI / 6.0 * largest * largest * largest / m_owner->particleVolume());
    if (!(largestCount <= static_cast<double>(m_owner->particleLimitInParticles())))
        throwCritical<std::runtime_error>(m_owner->objectName().toStdString()
            + ": Defined parameters exceed the emission particle limit. Please decrease the max drop diameter, or "
              "increase the fluid spacing or the emission particle limit.");

    m_baseDrops.resize(kBaseDropCount);
    m_mean = kMean;
    m_deviation = kDeviation;
    const double v = m_owner->singleParticleVolume();
    double expected = 0.0;
    double weights = 0.0;
    for (std::size_t i = 0; i < kBaseDropCount; ++i) {
        const double diameter = (largest - smallest) / 100.0 * static_cast<double>(i) + smallest;
        generateBaseDrop(diameter, m_baseDrops[i]);
        const double z = (static_cast<double>(i) - m_mean) / m_deviation;
        const double w = std::exp(-0.5 * z * z) * 0.3989422804014327 / m_deviation;
        weights += w;
        expected += v * static_cast<double>(m_baseDrops[i].size()) * w;
    }
    // The normal tails beyond either end fall to the end drops.
    const double tail = (1.0 - weights) * 0.5;
    expected += v * static_cast<double>(m_baseDrops.front().size()) * tail;
    expected += v * static_cast<double>(m_baseDrops.back().size()) * tail;
    m_expectedDropVolume = expected;
    return expected;
}

void RainDropDistribution::generateBaseDrop(double diameter, Drop& out) const
{
    out.clear();
    const double s = m_owner->sourceSpacing();
    const double r = diameter / 2.0;
    const double steps = std::ceil(diameter / s);
    // The limit check bounds the drop's volume; a NaN or negative diameter takes no lattice point.
    const auto k = steps >= 0.0 ? static_cast<std::int64_t>(std::min(steps, 1e6)) : std::int64_t { -1 };
    const auto fs = static_cast<float>(s);
    const auto fr = static_cast<float>(r);
    for (std::int64_t i = 0; i <= k; ++i)
        for (std::int64_t j = 0; j <= k; ++j)
            for (std::int64_t l = 0; l <= k; ++l) {
                const Math::vec3f p(
                    static_cast<float>(i) * fs - fr, static_cast<float>(j) * fs - fr, static_cast<float>(l) * fs - fr);
                const double squared = static_cast<double>(p[0]) * p[0] + static_cast<double>(p[1]) * p[1]
                    + static_cast<double>(p[2]) * p[2];
                if (squared <= r * r)
                    out.emplace_back(p[0], p[1] - fr, p[2]);
            }
    if (out.empty())
        out.emplace_back(0.0f, static_cast<float>(-s / 2.0), 0.0f);
}

std::size_t RainDropDistribution::indexFromValue(float value)
{
    // ln 0 makes the variate infinite or NaN; converting such a value to an integer is undefined.
    if (std::isnan(value))
        return static_cast<std::size_t>(kMean);
    const float clamped = std::clamp(value, 0.0f, static_cast<float>(kBaseDropCount - 1));
    return static_cast<std::size_t>(std::round(clamped));
}

std::size_t RainDropDistribution::baseDropIndex(std::uint64_t layer) const
{
    if (m_baseDrops.size() < 2 || !(m_maxDropDiameter > m_minDropDiameter))
        return 0;
    const Math::vec2f u = m_sampler.samplePoint(5 * layer);
    const float twoPi = 6.2831855f;
    const float value = std::cos(twoPi * u[0]) * std::sqrt(-2.0f * std::log(u[1])) * static_cast<float>(m_deviation)
        + static_cast<float>(m_mean);
    return std::min(indexFromValue(value), m_baseDrops.size() - 1);
}

const RainDropDistribution::Drop& RainDropDistribution::getRandomBaseDrop() const
{
    static const Drop kNone;
    if (m_baseDrops.empty())
        return kNone;
    return m_baseDrops[baseDropIndex(m_owner->layerCount())];
}

} // namespace Merix::Core
