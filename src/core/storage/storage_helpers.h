#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

namespace Merix::Core::Storage::Helpers {

/// A byte count for display: "1023.00 bytes", "1.50 KB", then MB, GB, TB (1024 TB and more stay in TB).
QString humanBytes(unsigned long bytes);

/// Removes the empty directories in and below `path`, depth first, `path` included. A directory that holds any
/// entry (hidden ones too) stays; symbolic links are not followed. A missing path is left alone.
void removeEmptyDir(const QString& path);

/// Whether `path` lies below `directory`: both made absolute and cleaned, compared by whole components.
/// `directory` itself is not below itself.
bool liesInside(const QString& path, const QString& directory);

} // namespace Merix::Core::Storage::Helpers
