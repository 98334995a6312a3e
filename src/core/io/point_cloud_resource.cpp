#include "core/io/point_cloud_resource.h"

#include "core/units/unit_types.h"

#include <optional>
#include <string_view>
#include <utility>

namespace Merix::Core {

namespace {

std::optional<TensorFieldEnums::QuantityType> quantityOfCategory(const std::string& category)
{
    using Q = TensorFieldEnums::QuantityType;
    static constexpr std::pair<std::string_view, Q> kCategories[] = {
        { "acceleration", Q::Acceleration },
        { "temperature", Q::Temperature },
        { "velocity", Q::Velocity },
        { "heat_flux", Q::HeatFlux },
        { "heat_transfer_coefficient", Q::HeatTransferCoefficient },
    };
    for (const auto& [name, quantity] : kCategories)
        if (name == category)
            return quantity;
    return std::nullopt;
}

} // namespace

PointCloudResource::PointCloudResource(PluginFactory* factory)
    : m_positionalUnit(units::length::meters())
    , m_quantityUnit(units::temperature::kelvin())
{
    setFactory(factory);
}

PointCloudResource::~PointCloudResource() = default;

void PointCloudResource::setPositionalUnit(const Units::Unit& unit)
{
    m_positionalUnit = unit;
    m_pointDataOutdated = true;
}

void PointCloudResource::setQuantityUnit(const Units::Unit& unit)
{
    m_quantityUnit = unit;
    if (const auto quantity = quantityOfCategory(unit.category().name()); quantity && *quantity != m_quantityType)
        m_quantityType = *quantity;
    enableDisableProperties();
    setStatisticsChanged();
}

bool PointCloudResource::handleLegacyColumnNames(const QString&, unsigned, bool)
{
    return false;
}

} // namespace Merix::Core
