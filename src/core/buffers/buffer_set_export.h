#pragma once

#include "core/buffers/buffer_set.h"
#include "core/tables/export_visitor.h"
#include "core/tables/tabular_data.h"
#include "core/tables/tabular_data_export_source.h"
#include "core/tables/tabular_data_import_target.h"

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
    /// A selected column and its element type.
    struct Column
    {
        const BufferSet::AbstractBuffer* buffer = nullptr;
        Kind kind = Kind::Float;
    };

    const BufferSet* m_set;
    FlatColumns<Column> m_columns;
};

/// A buffer set filled from a table: each mapped header is a float column of the set, one item per row. The set
/// must outlive the adaptor.
class BufferSetImport : public TabularDataImportTarget
{
public:
    /// `columnPrefix` goes before every header to name its column, so that an owner can keep the headers apart
    /// from columns of its own. Without `keepEmptyCells` an empty or missing cell refuses the table instead of
    /// keeping the column's default item, for an owner to whom the default means nothing.
    explicit BufferSetImport(BufferSet* set, std::string columnPrefix = {}, bool keepEmptyCells = true);

    /// The position of the header's float column (the prefix and the header) in the mapped list: an existing
    /// column of that name, or a new one (default 0) sized to the set. A disabled column of that name is enabled to
    /// take the values. A second header of a name already mapped gives -1 (as std::size_t) and is skipped. A column of
    /// that name that is not float: critical message and std::invalid_argument "Buffer has wrong type!", nothing
    /// changed.
    std::size_t addColumnIndexFromName(const std::string& header, std::size_t fileColumn) override;
    /// Extracts a float into item `row` of mapped column `column`; an empty field leaves the item as it is.
    void read(std::size_t row, std::size_t column, std::istringstream* cell) override;
    /// A plain decimal number that fills the field (after leading blanks) is stored directly, correctly
    /// rounded as the extraction rounds it; anything else goes to read().
    bool readField(std::size_t row, std::size_t column, const char* begin, const char* end) override;
    /// Resizes the whole set to `rows` items.
    void setNumRows(std::size_t rows) override;
    bool keepsPresetForEmptyCell(std::size_t column) const override;

private:
    BufferSet* m_bufferSet;
    std::string m_columnPrefix;
    bool m_keepEmptyCells;
    std::vector<BufferSet::TypedBuffer<float>*> m_columns;
};

/// Writes the cells of one table column into the column `m_current` of a buffer set, at item `m_row`; a cell of
/// another element type than the column's is not stored.
class BufferSetExportVisitor : public ExportVisitor
{
public:
    BufferSet::AbstractBuffer* m_current = nullptr;
    std::size_t m_row = 0;

    void exportVal(float value) override;
    void exportVal(const Math::vec3f& value) override;
    void exportVal(const Math::vec4f& value) override;
    void exportVal(bool value) override;
    void exportVal(unsigned int value) override;

private:
    template <class T>
    void store(const T& value);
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
