#include "core/io/tabular_data_export_source.h"

#include "core/io/export_visitor.h"

namespace Merix::Core {

ExportVisitor::~ExportVisitor() = default;

TabularDataExportSource::~TabularDataExportSource() = default;

bool TabularDataExportSource::precision7AfterDot(std::size_t) const
{
    return false;
}

} // namespace Merix::Core
