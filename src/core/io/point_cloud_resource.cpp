#include "core/io/point_cloud_resource.h"

#include "core/parallel/op_list.h"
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
    addBuiltInSlot(&m_tensorFieldOutput);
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

std::string PointCloudResource::quantityName() const
{
    switch (m_quantityType) {
    case TensorFieldEnums::Acceleration:
        return "acceleration";
    case TensorFieldEnums::Temperature:
        return "temperature";
    case TensorFieldEnums::Velocity:
        return "velocity";
    case TensorFieldEnums::HeatFlux:
        return "heat flux";
    case TensorFieldEnums::HeatTransferCoefficient:
        return "heat transfer coefficient";
    }
    return {};
}

Units::Unit PointCloudResource::internalQuantityUnit() const
{
    switch (m_quantityType) {
    case TensorFieldEnums::Temperature:
        return Units::Unit(units::temperature::celsius());
    case TensorFieldEnums::HeatFlux:
        return Units::Unit(Units::Types::WattsPerSquareMeter {});
    default:
        return m_quantityUnit;
    }
}

void PointCloudResource::exportScalarToBuffer(double fallback, unsigned long count,
    BufferSet::TempTypedBufferRef<const Math::vec3f> positions, BufferSet::TypedBufferRef<float>& target) const
{
    const Units::Unit internal = internalQuantityUnit();
    const double cloudFallback = internal.convertTo(m_quantityUnit, fallback);
    const Math::vec3f* points = positions.data();
    float* values = target.data();
    if (count == 0 || !points || !values)
        return;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(count, [&](std::size_t i) {
        values[i] = static_cast<float>(m_quantityUnit.convertTo(internal, scalarAt(points[i], cloudFallback)));
    });
    list.execute();
}

bool PointCloudResource::handleLegacyColumnNames(const QString&, unsigned, bool)
{
    return false;
}

} // namespace Merix::Core
