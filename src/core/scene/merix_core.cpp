#include "core/scene/merix_core.h"

#include "core/objects/frame_info.h"
#include "core/objects/variant_ids.h"
#include "core/parallel/executable_settings.h"
#include "core/statistics/statistic_type.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/build_info.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/file_size_signal.h"
#include "core/utility/log.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDateTime>
#include <QtCore/QMetaType>

namespace Merix::Core {

void MerixCore::initializeCore()
{
    // The log must exist before the handler that forwards to it: its construction issues messages.
    Log::Instance();
    qInstallMessageHandler(&Log::handleMessage);
    // A data file that reaches the file size limit fails with its message ("(File too large)") instead of ending
    // the host; the session log never passes the limit itself.
    ignoreFileSizeSignal();
    registerCustomQVariantTypes();
    // Every host computes on the threads its process is given (the CPU set, OMP_NUM_THREADS), as scripts do; after
    // the log, which then holds what the topology reports. A host that started the settings itself keeps its choice.
    ExecutableSettings::Instance()->initUnlessDone(true);
}

void MerixCore::shutdownCore()
{
    MPI::World::Instance()->unregisterAllSynchronizationDomains();
    qDebug("Merix says goodbye. Until next time!");
    Log& log = *Log::Instance();
    // Only the file this process wrote whole: a process that could write none, or lost entries to a full disk, keeps
    // the previous clean session's copy.
    if (!log.errorLogged())
        log.keepSessionFileAs(log.logDirectory() + QStringLiteral("/Merix_LastSessionWithoutErrors")
            + log.logfileSuffix() + QStringLiteral(".log.htm"));
    log.removeEmptySessionFile();
    qInstallMessageHandler(nullptr);
    restoreFileSizeSignal();
}

void MerixCore::registerCustomQVariantTypes()
{
    VariantIds& ids = *VariantIds::Instance();
    // In the order of the VariantIds fields.
    ids.m_Vec3f = qRegisterMetaType<Math::vec3f>("vec3f");
    ids.m_Vec3d = qRegisterMetaType<Math::vec3d>("vec3d");
    ids.m_Vec4f = qRegisterMetaType<Math::vec4f>("vec4f");
    ids.m_Vec4d = qRegisterMetaType<Math::vec4d>("vec4d");
    ids.m_Quatf = qRegisterMetaType<Math::quatf>("quatf");
    ids.m_Quatd = qRegisterMetaType<Math::quatd>("quatd");
    ids.m_Eulerf = qRegisterMetaType<Math::eulerf>("eulerf");
    ids.m_Eulerd = qRegisterMetaType<Math::eulerd>("eulerd");
    ids.m_Matrix44f = qRegisterMetaType<Math::matrix44f>("matrix44f");
    ids.m_Matrix44d = qRegisterMetaType<Math::matrix44d>("matrix44d");
    ids.m_SymmetricMatrix33d = qRegisterMetaType<Math::SymmetricMatrix33d>("SymmetricMatrix33d");
    ids.m_FilePath = qRegisterMetaType<FilePath>("FilePath");
    ids.m_FrameInfo = qRegisterMetaType<FrameInfo>("FrameInfo");
    ids.m_Color32 = qRegisterMetaType<Color32>("Color32");
    ids.m_TimeDuration = qRegisterMetaType<TimeDuration>("TimeDuration");
    ids.m_Unit = qRegisterMetaType<Units::Unit>("Unit");
    // The C++ spellings of the math types name the same ids, so that Q_PROPERTY declarations may spell
    // them either way.
    qRegisterMetaType<Math::vec3f>("Merix::Math::vec3f");
    qRegisterMetaType<Math::vec3d>("Merix::Math::vec3d");
    qRegisterMetaType<Math::vec4f>("Merix::Math::vec4f");
    qRegisterMetaType<Math::vec4d>("Merix::Math::vec4d");
    qRegisterMetaType<Math::quatf>("Merix::Math::quatf");
    qRegisterMetaType<Math::quatd>("Merix::Math::quatd");
    qRegisterMetaType<Math::eulerf>("Merix::Math::eulerf");
    qRegisterMetaType<Math::eulerd>("Merix::Math::eulerd");
    qRegisterMetaType<Math::matrix44f>("Merix::Math::matrix44f");
    qRegisterMetaType<Math::matrix44d>("Merix::Math::matrix44d");
    qRegisterMetaType<Math::SymmetricMatrix33d>("Merix::Math::SymmetricMatrix33d");

    qRegisterMetaType<Constants::ObjectType>("MERIX::ObjectType");
    // Scene files store statistic reduction types under this name.
    qRegisterMetaType<ReductionType>("Merix::Core::ReductionType");
    // Argument types of the log's message signal, for connections across threads.
    qRegisterMetaType<QtMsgType>("QtMsgType");
    qRegisterMetaType<QDateTime>("QDateTime");

    // Equal file paths compare equal as variants; ordering them throws std::logic_error.
    if (!QMetaType::hasRegisteredComparators<FilePath>())
        QMetaType::registerComparators<FilePath>();
    // Durations compare by their seconds, units by identity (ordered by description); both read as text.
    if (!QMetaType::hasRegisteredComparators<TimeDuration>())
        QMetaType::registerComparators<TimeDuration>();
    if (!QMetaType::hasRegisteredConverterFunction<TimeDuration, QString>())
        QMetaType::registerConverter<TimeDuration, QString>(&TimeDuration::toString);
    if (!QMetaType::hasRegisteredComparators<Units::Unit>())
        QMetaType::registerComparators<Units::Unit>();
    if (!QMetaType::hasRegisteredConverterFunction<Units::Unit, QString>())
        QMetaType::registerConverter<Units::Unit, QString>(
            [](const Units::Unit& unit) { return QString::fromStdString(unit.abbreviation()); });
}

Version MerixCore::getVersion()
{
    return BuildInfo::buildVersion();
}

} // namespace Merix::Core
