#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QMetaType>

/// Declares TYPE to Qt's meta-type system under the declared name NAME, where that name is not the
/// C++ spelling Q_DECLARE_METATYPE would take ("vec3f" for Merix::Math::vec<3, float>). The type is
/// registered under NAME on its first use as a meta-type; QVariant::typeName() reports NAME. TYPE
/// must not contain a top-level comma (use the alias).
#define MERIX_DECLARE_NAMED_METATYPE(TYPE, NAME)                                                                       \
    QT_BEGIN_NAMESPACE                                                                                                 \
    template <>                                                                                                        \
    struct QMetaTypeId<TYPE>                                                                                           \
    {                                                                                                                  \
        enum { Defined = 1 };                                                                                          \
        static int qt_metatype_id()                                                                                    \
        {                                                                                                              \
            static QBasicAtomicInt metatypeId = Q_BASIC_ATOMIC_INITIALIZER(0);                                         \
            if (const int id = metatypeId.loadAcquire())                                                               \
                return id;                                                                                             \
            /* A non-null dummy registers NAME as the type's own name, not as an alias. */                             \
            const int newId = qRegisterMetaType<TYPE>(NAME, reinterpret_cast<TYPE*>(quintptr(-1)));                    \
            metatypeId.storeRelease(newId);                                                                            \
            return newId;                                                                                              \
        }                                                                                                              \
    };                                                                                                                 \
    QT_END_NAMESPACE
