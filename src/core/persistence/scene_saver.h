#pragma once

class QMetaProperty;
class QVariant;
class QXmlStreamWriter;

namespace Merix::Core {

/// Writes scene files.
class SceneSaver
{
public:
    /// Writes `value` of `property` as attributes of the element open in `writer`: "val" with its atomic text
    /// (an empty text included), else one attribute per component of the property's composite type ("x", "y",
    /// "z" ...), with 6 significant digits. A value of another type is converted to the property's type first;
    /// when Qt cannot convert it the components are the type's zero (quaternions the identity, a frame range
    /// -1, 0, 0). Types with neither form get no attribute.
    static void writeQVariantToXML(QXmlStreamWriter& writer, const QVariant& value, const QMetaProperty& property);
};

} // namespace Merix::Core
