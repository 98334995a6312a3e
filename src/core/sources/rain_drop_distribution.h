#pragma once

namespace Merix::Core {

class Object;

/// The sizes of the drops an area source emits in rain mode. Its drop sampling is not built yet.
class RainDropDistribution
{
public:
    /// `owner` is the source whose property editor shows the diameters.
    explicit RainDropDistribution(Object* owner);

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

private:
    Object* m_owner;
    bool m_specifyDropDiameters = false;
    double m_minDropDiameter = 0.001;
    double m_maxDropDiameter = 0.004;
    bool m_resample = true;
};

} // namespace Merix::Core
