#pragma once

#include "core/units/unit.h"

#include <QtCore/QString>

namespace Merix::Core {

class ColorMapper;

/// Objects that draw a colour legend.
class ColorGradientInterface
{
public:
    virtual ~ColorGradientInterface();

    virtual const ColorMapper& getColorMapper() const = 0;
    virtual QString getColorGradientLabel() const = 0;
    virtual Units::Unit getColorGradientUnit() const = 0;
    virtual bool showColorGradient() const = 0;
    virtual bool showScientificNumberFormat() const;
};

/// A colour-legend interface that keeps the legend's unit.
class ColorGradientInterfaceImpl : public ColorGradientInterface
{
public:
    /// Dimensionless.
    ColorGradientInterfaceImpl();
    explicit ColorGradientInterfaceImpl(const Units::Unit& unit);

    Units::Unit getColorGradientUnit() const override;

protected:
    Units::Unit m_colorGradientUnit;
};

} // namespace Merix::Core
