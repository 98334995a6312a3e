#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/sampling/halton_sampler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class AreaSource;

/// The drops an area source emits in rain mode: 101 base drops (particle clusters) with diameters spread
/// evenly between a minimum and a maximum, picked so that the drop sizes follow a normal distribution.
class RainDropDistribution
{
public:
    using Drop = std::vector<Math::vec3f>;
    static constexpr std::size_t kBaseDropCount = 101;

    /// `owner` is the source whose spacing, particle volume, limit and layer count the drops follow.
    explicit RainDropDistribution(AreaSource* owner);

    /// Registers "specifyDropDiameters", "minDropDiameter" and "maxDropDiameter" on the owner, the diameters
    /// shown only while they are specified.
    void addMetaInfo();

    bool specifyDropDiameters() const { return m_specifyDropDiameters; }
    /// Stores the flag, shows "minDropDiameter" and "maxDropDiameter" exactly when it is on and marks the drops
    /// for resampling.
    void setSpecifyDropDiameters(bool specify);
    double minDropDiameter() const { return m_minDropDiameter; }
    /// Ignored for the current value or one not above 0; raises the maximum to a larger minimum.
    void setMinDropDiameter(double diameter);
    double maxDropDiameter() const { return m_maxDropDiameter; }
    /// Ignored for the current value or one not above 0; lowers the minimum to a smaller maximum.
    void setMaxDropDiameter(double diameter);
    /// The drops must be sampled again before the next emission.
    bool needsResampling() const { return m_resample; }
    void setNeedsResampling() { m_resample = true; }

    /// Rebuilds the drops when they are marked; a drop above the particle limit throws and keeps the mark.
    void resampleBaseDrops();
    /// Rebuilds all base drops and returns the expected volume of one drop. The largest drop is checked against
    /// the owner's particle limit first: a critical message and std::runtime_error, nothing changed.
    double generateBaseDrops();
    /// The lattice points of the source spacing inside a sphere of `diameter` whose top touches y = 0; the
    /// single point (0, −s/2, 0) when none is.
    void generateBaseDrop(double diameter, Drop& out) const;
    /// The base drop for the owner's next drop, chosen by its layer count.
    const Drop& getRandomBaseDrop() const;
    /// The index getRandomBaseDrop picks for layer count `layer`, always within the base drops.
    std::size_t baseDropIndex(std::uint64_t layer) const;
    /// The index nearest to a normal variate `value`, clamped to the base drops; NaN picks the mean.
    static std::size_t indexFromValue(float value);

    double expectedDropVolume() const { return m_expectedDropVolume; }
    const std::vector<Drop>& baseDrops() const { return m_baseDrops; }

private:
    AreaSource* m_owner;
    bool m_specifyDropDiameters = false;
    double m_minDropDiameter = 0.001;
    double m_maxDropDiameter = 0.004;
    std::vector<Drop> m_baseDrops;
    bool m_resample = true;
    double m_mean = 0.0;
    double m_deviation = 1.0;
    SaltedHaltonSampler<2, float> m_sampler { 4096 };
    double m_expectedDropVolume = 0.0;
};

} // namespace Merix::Core
