#pragma once

#include "core/field_interfaces/tensor_field_interface.h"
#include "core/units/unit.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <array>
#include <functional>
#include <string>

namespace Merix::Core {

class Object;
class StatisticRegisterItemBase;

/// The physical quantity a point cloud carries: which one, whether it has three components, the unit the engine
/// works with, the texts its owner shows for the component columns and the unit, and the owner's minimum and
/// maximum statistics of it. A kind registers its two statistics on construction and removes them on
/// destruction, so one owner holds at most one kind of each quantity at a time.
class PointCloudResourceQuantityInterface
{
public:
    explicit PointCloudResourceQuantityInterface(Object* owner);
    PointCloudResourceQuantityInterface(const PointCloudResourceQuantityInterface&) = delete;
    PointCloudResourceQuantityInterface& operator=(const PointCloudResourceQuantityInterface&) = delete;
    /// Runs the cleanup callback: the kind's statistics leave the owner.
    virtual ~PointCloudResourceQuantityInterface();

    virtual std::string quantityName() const = 0;
    virtual TensorFieldEnums::QuantityType quantityType() const = 0;
    virtual bool isVector() const = 0;
    virtual Units::Unit internalUnit() const = 0;
    /// Records the range of a vector quantity; nothing for a scalar one.
    virtual void log(const Math::vec3f& minimum, const Math::vec3f& maximum);
    /// Records the range of a scalar quantity; nothing for a vector one.
    virtual void log(float minimum, float maximum);

    /// Display names and help texts of the three component column properties (empty for the second and third
    /// of a scalar kind) and the display name of the unit property.
    std::array<QString, 3> m_componentDisplayNames;
    std::array<QString, 3> m_componentHelpTexts;
    QString m_unitDisplayName;

protected:
    /// Registers the minimum and the maximum statistic under the quantity name with the owner and sets the
    /// cleanup callback that unregisters exactly these two.
    template <class Unit, class T>
    void registerRange(const char* separator);
    /// Logs the range into the two statistics.
    template <class T>
    void logRange(const T& minimum, const T& maximum);

    Object* m_owner;
    std::function<void()> m_cleanup;
    StatisticRegisterItemBase* m_minimumItem = nullptr;
    StatisticRegisterItemBase* m_maximumItem = nullptr;
};

class PointCloudResourceVelocity : public PointCloudResourceQuantityInterface
{
public:
    explicit PointCloudResourceVelocity(Object* owner);
    std::string quantityName() const override { return "Velocity"; }
    TensorFieldEnums::QuantityType quantityType() const override { return TensorFieldEnums::Velocity; }
    bool isVector() const override { return true; }
    Units::Unit internalUnit() const override;
    void log(const Math::vec3f& minimum, const Math::vec3f& maximum) override;
    using PointCloudResourceQuantityInterface::log;
};

class PointCloudResourceTemperature : public PointCloudResourceQuantityInterface
{
public:
    explicit PointCloudResourceTemperature(Object* owner);
    std::string quantityName() const override { return "Temperature"; }
    TensorFieldEnums::QuantityType quantityType() const override { return TensorFieldEnums::Temperature; }
    bool isVector() const override { return false; }
    Units::Unit internalUnit() const override;
    void log(float minimum, float maximum) override;
    using PointCloudResourceQuantityInterface::log;
};

class PointCloudResourceHeatflux : public PointCloudResourceQuantityInterface
{
public:
    explicit PointCloudResourceHeatflux(Object* owner);
    std::string quantityName() const override { return "Heat flux"; }
    TensorFieldEnums::QuantityType quantityType() const override { return TensorFieldEnums::HeatFlux; }
    bool isVector() const override { return false; }
    Units::Unit internalUnit() const override;
    void log(float minimum, float maximum) override;
    using PointCloudResourceQuantityInterface::log;
};

class PointCloudResourceHeatTransferCoefficient : public PointCloudResourceQuantityInterface
{
public:
    explicit PointCloudResourceHeatTransferCoefficient(Object* owner);
    std::string quantityName() const override { return "Heat transfer coefficient"; }
    TensorFieldEnums::QuantityType quantityType() const override { return TensorFieldEnums::HeatTransferCoefficient; }
    bool isVector() const override { return false; }
    Units::Unit internalUnit() const override;
    void log(float minimum, float maximum) override;
    using PointCloudResourceQuantityInterface::log;
};

} // namespace Merix::Core
