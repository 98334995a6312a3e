#pragma once

#include "core/fields/drag_force.h"
#include "core/fields/vector_field.h"
#include "core/units/unit.h"

#include <string>
#include <vector>

namespace Merix::Core {

/// A drag force whose air velocity comes from imported wind samples placed by the node's transform: the sample
/// at the particle's local position, in the field's local axes, and the drag force's "velocity" where the data
/// end or while no data file is set. Without "applyForceEverywhere" the drag acts inside the data box only, in
/// place of the drag force's unit cube. Solids get nothing.
///
/// Threads: localVelocity, worldVector and worldIsInside only read and run concurrently in particle and
/// visualiser loops; setters, the transform sync and resampling run on the editing thread.
class AirFlow : public DragForce, public VectorField
{
    Q_OBJECT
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
    explicit AirFlow(PluginFactory* factory = nullptr);
    /// Empties the "VectorField" output (peers drop their links) and takes it out of the node's slots.
    ~AirFlow() override;

    using DragForce::addProperty;
    using DragForce::propertyMetaInfo;
    using DragForce::setPropertyGroupEnabled;
    using DragForce::setShowInPropertyEditor;

    /// The imported data and their settings.
    VectorField& vectorField() { return *this; }

    Utility::MemoryConsumption memoryConsumption() const override;
    /// The drag force's records, the vector field's, then the field's own texts of them.
    void addProperties() override;
    void addPropertyGroups() override;
    using DragForce::addPropertyGroups;
    void enableDisableProperties() override;
    void updateProperties() override;
    /// The drag force's set-up (with this data box), then the first resampling.
    bool initInstance(Constants::InitMode mode) override;
    /// The data box (storage boxes) in the local frame; whether it is valid.
    bool updateAABB() override;
    /// The arrows, when there are any.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    /// The drag force's setter (notifying on a change only); then, changed or not, the vector field's default
    /// vector, a rebuild mark and a resampling once initialised.
    void setVelocity(const Math::vec3d& velocity) override;
    /// Emits applyTensorEverywhereChanged on a change only.
    void setApplyForceEverywhere(bool everywhere) override;
    /// The imported sample at the local position; the "velocity" where the data end or without a data file.
    Math::vec3f localVelocity(const Math::vec3d& localPosition) const override;
    void enableDisableSubgroups() override;

    std::string quantityName() const override;
    TensorFieldEnums::QuantityType quantityType() const override;
    QString getColorGradientLabel() const override;
    Units::Unit getColorGradientUnit() const override;
    bool worldIsInside(const Math::vec3d& worldPosition) const override;
    Math::vec3f worldVector(const Math::vec3d& worldPosition) const override;

Q_SIGNALS:
    void wasResampled() override;
    void applyTensorEverywhereChanged() override;

private:
    Units::Unit m_valueUnit;
};

} // namespace Merix::Core
