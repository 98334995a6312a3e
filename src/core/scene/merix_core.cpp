#include "core/scene/merix_core.h"

#include "core/scene/variant_ids.h"
#include "core/utility/build_info.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/math/vec.h"

#include <QtCore/QDateTime>
#include <QtCore/QMetaType>

namespace Merix::Core {

void MerixCore::initializeCore()
{
    // The session log comes first: it is created, then installed as Qt's message handler, so that
    // the rest of start-up is logged. It is added here together with the log itself.
    registerCustomQVariantTypes();
}

void MerixCore::registerCustomQVariantTypes()
{
    VariantIds& ids = *VariantIds::Instance();
    // The order is that of the VariantIds fields; entries of types that are not part of the library
    // yet stay 0 and are filled here when those types arrive ("quatf" ... "SymmetricMatrix33d",
    // "FrameInfo", "TimeDuration", "Unit").
    ids.m_Vec3f = qRegisterMetaType<Math::vec3f>("vec3f");
    ids.m_Vec3d = qRegisterMetaType<Math::vec3d>("vec3d");
    ids.m_Vec4f = qRegisterMetaType<Math::vec4f>("vec4f");
    ids.m_Vec4d = qRegisterMetaType<Math::vec4d>("vec4d");
    ids.m_FilePath = qRegisterMetaType<FilePath>("FilePath");
    ids.m_Color32 = qRegisterMetaType<Color32>("Color32");

    qRegisterMetaType<Constants::ObjectType>("MERIX::ObjectType");
    // Argument types of the log's message signal, for connections across threads.
    qRegisterMetaType<QtMsgType>("QtMsgType");
    qRegisterMetaType<QDateTime>("QDateTime");

    // Equal file paths compare equal as variants; ordering them throws std::logic_error.
    if (!QMetaType::hasRegisteredComparators<FilePath>())
        QMetaType::registerComparators<FilePath>();
}

Version MerixCore::getVersion()
{
    return BuildInfo::buildVersion();
}

} // namespace Merix::Core
