#include "core/tables/tabular_data_import_target.h"

namespace Merix::Core {

TabularDataImportTarget::~TabularDataImportTarget() = default;

bool TabularDataImportTarget::readField(std::size_t, std::size_t, const char*, const char*)
{
    return false;
}

void TabularDataImportTarget::setNumRows(std::size_t) { }

bool TabularDataImportTarget::keepsPresetForEmptyCell(std::size_t) const
{
    return true;
}

} // namespace Merix::Core
