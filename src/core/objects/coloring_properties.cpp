#include "core/objects/coloring_properties.h"

#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"

#include <QtCore/QString>

namespace Merix::Core::ColoringProperties {

void addThreeKeyProperties(Object& owner, bool automaticRange)
{
    const QString coloring = QStringLiteral("Coloring");
    owner.addProperty(QStringLiteral("automaticRange"), QStringLiteral("automatic range"), coloring,
        QStringLiteral("If true, the coloring range is determined automatically."), false);
    owner.addProperty(QStringLiteral("minColoringRange"), QStringLiteral("min color range"), coloring,
        QStringLiteral("Values lower and equal to this are colorized with the minimum color."), false);
    owner.addProperty(QStringLiteral("midColoringRange"), QStringLiteral("mid color range"), coloring,
        QStringLiteral("Defines the medium value for the coloring range."), false);
    owner.addProperty(QStringLiteral("maxColoringRange"), QStringLiteral("max color range"), coloring,
        QStringLiteral("Values higher and equal to this are colorized with the maximum color."), false);
    owner.addProperty(QStringLiteral("minRangeColor"), QStringLiteral("min color"), coloring,
        QStringLiteral("The minimum color."), false);
    owner.addProperty(QStringLiteral("midRangeColor"), QStringLiteral("mid color"), coloring,
        QStringLiteral("The medium color."), false);
    owner.addProperty(QStringLiteral("maxRangeColor"), QStringLiteral("max color"), coloring,
        QStringLiteral("The maximum color."), false);
    owner.addProperty(QStringLiteral("coloringExponent"), QStringLiteral("exponent"), coloring,
        QStringLiteral("Higher values increase the contrast."), false);
    setRangeWritable(owner, automaticRange);
}

void setRangeWritable(Object& owner, bool automaticRange)
{
    for (const char* name : { "minColoringRange", "midColoringRange", "maxColoringRange" })
        owner.forPropertyIfExisting(
            name, [automaticRange](PropertyMetaInfo* info) { info->m_Writable = !automaticRange; });
}

} // namespace Merix::Core::ColoringProperties
