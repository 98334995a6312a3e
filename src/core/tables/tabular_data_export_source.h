#pragma once

#include "core/utility/host_build_check.h"

#include <cstddef>
#include <string>
#include <typeinfo>

namespace Merix::Core {

class ExportVisitor;

/// A table that writers (CSV files, buffer sets) read cell by cell. `flat` asks for a vector-valued column
/// as one column per component.
class TabularDataExportSource
{
public:
    virtual ~TabularDataExportSource();

    virtual std::string columnName(std::size_t column, bool flat) const = 0;
    virtual const std::type_info& columnType(std::size_t column) const = 0;
    /// The column is written with seven digits after the decimal point.
    virtual bool precision7AfterDot(std::size_t column) const;
    virtual std::size_t numColumns(bool flat) const = 0;
    virtual std::size_t numRows() const = 0;
    /// Hands the cell to the visitor, or nothing when the cell has no value.
    virtual void accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const = 0;
};

/// The flat name of component `component` of a column of `width` components: the name itself for width 1,
/// else the name followed by "X", "Y", "Z", "W" and from the fifth component on by its number.
std::string appendOffsetPostfix(const std::string& name, std::size_t component, std::size_t width);

} // namespace Merix::Core
