#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/objects/color_gradient_interface.h"

#include <QtCore/QString>

#include <cstddef>
#include <functional>

namespace Merix::Core {

class Object;
class ParticleArray;
class ParticleProvider;

/// The display side of a particle set: its colour mapper and legend label, and the colouring of every particle
/// by a value into the "Color" column of the particles' buffer sets.
class ParticleRenderable : public ColorGradientInterfaceImpl
{
public:
    /// The default blue-green-red mapper over [0, 1]; colouring sets its range.
    ParticleRenderable();
    ~ParticleRenderable() override;

    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    QString getColorGradientLabel() const override { return m_colorGradientLabel; }
    bool showColorGradient() const override;
    /// Does nothing unless the particle set colours itself.
    virtual void colorizeParticles();
    /// The particles that rendering and colouring iterate.
    virtual const ParticleProvider* getRenderingParticleProvider() const = 0;
    /// The constant one, modifiable.
    virtual ParticleProvider* getRenderingParticleProvider();
    /// 0: rendering shows every particle.
    virtual double getMaxParticleDownsamplingVolumeError() const;
    /// The rendering provider's particle count.
    virtual std::size_t numRenderedParticles() const;

    ColorMapper& colorMapper() { return m_colorMapper; }
    /// Whether colouring applies its value range to the colour mapper (true after construction).
    bool setsColorMapperRange() const { return m_setColorMapperRange; }
    void setSetsColorMapperRange(bool setsRange) { m_setColorMapperRange = setsRange; }

    /// Takes `label` as the legend label, applies [min, max] to the mapper when allowed, then writes the mapped
    /// colour of value(array, j) for every particle j of every chunk of the rendering provider into the
    /// Color32 column "Color" of the chunk's array, chunks in parallel. A disabled "Color" column has no storage
    /// and counts as missing.
    /// Failures of the column lookup ("Buffer Color does not exist!", "Buffer has wrong type!") come before any colour
    /// is written; an exception of `value` stops the colouring and reaches the caller.
    void colorizeGeneric(
        const QString& label, float min, float max, const std::function<float(ParticleArray&, unsigned int)>& value);

    /// The "Color" column no longer matches the particles (their count or values changed).
    bool m_colorsOutdated = false;

protected:
    // The colour-map settings that particle sets offer as properties.
    /// Registers "automaticRange", the three range values and colours and "coloringExponent" on `owner` (the
    /// particle set itself) in the group "Coloring", then updateColorRangeWritable.
    void addColorMapProperties(Object& owner) const;
    /// The three range properties of `owner` are writable exactly while the range is not automatic.
    void updateColorRangeWritable(Object& owner) const;
    /// Stores `value` as the value of key `key` unless it equals it (a NaN equals nothing); true when stored.
    bool storeColorKeyValue(std::size_t key, double value);
    /// The same for the mapper's exponent.
    bool storeColorExponent(double exponent);

    ColorMapper m_colorMapper;
    QString m_colorGradientLabel;
    bool m_setColorMapperRange = true;
};

} // namespace Merix::Core
