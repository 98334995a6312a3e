#pragma once

#include "core/units/unit.h"
#include "core/utility/math/vec.h"

#include <QtCore/QObject>

#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {

/// The kinds of quantity a field answers; the key names are scene-file vocabulary.
class TensorFieldEnums
{
    Q_GADGET

public:
    enum QuantityType : std::int32_t {
        Acceleration = 0,
        Temperature = 1,
        Velocity = 2,
        HeatFlux = 3,
        HeatTransferCoefficient = 4,
    };
    Q_ENUM(QuantityType)
};

/// What other objects sample from a field: a scalar or a vector at a world position. Implementers inherit it
/// beside their scene-object bases and answer through the "TensorField" slot. Queries may run on many threads
/// at once after prepareAccess().
class TensorFieldInterface
{
public:
    virtual ~TensorFieldInterface();

    virtual std::string quantityName() const = 0;
    virtual TensorFieldEnums::QuantityType quantityType() const = 0;
    /// Called once before a run of queries, so that a provider loads and indexes its data once; nothing here.
    virtual void prepareAccess();
    /// Whether the provider accepts imported data.
    virtual bool canImport() const;
    /// The fallback, unchanged.
    virtual double getScalarAtPos(const Math::vec3d& position, const double& fallback) const;
    /// The fallback, unchanged.
    virtual Math::vec3d getVectorAtPos(const Math::vec3d& position, const Math::vec3d& fallback) const;
    /// The unit the provider's positions were given in: the metre.
    virtual Units::Unit positionUnit() const;
    /// The names of the provider's data columns; none here.
    virtual std::vector<std::string> columnNames() const;
};

} // namespace Merix::Core
