#pragma once

#include "core/sensors/particle_projection_field.h"
#include "core/units/unit.h"
#include "core/utility/math/quat.h"

namespace Merix::Core {

/// The weighted mean speed of the connected solver's particles over each cell; with projectFirst only the part of
/// each velocity that lies in the plane.
class VelocityProjectionField : public ParticleProjectionField
{
    Q_OBJECT
    Q_PROPERTY(bool projectFirst READ projectFirst WRITE setProjectFirst)

public:
    explicit VelocityProjectionField(PluginFactory* factory = nullptr);
    ~VelocityProjectionField() override;

    bool projectFirst() const { return m_projectFirst; }
    /// Recomputes at once.
    void setProjectFirst(bool on);

    QString getColorGradientLabel() const override { return QStringLiteral("Velocity"); }
    Units::Unit getColorGradientUnit() const override { return m_unit; }
    void registerStatistics() override;
    void addProperties() override;

protected:
    /// The scatter with this class's operations called directly.
    void scatter(ParallelUtils::OpList<>& list, const ScatterSetup& setup) override { scatterAs(*this, list, setup); }
    void initializeField() override;
    void accumulateValue(int i, int j, unsigned particleIndex, const Math::vec3f& q, float weight) override;
    float finalizeValue(int i, int j) override;
    void updateStatistics(float meanValue) override;

private:
    friend class ParticleProjectionField;

    bool m_projectFirst = false;
    Units::Unit m_unit;
    /// The velocities and the inverse world rotation of the current scatter.
    const Math::vec3f* m_velocities = nullptr;
    Math::quatf m_toPlane;
};

} // namespace Merix::Core
