#include "core/buffers/buffer_set_export.h"

#include "core/tables/csv_interface.h"
#include "core/tables/export_visitor.h"
#include "core/utility/error_reporting.h"
#include "core/utility/progress_interface.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeindex>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

template <class T>
const T& itemOf(const BufferSet::AbstractBuffer* buffer, std::size_t row)
{
    return static_cast<const BufferSet::TypedBuffer<T>*>(buffer)->typedData()[row];
}

constexpr std::uint32_t kScriptVisibleFlag = 8;

BufferSet::AbstractBuffer* addColumn(BufferSet& set, const std::string& name, const std::type_info& type)
{
    if (type == typeid(float))
        return set.addUniqueBuffer<float>(name, false);
    if (type == typeid(Math::vec3f))
        return set.addUniqueBuffer<Math::vec3f>(name, false);
    if (type == typeid(Math::vec4f))
        return set.addUniqueBuffer<Math::vec4f>(name, false);
    if (type == typeid(bool))
        return set.addUniqueBuffer<bool>(name, false);
    if (type == typeid(unsigned int))
        return set.addUniqueBuffer<unsigned int>(name, false);
    throw std::invalid_argument("Unsupported column type for a buffer set!");
}

} // namespace

template <class T>
void BufferSetExportVisitor::store(const T& value)
{
    if (m_current->typeIndex() == typeid(T))
        static_cast<BufferSet::TypedBuffer<T>*>(m_current)->typedData()[m_row] = value;
}

void BufferSetExportVisitor::exportVal(float value) { store(value); }
void BufferSetExportVisitor::exportVal(const Math::vec3f& value) { store(value); }
void BufferSetExportVisitor::exportVal(const Math::vec4f& value) { store(value); }
void BufferSetExportVisitor::exportVal(bool value) { store(value); }
void BufferSetExportVisitor::exportVal(unsigned int value) { store(value); }

std::unique_ptr<BufferSet> BufferSetExporter::writeToBufferSet(const TabularDataExportSource& source)
{
    auto set = std::make_unique<BufferSet>();
    const std::size_t columns = source.numColumns(false);
    std::vector<BufferSet::AbstractBuffer*> targets;
    for (std::size_t column = 0; column < columns; ++column) {
        BufferSet::AbstractBuffer* target
            = addColumn(*set, source.columnName(column, false), source.columnType(column));
        target->setFlags(target->flags() | kScriptVisibleFlag);
        targets.push_back(target);
    }
    const std::size_t rows = source.numRows();
    set->resize(rows);
    BufferSetExportVisitor visitor;
    for (std::size_t column = 0; column < columns; ++column) {
        visitor.m_current = targets[column];
        for (std::size_t row = 0; row < rows; ++row) {
            visitor.m_row = row;
            source.accept(row, column, visitor);
        }
    }
    return set;
}

BufferSetExport::BufferSetExport(const BufferSet* set, std::uint32_t requiredFlags, std::uint32_t anyFlags)
    : m_set(set)
{
    if (!set)
        return;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& buffer : set->buffers()) {
        const std::uint32_t flags = buffer->flags();
        if (!buffer->isEnabled() || (flags & requiredFlags) != requiredFlags || (anyFlags != 0 && !(flags & anyFlags)))
            continue;
        const std::type_index type = buffer->typeIndex();
        std::optional<Kind> kind;
        std::size_t width = 1;
        if (type == typeid(float)) {
            kind = Kind::Float;
        } else if (type == typeid(Math::vec3f)) {
            kind = Kind::Vec3;
            width = 3;
        } else if (type == typeid(Math::vec4f)) {
            kind = Kind::Vec4;
            width = 4;
        } else if (type == typeid(bool)) {
            kind = Kind::Bool;
        } else if (type == typeid(unsigned int)) {
            kind = Kind::UInt;
        }
        if (!kind)
            continue;
        m_columns.addColumn({ buffer.get(), *kind }, width);
    }
}

std::string BufferSetExport::columnName(std::size_t column, bool flat) const
{
    if (!flat)
        return m_columns.m_columns[column].value.buffer->name();
    const FlatColumns<Column>::FlatMeta& entry = m_columns.m_flat[column];
    const FlatColumns<Column>::ColumnMeta& grouped = m_columns.m_columns[entry.column];
    return appendOffsetPostfix(grouped.value.buffer->name(), entry.component, grouped.width);
}

const std::type_info& BufferSetExport::columnType(std::size_t column) const
{
    switch (m_columns.m_columns[column].value.kind) {
    case Kind::Vec3:
        return typeid(Math::vec3f);
    case Kind::Vec4:
        return typeid(Math::vec4f);
    case Kind::Bool:
        return typeid(bool);
    case Kind::UInt:
        return typeid(unsigned int);
    case Kind::Float:
        break;
    }
    return typeid(float);
}

std::size_t BufferSetExport::numColumns(bool flat) const
{
    return flat ? m_columns.m_flat.size() : m_columns.m_columns.size();
}

std::size_t BufferSetExport::numRows() const
{
    return m_set ? m_set->numItems() : 0;
}

void BufferSetExport::accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const
{
    const Column& entry = m_columns.m_columns[column].value;
    switch (entry.kind) {
    case Kind::Float:
        visitor.exportVal(itemOf<float>(entry.buffer, row));
        break;
    case Kind::Vec3:
        visitor.exportVal(itemOf<Math::vec3f>(entry.buffer, row));
        break;
    case Kind::Vec4:
        visitor.exportVal(itemOf<Math::vec4f>(entry.buffer, row));
        break;
    case Kind::Bool:
        visitor.exportVal(itemOf<bool>(entry.buffer, row));
        break;
    case Kind::UInt:
        visitor.exportVal(itemOf<unsigned int>(entry.buffer, row));
        break;
    }
}

BufferSetImport::BufferSetImport(BufferSet* set, std::string columnPrefix, bool keepEmptyCells)
    : m_bufferSet(set)
    , m_columnPrefix(std::move(columnPrefix))
    , m_keepEmptyCells(keepEmptyCells)
{ }

std::size_t BufferSetImport::addColumnIndexFromName(const std::string& header, std::size_t /*fileColumn*/)
{
    const std::string name = m_columnPrefix + header;
    BufferSet::TypedBuffer<float>* column = nullptr;
    if (BufferSet::AbstractBuffer* found = m_bufferSet->findBuffer(name)) {
        if (found->typeIndex() != std::type_index(typeid(float)))
            throwCritical<std::invalid_argument>("Buffer has wrong type!");
        column = static_cast<BufferSet::TypedBuffer<float>*>(found);
        if (std::find(m_columns.begin(), m_columns.end(), column) != m_columns.end())
            return std::size_t(-1);
        // A disabled column holds no items; reading into it would write past its end.
        if (!column->isEnabled())
            m_bufferSet->setBufferEnabled(column, true);
    } else {
        column = m_bufferSet->addUniqueBuffer<float>(name, false, nullptr, 0.0f);
    }
    m_columns.push_back(column);
    return m_columns.size() - 1;
}

void BufferSetImport::read(std::size_t row, std::size_t column, std::istringstream* cell)
{
    // Formatted extraction: an empty or blank field keeps the item.
    *cell >> m_columns[column]->typedData()[row];
}

bool BufferSetImport::readField(std::size_t row, std::size_t column, const char* begin, const char* end)
{
    while (begin != end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    // Only what the extraction reads the same way: an optional minus, then a digit or a point, up to the field's
    // end. Signs "+", "inf", "nan", hexadecimal text, trailing text and numbers out of range take the stream.
    const char* first = begin != end && *begin == '-' ? begin + 1 : begin;
    if (first == end || !((*first >= '0' && *first <= '9') || *first == '.'))
        return false;
    float value = 0.0f;
    const std::from_chars_result parsed = std::from_chars(begin, end, value, std::chars_format::general);
    if (parsed.ec != std::errc() || parsed.ptr != end)
        return false;
    m_columns[column]->typedData()[row] = value;
    return true;
}

void BufferSetImport::setNumRows(std::size_t rows)
{
    m_bufferSet->resize(rows);
}

bool BufferSetImport::keepsPresetForEmptyCell(std::size_t) const
{
    return m_keepEmptyCells;
}

// The CSV writer of a buffer set: its columns as a tabular export source, written by the tables' CSV writer.
bool CsvInterface::writeBufferSetToCSV(const BufferSet* set, std::size_t, const std::string& path,
    unsigned int requiredFlags, unsigned int anyFlags, char separator, float skipValue, ProgressInterface* progress,
    bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode, QString* failure)
{
    if (!set || (progress && progress->getAbortRequested()))
        return true;
    const BufferSetExport source(set, requiredFlags, anyFlags);
    if (source.numColumns(false) == 0)
        return true;
    // A file that cannot be written is the caller's to report, in its own words.
    return writeCSV(source, path, separator, skipValue, progress, writeHeader, lineBreakAfterRow, mode, failure);
}

} // namespace Merix::Core
