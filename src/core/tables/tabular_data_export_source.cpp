#include "core/tables/tabular_data_export_source.h"

#include "core/tables/export_visitor.h"

namespace Merix::Core {

ExportVisitor::~ExportVisitor() = default;

void ExportVisitor::exportVal(const Math::vec3f&) { }

void ExportVisitor::exportVal(const Math::vec4f&) { }

void ExportVisitor::exportVal(bool) { }

void ExportVisitor::exportVal(unsigned int) { }

TabularDataExportSource::~TabularDataExportSource() = default;

bool TabularDataExportSource::precision7AfterDot(std::size_t) const
{
    return false;
}

std::string appendOffsetPostfix(const std::string& name, std::size_t component, std::size_t width)
{
    if (width == 1)
        return name;
    static constexpr char kAxes[] = { 'X', 'Y', 'Z', 'W' };
    return component < 4 ? name + kAxes[component] : name + std::to_string(component);
}

} // namespace Merix::Core
