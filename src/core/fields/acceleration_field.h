#pragma once

#include "core/field_interfaces/force_field.h"
#include "core/fields/vector_field.h"
#include "core/units/unit.h"
#include "core/utility/math/matrix.h"

#include <string>
#include <vector>

namespace Merix::Core {

/// Accelerates liquid particles by imported acceleration samples placed by the node's transform: the sample at
/// the particle's local position, in the field's own axes. Where the data end the field applies its default
/// acceleration ("acceleration", also what it gives while no data file is set), or nothing without
/// "applyAccelerationEverywhere". Solids get their mass times the default acceleration.
///
/// "acceleration" and "accelerationX" to "accelerationZ" are the field's default acceleration here, not the
/// placed object's motion acceleration, which stays 0.
///
/// Threads: acceleration(position, velocity), worldVector and worldIsInside only read the cached matrix, the
/// flag, the box and the storages, and run concurrently in particle and visualiser loops; setters, the transform
/// sync and resampling run on the editing thread.
class AccelerationField : public ForceField, public VectorField
{
    Q_OBJECT
    Q_PROPERTY(Merix::Math::vec3d acceleration READ defaultAcceleration WRITE setDefaultAcceleration NOTIFY
            accelerationChanged)
    Q_PROPERTY(double accelerationX READ accelerationX WRITE setAccelerationX STORED false)
    Q_PROPERTY(double accelerationY READ accelerationY WRITE setAccelerationY STORED false)
    Q_PROPERTY(double accelerationZ READ accelerationZ WRITE setAccelerationZ STORED false)
    Q_PROPERTY(bool applyAccelerationEverywhere READ applyAccelerationEverywhere WRITE setApplyAccelerationEverywhere)
    Q_PROPERTY(Merix::Math::vec3d vectorOffset READ vectorOffset WRITE setVectorOffset)
    Q_PROPERTY(bool normalizeArrows READ normalizeArrows WRITE setNormalizeArrows)
    Q_PROPERTY(double arrowScale READ arrowScale WRITE setArrowScale)
    Q_PROPERTY(Merix::Core::FilePath tensorFieldPath READ tensorFieldPath WRITE setTensorFieldPath)
    Q_PROPERTY(QString transientFilesPattern READ transientFilesPattern WRITE setTransientFilesPattern)
    Q_PROPERTY(bool showSamplePoints READ showSamplePoints WRITE setShowSamplePoints)
    Q_PROPERTY(double cellSize READ cellSize WRITE setCellSize)
    Q_PROPERTY(Merix::Core::TrilinearInterpolationGrid::SampleDiscarding discardSamples READ discardSamples WRITE
            setDiscardSamples)
    Q_PROPERTY(double allowedDeviationFactor READ allowedDeviationFactor WRITE setAllowedDeviationFactor)
    Q_PROPERTY(double discardingValue READ discardingValue WRITE setDiscardingValue)
    Q_PROPERTY(int numLodLevels READ numLodLevels WRITE setNumLodLevels)
    Q_PROPERTY(int cellLimit READ cellLimit WRITE setCellLimit)
    Q_PROPERTY(Merix::Core::TensorField::TensorStorageImplementation tensorStorageImplementation READ
            tensorStorageImplementation WRITE setTensorStorageImplementation)
    Q_PROPERTY(double dataStartTimeLimit READ dataStartTimeLimit WRITE setDataStartTimeLimit)
    Q_PROPERTY(double dataEndTimeLimit READ dataEndTimeLimit WRITE setDataEndTimeLimit)
    Q_PROPERTY(double dataStartTime READ startTime WRITE setStartTime)
    Q_PROPERTY(double dataEndTime READ endTime WRITE setEndTime)
    Q_PROPERTY(double offset READ timeOffset WRITE setTimeOffset)
    Q_PROPERTY(double duration READ duration WRITE setDuration)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Merix::Core::Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Merix::Core::Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Merix::Core::Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    explicit AccelerationField(PluginFactory* factory = nullptr);
    /// Empties the "VectorField" output (peers drop their links) and takes it out of the node's slots.
    ~AccelerationField() override;

    using ForceField::addProperty;
    using ForceField::propertyMetaInfo;
    using ForceField::setPropertyGroupEnabled;
    using ForceField::setShowInPropertyEditor;

    Utility::MemoryConsumption memoryConsumption() const override;
    /// The placed object's records, the vector field's, then "acceleration" (replacing the motion record of the
    /// name) and the field's own names of the vector-field records.
    void addProperties() override;
    void addPropertyGroups() override;
    using ForceField::addPropertyGroups;
    void enableDisableProperties() override;
    void updateProperties() override;
    /// The placed object's set-up; then the data box, the cached matrix and the first resampling.
    bool initInstance(Constants::InitMode mode) override;
    /// The data box (storage boxes) in the local frame; whether it is valid.
    bool updateAABB() override;
    /// The arrows, when there are any.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    /// Caches the inverse world transform; runs inside the world-transform update.
    void syncWithWorldTransform() override;
    /// acceleration(position, velocity) at the particle, narrowed to single precision, without the base's second
    /// virtual call per particle.
    Math::vec3f particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* data) const override;
    /// The same lookup inlined over the range, with the matrix, the box and the flag read once.
    void particleAccelerations(
        unsigned first, std::span<Math::vec3f> out, AbstractCachedFluidData* data, RangeWrite mode) const override;
    /// The rigid's mass times the default acceleration, no torque.
    ExternalForces computeRigidForce(const Rigid* rigid) const override;
    /// The default acceleration.
    Math::vec3d acceleration() const override;
    /// The sample at the position (default acceleration where the data end), or zero outside the data box
    /// without "applyAccelerationEverywhere"; in the field's own axes; the velocity is not used.
    Math::vec3d acceleration(const Math::vec3d& position, const Math::vec3d& velocity) const override;

    std::string quantityName() const override;
    TensorFieldEnums::QuantityType quantityType() const override;
    QString getColorGradientLabel() const override;
    Units::Unit getColorGradientUnit() const override;
    bool worldIsInside(const Math::vec3d& worldPosition) const override;
    Math::vec3f worldVector(const Math::vec3d& worldPosition) const override;

    bool applyAccelerationEverywhere() const { return m_applyEverywhere; }
    /// Emits applyTensorEverywhereChanged on a change only.
    void setApplyAccelerationEverywhere(bool everywhere);
    const Math::matrix44d& worldToField() const { return m_worldToField; }

public Q_SLOTS:
    /// Refuses (ReturnNotChanged) a component that is negative, below 2.2e-15 in magnitude or not a number: the
    /// lookup needs an invertible world transform.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    Math::vec3d defaultAcceleration() const { return m_defaultAcceleration; }
    double accelerationX() const { return m_defaultAcceleration[0]; }
    double accelerationY() const { return m_defaultAcceleration[1]; }
    double accelerationZ() const { return m_defaultAcceleration[2]; }
    /// Always hands the value to the vector field, resamples (once initialised) and emits accelerationChanged,
    /// also for the current value.
    void setDefaultAcceleration(const Math::vec3d& acceleration);
    /// An equal component changes nothing.
    void setAccelerationX(double x);
    void setAccelerationY(double y);
    void setAccelerationZ(double z);

Q_SIGNALS:
    void accelerationChanged(const Merix::Math::vec3d& acceleration);
    void applyTensorEverywhereChanged() override;
    void wasResampled() override;

protected:
    bool namesMotionAcceleration() const override;

private:
    Units::Unit m_valueUnit;
    Math::vec3d m_defaultAcceleration { 0.0, 0.0, 0.0 };
    Math::matrix44d m_worldToField;
    bool m_applyEverywhere = true;
};

} // namespace Merix::Core
