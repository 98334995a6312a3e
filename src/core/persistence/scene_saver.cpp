#include "core/persistence/scene_saver.h"

#include "core/objects/frame_info.h"
#include "core/objects/variant_ids.h"
#include "core/persistence/atomic_variant_serializer.h"
#include "core/utility/color32.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QVariant>
#include <QtCore/QXmlStreamWriter>

#include <cstdint>
#include <initializer_list>

namespace Merix::Core {

namespace {

/// The value as T: directly, else through Qt's conversion to the id; `fallback` when Qt has none.
template <class T>
T valueAs(const QVariant& value, int id, const T& fallback)
{
    if (value.userType() == id)
        return value.value<T>();
    QVariant copy = value;
    return copy.convert(id) ? copy.value<T>() : fallback;
}

void writeNumber(QXmlStreamWriter& writer, const char* name, double number)
{
    writer.writeAttribute(QLatin1String(name), QString::number(number, 'g', 6));
}

template <class V>
void writeComponents(QXmlStreamWriter& writer, const V& value, std::initializer_list<const char*> names)
{
    int i = 0;
    for (const char* name : names)
        writeNumber(writer, name, static_cast<double>(value[i++]));
}

template <class Q>
void writeQuaternion(QXmlStreamWriter& writer, const Q& q)
{
    writeNumber(writer, "x", static_cast<double>(q.x()));
    writeNumber(writer, "y", static_cast<double>(q.y()));
    writeNumber(writer, "z", static_cast<double>(q.z()));
    writeNumber(writer, "w", static_cast<double>(q.w()));
}

void writeInteger(QXmlStreamWriter& writer, const char* name, std::int64_t number)
{
    writer.writeAttribute(QLatin1String(name), QString::number(number));
}

} // namespace

void SceneSaver::writeQVariantToXML(QXmlStreamWriter& writer, const QVariant& value, const QMetaProperty& property)
{
    if (const std::optional<QString> text = AtomicVariantSerializer::serialize(value, property)) {
        writer.writeAttribute(QStringLiteral("val"), *text);
        return;
    }
    if (value.type() != QVariant::UserType)
        return;
    const VariantIds& ids = *VariantIds::Instance();
    const int type = property.userType();
    const auto is = [type](std::int32_t id) { return id != 0 && type == id; };
    if (is(ids.m_Vec3f))
        writeComponents(writer, valueAs(value, type, Math::vec3f(0.0f, 0.0f, 0.0f)), { "x", "y", "z" });
    else if (is(ids.m_Vec3d))
        writeComponents(writer, valueAs(value, type, Math::vec3d(0.0, 0.0, 0.0)), { "x", "y", "z" });
    else if (is(ids.m_Vec4f))
        writeComponents(writer, valueAs(value, type, Math::vec4f(0.0f, 0.0f, 0.0f, 0.0f)), { "x", "y", "z", "w" });
    else if (is(ids.m_Vec4d))
        writeComponents(writer, valueAs(value, type, Math::vec4d(0.0, 0.0, 0.0, 0.0)), { "x", "y", "z", "w" });
    else if (is(ids.m_Quatf))
        writeQuaternion(writer, valueAs(value, type, Math::quatf()));
    else if (is(ids.m_Quatd))
        writeQuaternion(writer, valueAs(value, type, Math::quatd()));
    else if (is(ids.m_Eulerf))
        writeComponents(writer, valueAs(value, type, Math::eulerf()), { "phi", "theta", "psi" });
    else if (is(ids.m_Eulerd))
        writeComponents(writer, valueAs(value, type, Math::eulerd()), { "phi", "theta", "psi" });
    else if (is(ids.m_SymmetricMatrix33d))
        writeComponents(
            writer, valueAs(value, type, Math::SymmetricMatrix33d()), { "xx", "xy", "xz", "yy", "yz", "zz" });
    else if (is(ids.m_FrameInfo)) {
        const FrameInfo info = valueAs(value, type, FrameInfo());
        writeInteger(writer, "first", info.first);
        writeInteger(writer, "last", info.last);
        writeInteger(writer, "complete", info.complete ? 1 : 0);
    } else if (is(ids.m_Color32)) {
        const Color32 color = qvariant_cast<Color32>(value);
        writeInteger(writer, "r", color.red());
        writeInteger(writer, "g", color.green());
        writeInteger(writer, "b", color.blue());
        writeInteger(writer, "a", color.alpha());
    }
}

} // namespace Merix::Core
