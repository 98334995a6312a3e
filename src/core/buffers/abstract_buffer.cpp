#include "core/buffers/buffer_set.h"

#include "core/buffers/buffer_visit.h"

namespace Merix::Core {

BufferSet::AbstractBuffer::AbstractBuffer(const std::string& name, bool enabled)
    : m_name(name)
    , m_enabled(enabled)
    , m_unit(Units::Unit::dimensionless())
{ }

BufferSet::AbstractBuffer::~AbstractBuffer() = default;

bool BufferSet::AbstractBuffer::holdsLists() const
{
    const std::optional<ElementType> type = elementTypeOf(typeIndex());
    return type && isListElementType(*type);
}

void BufferSet::AbstractBuffer::releasePackedItems(char* area, std::size_t count) const
{
    if (count == 0 || !holdsLists())
        return;
    visitBuffer(*this, [area, count](const auto& column, auto) {
        using Item = typename std::remove_cvref_t<decltype(column)>::value_type;
        if constexpr (IsListElementType<Item>::value) {
            Item* records = reinterpret_cast<Item*>(area);
            for (std::size_t i = 0; i < count; ++i)
                records[i].clear();
        }
    });
}

} // namespace Merix::Core
