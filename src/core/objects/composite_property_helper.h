#pragma once

#include "core/objects/variant_ids.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/component_postfixes.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QMetaProperty;
class QObject;

namespace Merix::Core {

class Object;

/// Components of vector, Euler-angle and symmetric-matrix properties as atomic sub-properties: the property
/// name followed by a postfix ("positionX", "orientationPHI", "inertiaXY"), as keyframes, CSV import,
/// editors and vector statistics address them. The postfixes themselves are the components' names of
/// ComponentPostfixes.
class CompositePropertyHelper : public ComponentPostfixes
{
public:
    CompositePropertyHelper() = delete;

    /// A property of one of the seven composite types (vec3f, vec3d, vec4f, vec4d, eulerf, eulerd,
    /// SymmetricMatrix33d); quaternions and matrices are not composite.
    static bool isCompositeDatastructure(const QMetaProperty& property);

    /// The atomic names of a composite property in component order; empty for other properties.
    static QStringList propertyNamesForCompositeDatastructure(const QMetaProperty& property);
    /// The composite property of `object` that `atomicName` is a component of; empty when there is none.
    static QString atomicToCompositeProperty(const QObject* object, const QString& atomicName);
    /// Resolves a property name, a scripting name (any case) or a component of either ("position x") to
    /// (property index, property or atomic name); the index is -1 when nothing matches.
    static std::pair<int, QString> convertDisplayNameToPropertyName(const Object* object, const QString& name);
    /// One value per component (float or double); a value of another property as it is. A value that does
    /// not convert to the property's type gives zeros.
    static std::vector<QVariant> getAtomicValues(const QMetaProperty& property, const QVariant& value);
    /// The composite value with component `index` replaced by `atomicValue` (0 when it does not convert). An
    /// index outside the components, or a property that is not composite, logs and throws std::domain_error.
    static QVariant setAtomicValue(
        const QMetaProperty& property, const QVariant& compositeValue, int index, const QVariant& atomicValue);

    /// Calls `fn(std::type_identity<T>{})` for the composite type T of `userType`, testing in the order vec3f,
    /// vec3d, vec4f, vec4d, eulerf, eulerd, SymmetricMatrix33d; any other id logs and throws std::domain_error.
    template <class F>
    static decltype(auto) doForDatatype(int userType, F&& fn)
    {
        const VariantIds& ids = *VariantIds::Instance();
        // Ids are 0 before start-up; no type is composite then.
        if (userType != 0) {
            if (userType == ids.m_Vec3f)
                return fn(std::type_identity<Math::vec3f> {});
            if (userType == ids.m_Vec3d)
                return fn(std::type_identity<Math::vec3d> {});
            if (userType == ids.m_Vec4f)
                return fn(std::type_identity<Math::vec4f> {});
            if (userType == ids.m_Vec4d)
                return fn(std::type_identity<Math::vec4d> {});
            if (userType == ids.m_Eulerf)
                return fn(std::type_identity<Math::eulerf> {});
            if (userType == ids.m_Eulerd)
                return fn(std::type_identity<Math::eulerd> {});
            if (userType == ids.m_SymmetricMatrix33d)
                return fn(std::type_identity<Math::SymmetricMatrix33d> {});
        }
        throwCritical<std::domain_error>("User type ID " + std::to_string(userType) + " not known as composite type.");
    }
};

} // namespace Merix::Core
