#include "core/utility/build_info.h"

// Generated at configure time into the build folder.
#include "build_info_stamp.h"

namespace Merix::Core::BuildInfo {

const char* const git_hash = MERIX_BUILD_GIT_HASH;
const char* const git_branch = MERIX_BUILD_GIT_BRANCH;
const char* const timestamp = MERIX_BUILD_TIMESTAMP;
const char* const prerelease = MERIX_BUILD_PRERELEASE;

Version buildVersion()
{
    const QString metadata = QString::fromUtf8(git_hash) + QLatin1Char('.') + QString::fromUtf8(git_branch)
        + QLatin1Char('.') + QString::fromUtf8(timestamp);
    return Version(
        MERIX_VERSION_MAJOR, MERIX_VERSION_MINOR, MERIX_VERSION_PATCH, QString::fromUtf8(prerelease), metadata);
}

std::string commit()
{
    return git_hash;
}

} // namespace Merix::Core::BuildInfo
