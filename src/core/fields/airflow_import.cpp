#include "core/fields/airflow_import.h"

#include "core/fields/tensor_sample_file.h"
#include "core/tables/csv_interface.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

AirflowImport::AirflowImport()
    : m_boxMin(Math::vec3f::filled(std::numeric_limits<float>::max()))
    , m_boxMax(Math::vec3f::filled(-std::numeric_limits<float>::max()))
{ }

AirflowImport::~AirflowImport() = default;

std::size_t AirflowImport::addColumnIndexFromName(const std::string& name, std::size_t)
{
    const auto found = std::find(m_columnNames.begin(), m_columnNames.end(), name);
    if (found == m_columnNames.end())
        return std::size_t(-1);
    return static_cast<std::size_t>(found - m_columnNames.begin());
}

void AirflowImport::read(std::size_t row, std::size_t column, std::istringstream* cell)
{
    if (row >= m_positions.size())
        throwCritical<std::out_of_range>("AirflowImport::read: row out of range");
    if (column >= m_columnNames.size())
        throwCritical<std::out_of_range>("AirflowImport::read: column out of range");
    double value = static_cast<double>(std::numeric_limits<float>::max());
    *cell >> value;
    if (column < 3) {
        m_positions[row][column] = static_cast<float>(value);
        if (value < static_cast<double>(m_boxMin[column]))
            m_boxMin[column] = static_cast<float>(value);
        if (value > static_cast<double>(m_boxMax[column]))
            m_boxMax[column] = static_cast<float>(value);
    } else if (column < 6) {
        m_vectors[row][column - 3] = static_cast<float>(value);
    }
}

bool AirflowImport::keepsPresetForEmptyCell(std::size_t) const
{
    return false;
}

void AirflowImport::setNumRows(std::size_t rows)
{
    m_positions.resize(rows, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_vectors.resize(rows, Math::vec3f(0.0f, 0.0f, 0.0f));
}

namespace {

AirflowImport::TableReader& registeredTableReader()
{
    static AirflowImport::TableReader reader;
    return reader;
}

} // namespace

void AirflowImport::registerTableReader(const TableReader& reader)
{
    registeredTableReader() = reader;
}

const AirflowImport::TableReader& AirflowImport::tableReader()
{
    const TableReader& reader = registeredTableReader();
    if (!reader.splitHeaders || !reader.read)
        throwCritical<std::runtime_error>("AirflowImport: No table reader is registered.");
    return reader;
}

bool AirflowImport::writeTensorFile(const QString& path) const
{
    if (m_positions.size() != m_vectors.size())
        throwCritical<std::runtime_error>("AirFlowImport: Data does not have the same size.");
    const TensorSampleFile::Block block { m_positions.data(), m_vectors.data(), m_positions.size() };
    return TensorSampleFile::write(path, { block }, m_boxMin, m_boxMax);
}

namespace {

AirflowImport::TableReader::Result readTableForFields(TabularDataImportTarget* target, const std::string& path,
    char separator, std::size_t maxLines, ProgressInterface* progress)
{
    switch (CsvInterface::readCSV(target, path, separator, maxLines, progress)) {
    case CsvInterface::ReturnSuccess:
        return AirflowImport::TableReader::Result::Read;
    case CsvInterface::ReturnAborted:
        return AirflowImport::TableReader::Result::Aborted;
    default:
        return AirflowImport::TableReader::Result::Failed;
    }
}

// The CSV reader of the tables serves the imported tables through the registration.
const bool kTableReaderRegistered = [] {
    AirflowImport::registerTableReader(
        { &CsvInterface::splitHeaderLine, &readTableForFields });
    return true;
}();

} // namespace

} // namespace Merix::Core
