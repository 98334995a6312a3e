#include "core/fields/point_cloud_quantity.h"

#include "core/objects/object.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/statistic_user.h"
#include "core/units/unit_types.h"

#include <units.h>

#include <type_traits>

namespace Merix::Core {

namespace {

using Identifier = StatisticMetaInfo::Identifier;

} // namespace

PointCloudResourceQuantityInterface::PointCloudResourceQuantityInterface(Object* owner)
    : m_owner(owner)
{ }

PointCloudResourceQuantityInterface::~PointCloudResourceQuantityInterface()
{
    if (m_cleanup)
        m_cleanup();
}

void PointCloudResourceQuantityInterface::log(const Math::vec3f&, const Math::vec3f&) { }

void PointCloudResourceQuantityInterface::log(float, float) { }

template <class Unit, class T>
void PointCloudResourceQuantityInterface::registerRange(const char* separator)
{
    if (!m_owner)
        return;
    const std::string name = quantityName();
    m_minimumItem = m_owner->registerStatistic<Unit, T>(Identifier(name, StatisticType::Minimum()), separator);
    try {
        m_maximumItem = m_owner->registerStatistic<Unit, T>(Identifier(name, StatisticType::Maximum()), separator);
    } catch (...) {
        m_owner->unregisterStatistics({ m_minimumItem });
        throw;
    }
    Object* owner = m_owner;
    const StatisticRegisterItemBase* minimum = m_minimumItem;
    const StatisticRegisterItemBase* maximum = m_maximumItem;
    m_cleanup = [owner, minimum, maximum] { owner->unregisterStatistics({ minimum, maximum }); };
}

template <class T>
void PointCloudResourceQuantityInterface::logRange(const T& minimum, const T& maximum)
{
    const auto logOne = [](StatisticRegisterItemBase* item, const T& value) {
        if (!item)
            return;
        item->updateForAverageReduction();
        if constexpr (std::is_same_v<T, float>)
            item->logFloat(value);
        else
            item->logVec(value);
    };
    logOne(m_minimumItem, minimum);
    logOne(m_maximumItem, maximum);
}

PointCloudResourceVelocity::PointCloudResourceVelocity(Object* owner)
    : PointCloudResourceQuantityInterface(owner)
{
    m_componentDisplayNames = { QStringLiteral("velocity x column"), QStringLiteral("velocity y column"),
        QStringLiteral("velocity z column") };
    m_componentHelpTexts = { QStringLiteral("Identifies the column containing the velocity x component."),
        QStringLiteral("Identifies the column containing the velocity y component."),
        QStringLiteral("Identifies the column containing the velocity z component.") };
    m_unitDisplayName = QStringLiteral("velocity unit");
    registerRange<units::velocity::meters_per_second, Math::vec3f>("");
}

Units::Unit PointCloudResourceVelocity::internalUnit() const
{
    return units::velocity::meters_per_second();
}

void PointCloudResourceVelocity::log(const Math::vec3f& minimum, const Math::vec3f& maximum)
{
    logRange(minimum, maximum);
}

PointCloudResourceTemperature::PointCloudResourceTemperature(Object* owner)
    : PointCloudResourceQuantityInterface(owner)
{
    m_componentDisplayNames[0] = QStringLiteral("temperature column");
    m_componentHelpTexts[0] = QStringLiteral("Identifies the column containing the temperature.");
    m_unitDisplayName = QStringLiteral("temperature unit");
    registerRange<units::temperature::celsius, float>(" ");
}

Units::Unit PointCloudResourceTemperature::internalUnit() const
{
    return units::temperature::celsius();
}

void PointCloudResourceTemperature::log(float minimum, float maximum)
{
    logRange(minimum, maximum);
}

PointCloudResourceHeatflux::PointCloudResourceHeatflux(Object* owner)
    : PointCloudResourceQuantityInterface(owner)
{
    m_componentDisplayNames[0] = QStringLiteral("heat flux column");
    m_componentHelpTexts[0] = QStringLiteral("Identifies the column containing the heat flux.");
    m_unitDisplayName = QStringLiteral("heat flux unit");
    registerRange<Units::Types::WattsPerSquareMeter, float>(" ");
}

Units::Unit PointCloudResourceHeatflux::internalUnit() const
{
    return Units::Types::WattsPerSquareMeter();
}

void PointCloudResourceHeatflux::log(float minimum, float maximum)
{
    logRange(minimum, maximum);
}

PointCloudResourceHeatTransferCoefficient::PointCloudResourceHeatTransferCoefficient(Object* owner)
    : PointCloudResourceQuantityInterface(owner)
{
    m_componentDisplayNames[0] = QStringLiteral("heat transfer coefficient column");
    m_componentHelpTexts[0] = QStringLiteral("Identifies the column containing the heat transfer coefficient.");
    m_unitDisplayName = QStringLiteral("heat transfer coefficient unit");
    registerRange<Units::Types::WattsPerSquareMeterKelvin, float>(" ");
}

Units::Unit PointCloudResourceHeatTransferCoefficient::internalUnit() const
{
    return Units::Types::WattsPerSquareMeterKelvin();
}

void PointCloudResourceHeatTransferCoefficient::log(float minimum, float maximum)
{
    logRange(minimum, maximum);
}

} // namespace Merix::Core
