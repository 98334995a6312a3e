#include "core/io/tabular_data_import_target.h"

namespace Merix::Core {

TabularDataImportTarget::~TabularDataImportTarget() = default;

void TabularDataImportTarget::setNumRows(std::size_t) { }

} // namespace Merix::Core
