#pragma once

#include "core/utility/version.h"

#include <string>

/// What the build stamps into the library. The texts are written by CMake when the build is
/// configured (see build_info_stamp.h.in): the hash and branch of the source checkout ("unknown"
/// outside git) and the time of the configure step.
namespace Merix::Core::BuildInfo {

/// Short hash of the source revision (seven hexadecimal digits).
extern const char* const git_hash;
/// Branch of the source checkout ("HEAD" for a detached checkout).
extern const char* const git_branch;
/// Configure time, "yyyy-MM-ddThh:mm:ss" in UTC, no zone suffix.
extern const char* const timestamp;
/// Pre-release text of the build; empty for a release.
extern const char* const prerelease;

/// The library's version: the release numbers with the pre-release text and the build metadata
/// git_hash "." git_branch "." timestamp.
Version buildVersion();

std::string commit();

} // namespace Merix::Core::BuildInfo
