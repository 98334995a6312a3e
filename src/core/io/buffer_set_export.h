#pragma once

#include "core/buffers/buffer_set.h"
#include "core/io/tabular_data_export_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Merix::Core {

/// A buffer set read as a table: one row per item, one column per selected column of the set. A column is
/// selected when it is enabled, its flags hold every bit of `requiredFlags` and, for a non-zero `anyFlags`, one
/// of its bits, and its element type is vec3f, vec4f, bool, unsigned int or float; the others are left out
/// silently. The set must outlive the adaptor and keep its columns while the adaptor is read.
class BufferSetExport : public TabularDataExportSource
{
public:
    BufferSetExport(const BufferSet* set, std::uint32_t requiredFlags, std::uint32_t anyFlags);

    std::string columnName(std::size_t column, bool flat) const override;
    const std::type_info& columnType(std::size_t column) const override;
    std::size_t numColumns(bool flat) const override;
    std::size_t numRows() const override;
    void accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const override;

private:
    enum class Kind { Float, Vec3, Vec4, Bool, UInt };
    struct Column
    {
        const BufferSet::AbstractBuffer* buffer;
        Kind kind;
        std::size_t width;
    };
    /// A flat column: its grouped column and component.
    struct Flat
    {
        std::size_t column;
        std::size_t component;
    };

    const BufferSet* m_set;
    std::vector<Column> m_columns;
    std::vector<Flat> m_flat;
};

/// Copies a table into buffer sets.
class BufferSetExporter
{
public:
    BufferSetExporter() = delete;

    /// A new set with one column per (grouped) column of the table, named and typed after it (float, vec3f,
    /// vec4f, bool or unsigned int), flag 8 (shown to scripts) set, one item per row; a cell without value
    /// keeps the column's default item. A column of another type: std::invalid_argument "Unsupported column
    /// type for a buffer set!"; a repeated column name: the set's "Buffer name <name> already in use!".
    static std::unique_ptr<BufferSet> writeToBufferSet(const TabularDataExportSource& source);
};

} // namespace Merix::Core
