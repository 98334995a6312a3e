#pragma once

namespace Merix::Core {

/// Receives one cell of a table from TabularDataExportSource::accept; a source that has no value for a
/// cell calls nothing.
class ExportVisitor
{
public:
    virtual ~ExportVisitor();

    virtual void exportVal(float value) = 0;
};

} // namespace Merix::Core
