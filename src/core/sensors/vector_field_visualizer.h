#pragma once

#include "core/objects/connections.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/units/unit.h"

#include <string>

namespace Merix::Core {

class StatisticRegisterItemBase;
class VectorField;

/// A plane that shows a slice through the vector field of the one air flow or acceleration field connected to
/// its input "VectorField": each cell holds the length of the field's vector at its centre (cells outside the
/// field stay invalid), and the smallest and largest length are logged as statistics named after the field's
/// colour-gradient label. It takes no particles.
class VectorFieldVisualizer : public DataFieldWrapper<float>
{
    Q_OBJECT

public:
    explicit VectorFieldVisualizer(PluginFactory* factory = nullptr);
    ~VectorFieldVisualizer() override;

    void addPropertyGroups() override;
    using DataFieldWrapper<float>::addPropertyGroups;
    /// The placed object's initialisation; when it succeeds, one update at once.
    bool initInstance(Constants::InitMode mode) override;
    bool setMembersAccordingToUpAxis() override { return true; }
    int asymmetricScaleDimensionsBitmask() override { return 5; }

    VectorFieldSlot::Input& vectorFieldInputSlot() { return m_vectorFieldSlot; }
    /// The vector field of the connected owner, or null.
    VectorField* connectedVectorField() const;

    /// Connects (removes) the owner's resampling, "apply everywhere" and world-transform signals.
    void makeUpdateConnections(Spatial* owner);
    void removeUpdateConnections(Spatial* owner);
    /// Replaces the minimum and maximum statistics by ones named `name` in `unit`.
    void reregisterStatistics(const std::string& name, const Units::Unit& unit);

public Q_SLOTS:
    /// While the lazy-update flag is set: the cells sampled anew from the connected field (a lookup that throws
    /// reaches the caller), the image and the statistics; inactive or unconnected, an empty slice.
    void update(const Merix::Core::SceneState* state, double deltaTime = 0.0) override;

private Q_SLOTS:
    /// A field on grid storage gives the plane ten cells per field cell; marks the update.
    void vectorFieldChanged();

private:
    VectorFieldSlot::Input m_vectorFieldSlot;
    StatisticRegisterItemBase* m_minimumStatistic = nullptr;
    StatisticRegisterItemBase* m_maximumStatistic = nullptr;
};

} // namespace Merix::Core
