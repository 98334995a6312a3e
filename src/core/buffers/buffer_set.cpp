#include "core/buffers/buffer_set.h"

#include "core/buffers/persistent_type_id_manager.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr std::size_t kCapacityStep = 8;
constexpr std::size_t kSpareItems = 8;
/// Bytes counted for the set itself and for every allocated slot of its column list.
constexpr std::size_t kBytesPerColumnSlot = 96;
const std::string kSwapBufferName = "Reorder-Buffer";

} // namespace

std::size_t grownBufferCapacity(std::size_t current, std::size_t required)
{
    constexpr float kBeyondSizeRange = 18446744073709551616.0f; // 2^64
    std::size_t capacity = current == 0 ? required : current;
    while (capacity < required) {
        // Single precision with truncation is part of the rule (16777216 grows to 25165824: the added 1 is
        // lost). The result is kept in 64 bits, so the sequence goes on beyond 2^31 items.
        const float next = static_cast<float>(capacity) * 1.5f + 1.0f;
        // Converting a value beyond the 64-bit range is undefined, and no allocator could serve it anyway:
        // the request fails as an allocation does, before anything changed.
        if (next >= kBeyondSizeRange)
            throw std::bad_alloc();
        capacity = static_cast<std::size_t>(next);
    }
    const std::size_t remainder = capacity % kCapacityStep;
    if (remainder != 0) {
        if (capacity > std::numeric_limits<std::size_t>::max() - kCapacityStep)
            throw std::bad_alloc();
        capacity += kCapacityStep - remainder;
    }
    return capacity;
}

BufferSet::BufferSet() = default;

BufferSet::BufferSet(BufferSet&& other) noexcept
    : m_numItems(std::exchange(other.m_numItems, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
    , m_keepSwapBuffers(other.m_keepSwapBuffers)
    , m_buffers(std::move(other.m_buffers))
    , m_streamBufferNames(std::move(other.m_streamBufferNames))
    , m_swapBuffers(std::move(other.m_swapBuffers))
    , m_pins(std::move(other.m_pins))
    , m_releasedColumns(std::move(other.m_releasedColumns))
{
    other.m_buffers.clear();
    other.m_releasedColumns.clear();
    other.m_streamBufferNames.clear();
    other.m_swapBuffers.clear();
}

BufferSet& BufferSet::operator=(BufferSet&& other) noexcept
{
    if (this != &other) {
        destroyColumns();
        m_numItems = std::exchange(other.m_numItems, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_keepSwapBuffers = other.m_keepSwapBuffers;
        m_buffers = std::move(other.m_buffers);
        m_streamBufferNames = std::move(other.m_streamBufferNames);
        m_swapBuffers = std::move(other.m_swapBuffers);
        m_pins = std::move(other.m_pins);
        m_releasedColumns = std::move(other.m_releasedColumns);
        other.m_buffers.clear();
        other.m_releasedColumns.clear();
        other.m_streamBufferNames.clear();
        other.m_swapBuffers.clear();
    }
    return *this;
}

BufferSet::~BufferSet()
{
    // Views that outlive the set (a scene closed at the interpreter's end, say) refuse to be read from then on.
    if (m_pins)
        m_pins->gone.store(true);
    destroyColumns();
}

const std::shared_ptr<BufferSet::ColumnPins>& BufferSet::columnPins()
{
    if (!m_pins)
        m_pins = std::make_shared<ColumnPins>();
    return m_pins;
}

void BufferSet::refusePinned() const
{
    throwCritical<std::runtime_error>(m_pins->refusal.load());
}

void BufferSet::destroyColumns() noexcept
{
    releaseColumnStorage();
    std::vector<AbstractBuffer*>().swap(m_swapBuffers);
    std::vector<std::string>().swap(m_streamBufferNames);
    for (std::unique_ptr<AbstractBuffer>& column : m_buffers)
        column.reset();
    std::vector<std::unique_ptr<AbstractBuffer>>().swap(m_buffers);
    std::vector<std::unique_ptr<AbstractBuffer>>().swap(m_releasedColumns);
}

void BufferSet::reserve(std::size_t capacity)
{
    if (m_capacity >= capacity)
        return;
    refuseWhilePinned();
    const std::size_t grown = grownBufferCapacity(m_capacity, capacity);
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        if (column->isEnabled())
            column->reserve(grown);
    // Recorded once every column has its room, so a failed allocation leaves the old capacity, which every
    // column still has.
    m_capacity = grown;
}

void BufferSet::resize(std::size_t count)
{
    if (count == m_numItems)
        return;
    refuseWhilePinned();
    reserve(count <= std::numeric_limits<std::size_t>::max() - kSpareItems ? count + kSpareItems : count);
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        if (column->isEnabled())
            column->resize(count, m_capacity);
    m_numItems = count;
}

void BufferSet::resizeForOverwrite(std::size_t count, const std::vector<AbstractBuffer*>& overwritten)
{
    // The marks hold for this one resize, also when it throws.
    struct Marks
    {
        const std::vector<AbstractBuffer*>& columns;
        explicit Marks(const std::vector<AbstractBuffer*>& marked)
            : columns(marked)
        {
            for (AbstractBuffer* column : columns)
                column->m_newItemsOverwritten = true;
        }
        ~Marks()
        {
            for (AbstractBuffer* column : columns)
                column->m_newItemsOverwritten = false;
        }
    } marks(overwritten);
    resize(count);
}

void BufferSet::clear()
{
    refuseWhilePinned();
    releaseColumnStorage();
}

void BufferSet::releaseColumnStorage() noexcept
{
    m_numItems = 0;
    m_capacity = 0;
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        column->clear();
}

void BufferSet::deleteItem(std::size_t index)
{
    // The last item is moved over `index`: outside the count that would read and write beyond the columns.
    if (index >= m_numItems)
        throwCritical<std::out_of_range>(
            "Item index " + std::to_string(index) + " is out of range for " + std::to_string(m_numItems) + " items!");
    refuseWhilePinned();
    const std::size_t last = m_numItems - 1;
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        if (column->isEnabled())
            column->overwriteItem(*column, index, last);
    resize(last);
}

void BufferSet::copyBuffer(AbstractBuffer* target, const AbstractBuffer* source, std::size_t targetStart,
    std::size_t sourceStart, std::size_t count)
{
    source->copy(target, sourceStart, targetStart, count);
}

std::size_t BufferSet::byteSize() const
{
    std::size_t bytes = kBytesPerColumnSlot * (1 + m_buffers.capacity());
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        if (column->isEnabled())
            bytes += m_capacity * column->itemSize();
    return bytes;
}

void BufferSet::checkNameAvailable(const std::string& name) const
{
    const AbstractBuffer* existing = findBuffer(name);
    if (existing && existing->isEnabled())
        throwCritical<std::invalid_argument>("Buffer name " + name + " already in use!");
}

BufferSet::AbstractBuffer* BufferSet::appendColumn(std::unique_ptr<AbstractBuffer> column)
{
    if (column->isEnabled() && m_capacity != 0)
        column->resize(m_numItems, m_capacity);
    m_buffers.push_back(std::move(column));
    return m_buffers.back().get();
}

BufferSet::AbstractBuffer* BufferSet::addBufferByTypeIndex(const std::string& name, std::type_index type)
{
    const PersistentTypeIDManager& registry = InlineSingleton<PersistentTypeIDManager>::Instance();
    std::unique_ptr<AbstractBuffer> column = registry.createBuffer(registry.persistentTypeIdOfType(type));
    column->m_name = name;
    return appendColumn(std::move(column));
}

void BufferSet::removeBuffer(AbstractBuffer* column)
{
    const auto found = std::find_if(m_buffers.begin(), m_buffers.end(),
        [column](const std::unique_ptr<AbstractBuffer>& entry) { return entry.get() == column; });
    if (found == m_buffers.end())
        return;
    // A pooled swap column is no column a view shows: reorderings release them as they go.
    if (std::find(m_swapBuffers.begin(), m_swapBuffers.end(), column) == m_swapBuffers.end())
        refuseWhilePinned();
    detachColumn(found);
}

std::unique_ptr<BufferSet::AbstractBuffer> BufferSet::detachColumn(
    std::vector<std::unique_ptr<AbstractBuffer>>::iterator found) noexcept
{
    // A pooled swap column leaves the pool too, or the next reorder would reuse a deleted column.
    std::erase(m_swapBuffers, found->get());
    std::unique_ptr<AbstractBuffer> column = std::move(*found);
    m_buffers.erase(found);
    return column;
}

void BufferSet::releaseBuffer(AbstractBuffer* column) noexcept
{
    const auto found = std::find_if(m_buffers.begin(), m_buffers.end(),
        [column](const std::unique_ptr<AbstractBuffer>& entry) { return entry.get() == column; });
    if (found == m_buffers.end())
        return;
    std::unique_ptr<AbstractBuffer> released = detachColumn(found);
    if (!columnsPinned()) {
        m_releasedColumns.clear();
        return;
    }
    try {
        m_releasedColumns.push_back(std::move(released));
    } catch (...) {
        // No room to keep it: it stays for the process's life rather than go under a view.
        static_cast<void>(released.release());
    }
}

void BufferSet::clearAllBuffers()
{
    refuseWhilePinned();
    clear();
    for (std::unique_ptr<AbstractBuffer>& column : m_buffers)
        column.reset();
    m_buffers.clear();
    m_swapBuffers.clear();
}

void BufferSet::setBufferEnabled(AbstractBuffer* column, bool enabled)
{
    if (column->m_enabled == enabled)
        return;
    refuseWhilePinned();
    column->m_enabled = enabled;
    if (enabled)
        column->resize(m_numItems, m_capacity);
    else
        column->resize(0, 0);
}

const BufferSet::AbstractBuffer* BufferSet::findBuffer(const std::string& name) const
{
    for (const std::unique_ptr<AbstractBuffer>& column : m_buffers)
        if (column->name() == name)
            return column.get();
    return nullptr;
}

BufferSet::AbstractBuffer* BufferSet::findBuffer(const std::string& name)
{
    return const_cast<AbstractBuffer*>(std::as_const(*this).findBuffer(name));
}

const BufferSet::AbstractBuffer* BufferSet::getRawBuffer(const std::string& name, bool missingAllowed) const
{
    const AbstractBuffer* column = findBuffer(name);
    if (!column && !missingAllowed)
        throwCritical<std::invalid_argument>("Buffer " + name + " does not exist!");
    return column;
}

BufferSet::AbstractBuffer* BufferSet::getRawBuffer(const std::string& name, bool missingAllowed)
{
    return const_cast<AbstractBuffer*>(std::as_const(*this).getRawBuffer(name, missingAllowed));
}

void BufferSet::throwWrongType()
{
    throwCritical<std::invalid_argument>("Buffer has wrong type!");
}

BufferSet::TempTypedBufferRef<unsigned int> BufferSet::ids()
{
    return TempTypedBufferRef<unsigned int>(getTypedBuffer<unsigned int>("ID", false));
}

BufferSet::TempTypedBufferRef<Math::vec3f> BufferSet::positions()
{
    return TempTypedBufferRef<Math::vec3f>(getTypedBuffer<Math::vec3f>("Position", false));
}

BufferSet::AbstractBuffer* BufferSet::getOrCreateSwapBuffer(const AbstractBuffer* column)
{
    for (AbstractBuffer* pooled : m_swapBuffers) {
        if (pooled->typeIndex() == column->typeIndex()) {
            pooled->m_compressionError = column->m_compressionError;
            return pooled;
        }
    }
    std::unique_ptr<AbstractBuffer> swap = column->createEmptyClone();
    swap->m_name = kSwapBufferName;
    swap->m_flags = 0;
    swap->m_compressionError = column->m_compressionError;
    m_swapBuffers.reserve(m_swapBuffers.size() + 1); // the one allocation that could fail after the append
    AbstractBuffer* added = appendColumn(std::move(swap));
    m_swapBuffers.push_back(added);
    return added;
}

void BufferSet::clearSwapBuffers()
{
    const std::vector<AbstractBuffer*> pooled = std::move(m_swapBuffers);
    m_swapBuffers.clear();
    for (AbstractBuffer* column : pooled)
        removeBuffer(column);
}

} // namespace Merix::Core
