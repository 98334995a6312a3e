#include "core/objects/composite_property_helper.h"

#include "core/objects/object.h"

#include <QtCore/QMetaProperty>

#include <initializer_list>

namespace Merix::Core {

namespace {

bool isOneOf(int userType, std::initializer_list<std::int32_t> ids)
{
    if (userType == 0)
        return false;
    for (const std::int32_t id : ids)
        if (id == userType)
            return true;
    return false;
}

bool isCompositeUserType(int userType)
{
    const VariantIds& ids = *VariantIds::Instance();
    return isOneOf(userType,
        { ids.m_Vec3f, ids.m_Vec3d, ids.m_Vec4f, ids.m_Vec4d, ids.m_Eulerf, ids.m_Eulerd, ids.m_SymmetricMatrix33d });
}

/// The value as T; zeros when it does not convert.
template <class T>
T toComposite(const QVariant& value)
{
    QVariant converted(value);
    if (!converted.convert(qMetaTypeId<T>()))
        return T {};
    return converted.value<T>();
}

/// The value as the component type S; 0 when it does not convert.
template <class S>
S toScalar(const QVariant& value)
{
    QVariant converted(value);
    if (!converted.convert(qMetaTypeId<S>()))
        return S(0);
    return converted.value<S>();
}

template <class T>
using ScalarOf = std::remove_cvref_t<decltype(std::declval<const T&>()[0])>;

/// The name without `postfix` when the object has a property of that name and one of the types; only the
/// first postfix of the list that the name ends with is tried.
QString stageBase(const QObject* object, const QString& atomicName, const QStringList& postfixes,
    std::initializer_list<std::int32_t> types)
{
    for (const QString& postfix : postfixes) {
        if (!atomicName.endsWith(postfix))
            continue;
        const QString base = atomicName.left(atomicName.size() - postfix.size());
        const QMetaObject* meta = object->metaObject();
        const int index = meta->indexOfProperty(base.toUtf8().constData());
        if (index >= 0 && isOneOf(meta->property(index).userType(), types))
            return base;
        return {};
    }
    return {};
}

} // namespace

bool CompositePropertyHelper::isCompositeDatastructure(const QMetaProperty& property)
{
    return property.type() == QVariant::UserType && isCompositeUserType(property.userType());
}

QStringList CompositePropertyHelper::propertyNamesForCompositeDatastructure(const QMetaProperty& property)
{
    if (!isCompositeDatastructure(property))
        return {};
    const QStringList postfixes = doForDatatype(
        property.userType(), []<class T>(std::type_identity<T>) { return getAtomicPropertyPostfixes<T>(); });
    const QString name = QString::fromUtf8(property.name());
    QStringList names;
    for (const QString& postfix : postfixes)
        names.append(name + postfix);
    return names;
}

QString CompositePropertyHelper::atomicToCompositeProperty(const QObject* object, const QString& atomicName)
{
    const VariantIds& ids = *VariantIds::Instance();
    QString base = stageBase(object, atomicName, getAtomicPropertyPostfixesForVec4(),
        { ids.m_Vec3f, ids.m_Vec3d, ids.m_Vec4f, ids.m_Vec4d });
    if (base.isEmpty())
        base = stageBase(object, atomicName, getAtomicPropertyPostfixesForEuler(), { ids.m_Eulerf, ids.m_Eulerd });
    if (base.isEmpty())
        base = stageBase(
            object, atomicName, getAtomicPropertyPostfixesForCompressedSymmetricMatrix(), { ids.m_SymmetricMatrix33d });
    return base;
}

std::pair<int, QString> CompositePropertyHelper::convertDisplayNameToPropertyName(
    const Object* object, const QString& name)
{
    const QMetaObject* meta = object->metaObject();
    const QMap<int, PropertyMetaInfo>& infos = object->propertyMetaInfos();
    const auto lookUp = [meta, &infos](const QString& candidate) -> std::pair<int, QString> {
        const int index = meta->indexOfProperty(candidate.toUtf8().constData());
        if (index < 0) {
            for (auto info = infos.cbegin(); info != infos.cend(); ++info)
                if (info->merixpyName().compare(candidate, Qt::CaseInsensitive) == 0)
                    return { info.key(), QString::fromUtf8(meta->property(info.key()).name()) };
        }
        return { infos.contains(index) ? index : -1, candidate };
    };

    const std::pair<int, QString> direct = lookUp(name);
    if (direct.first >= 0)
        return direct;

    static const QStringList kPostfixes = getAtomicPropertyPostfixesForVec4() + getAtomicPropertyPostfixesForEuler()
        + getAtomicPropertyPostfixesForCompressedSymmetricMatrix();
    QString postfix;
    QString base = name;
    for (const QString& candidate : kPostfixes)
        if (name.endsWith(candidate, Qt::CaseInsensitive)) {
            postfix = name.right(candidate.size()).toUpper();
            base = name.left(name.size() - candidate.size()).trimmed();
            break;
        }
    auto [index, resolved] = lookUp(base);
    if (atomicToCompositeProperty(object, resolved + postfix) != resolved)
        index = -1;
    return { index, resolved + postfix };
}

std::vector<QVariant> CompositePropertyHelper::getAtomicValues(const QMetaProperty& property, const QVariant& value)
{
    if (!isCompositeDatastructure(property))
        return { value };
    return doForDatatype(property.userType(), [&value]<class T>(std::type_identity<T>) {
        const T composite = toComposite<T>(value);
        std::vector<QVariant> components;
        components.reserve(T::size());
        for (int i = 0; i < T::size(); ++i)
            components.emplace_back(QVariant::fromValue(composite[i]));
        return components;
    });
}

QVariant CompositePropertyHelper::setAtomicValue(
    const QMetaProperty& property, const QVariant& compositeValue, int index, const QVariant& atomicValue)
{
    const int userType = property.userType();
    return doForDatatype(userType, [&]<class T>(std::type_identity<T>) {
        // An index outside the components would write past the value.
        if (index < 0 || index >= T::size())
            throwCritical<std::domain_error>("Component index " + std::to_string(index) + " is out of range for "
                + std::string(QMetaType::typeName(userType)) + ".");
        T composite = toComposite<T>(compositeValue);
        composite[index] = toScalar<ScalarOf<T>>(atomicValue);
        return QVariant::fromValue(composite);
    });
}

} // namespace Merix::Core
