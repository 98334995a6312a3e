#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Receives one cell of a table from TabularDataExportSource::accept; a source that has no value for a
/// cell calls nothing. A vector cell arrives whole. A visitor that takes floats only ignores the other kinds.
class ExportVisitor
{
public:
    virtual ~ExportVisitor();

    virtual void exportVal(float value) = 0;
    virtual void exportVal(const Math::vec3f& value);
    virtual void exportVal(const Math::vec4f& value);
    virtual void exportVal(bool value);
    virtual void exportVal(unsigned int value);
};

} // namespace Merix::Core
