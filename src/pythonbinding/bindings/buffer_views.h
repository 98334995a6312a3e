#pragma once

// Buffer sets as scripts see them: "BufferSetRef" (a view of a set that a scene object owns and still uses),
// "BufferSet" (a set the Python object owns) and "Buffer" (one column through the buffer protocol, no copy).
// Header-only, like object_handles.h: the test companion module builds views over sets of its own.

#include "object_handles.h"
#include "utf8_text.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/math/vec.h"

#include <pybind11/pybind11.h>

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

namespace Merix::merixpy {

inline constexpr const char* kUnsupportedBufferMessage = "Unsupported buffer type!";
/// Why a call that would free, resize or reorder a scene's particle data is refused while views of it live: what holds
/// the views and how a script lets them go.
inline constexpr const char* kBufferViewsInUseMessage
    = "Buffer views of this scene are still in use; release them first: every BufferSetRef and Buffer that "
      "_bufferset gave, and every NumPy array or memoryview made from a Buffer (numpy.asarray keeps its Buffer alive), "
      "holds the scene's particle data in place until it is deleted (del positions); numpy.array(buffer) makes a "
      "copy that holds nothing. all_buffers_released() tells when none is left.";
inline constexpr const char* kViewedDataGoneMessage
    = "The particle data behind this view is gone (its object sampled or loaded it anew); take a new view with "
      "_bufferset.";

/// The count of the live views of one scene's data (or of one owned set), shared with every guard so that
/// a guard may outlive the manager at teardown. Changed on Python threads; the scene's handler reads it on the thread
/// that loads a frame (SceneHandler::refuseWhileColumnsViewed).
struct BufferUse
{
    std::atomic<int> count { 0 };
};

/// Holds one count on a BufferUse from construction to destruction.
class BufferUseGuard
{
public:
    explicit BufferUseGuard(std::shared_ptr<BufferUse> use)
        : m_use(std::move(use))
    {
        ++m_use->count;
    }
    ~BufferUseGuard() { --m_use->count; }
    BufferUseGuard(const BufferUseGuard&) = delete;
    BufferUseGuard& operator=(const BufferUseGuard&) = delete;

    const std::shared_ptr<BufferUse>& use() const { return m_use; }

private:
    std::shared_ptr<BufferUse> m_use;
};

/// Holds the columns of one buffer set in place (BufferSet::ColumnPins) from construction to destruction: while a view
/// lives, the set refuses every operation that would free, resize or reorder them, with kBufferViewsInUseMessage. A
/// set that went all the same (a fault of the caller) marks the pin gone, and the view refuses to be read.
class ColumnPin
{
public:
    explicit ColumnPin(std::shared_ptr<Core::BufferSet::ColumnPins> pins)
        : m_pins(std::move(pins))
    {
        if (!m_pins)
            return;
        m_pins->refusal.store(kBufferViewsInUseMessage);
        ++m_pins->count;
    }
    ~ColumnPin()
    {
        if (m_pins)
            --m_pins->count;
    }
    ColumnPin(const ColumnPin&) = delete;
    ColumnPin& operator=(const ColumnPin&) = delete;

    const std::shared_ptr<Core::BufferSet::ColumnPins>& pins() const { return m_pins; }
    /// DeletedObjectError's kind of refusal when the set went under the view.
    void check() const
    {
        if (m_pins && m_pins->gone.load())
            throw std::runtime_error(kViewedDataGoneMessage);
    }

private:
    std::shared_ptr<Core::BufferSet::ColumnPins> m_pins;
};

/// The scene object that owns viewed data; a view of an object that was deleted raises DeletedObjectError
/// instead of touching freed memory. Without an owner (owned sets) nothing is checked.
class ViewedDataOwner
{
public:
    explicit ViewedDataOwner(QObject* owner = nullptr)
        : m_owner(owner)
        , m_hasOwner(owner != nullptr)
    { }

    /// Also raises "The scene is busy with a running job." while a job holds the owner's scene (BusySceneMark).
    void check() const
    {
        if (!m_hasOwner)
            return;
        if (!m_owner)
            throw DeletedObjectError();
        if (nodeSceneBusy(dynamic_cast<const Core::Node*>(m_owner.data())))
            throw std::runtime_error(kSceneBusyMessage);
    }

private:
    QPointer<QObject> m_owner;
    bool m_hasOwner;
};

/// One column ("Buffer"). Shape and strides are worked out at every buffer request, so a view made after
/// the set was resized sees its current item count.
class BufferWrapper
{
public:
    /// A column of an unsupported element type: std::runtime_error "Unsupported buffer type!", no count
    /// taken. `pin` holds the column's set in place (none for a set the Python object owns).
    BufferWrapper(Core::BufferSet::AbstractBuffer* column, std::shared_ptr<BufferUse> use, ViewedDataOwner owner,
        std::shared_ptr<Core::BufferSet::ColumnPins> pins = nullptr)
        : m_bufferUse(supportedOrThrow(*column, std::move(use)))
        , m_pin(std::move(pins))
        , m_buffer(column)
        , m_owner(std::move(owner))
    { }

    /// The description of the column's current memory; writable.
    pybind11::buffer_info bufferInfo() const
    {
        m_owner.check();
        m_pin.check();
        const Description d = describe(*m_buffer);
        const auto items = static_cast<pybind11::ssize_t>(m_buffer->size());
        const auto stride = static_cast<pybind11::ssize_t>(m_buffer->itemSize());
        std::vector<pybind11::ssize_t> shape { items };
        std::vector<pybind11::ssize_t> strides { stride };
        if (d.components > 1) {
            shape.push_back(d.components);
            strides.push_back(d.scalarSize);
        }
        const auto ndim = static_cast<pybind11::ssize_t>(shape.size());
        return pybind11::buffer_info(
            m_buffer->data(), d.scalarSize, d.format, ndim, std::move(shape), std::move(strides), false);
    }

private:
    struct Description
    {
        const char* format;
        pybind11::ssize_t scalarSize;
        pybind11::ssize_t components;
    };

    static Description describe(const Core::BufferSet::AbstractBuffer& column)
    {
        const std::type_index type = column.typeIndex();
        const auto whole = static_cast<pybind11::ssize_t>(column.itemSize());
        if (type == typeid(float))
            return { "f", whole, 1 };
        if (type == typeid(double))
            return { "d", whole, 1 };
        if (type == typeid(int))
            return { "i", whole, 1 };
        if (type == typeid(unsigned int))
            return { "I", whole, 1 };
        if (type == typeid(Math::vec3f))
            return { "f", 4, 3 };
        if (type == typeid(Math::vec3d))
            return { "d", 8, 3 };
        if (type == typeid(Math::vec3i))
            return { "i", 4, 3 };
        if (type == typeid(Math::vec4f))
            return { "f", 4, 4 };
        throw std::runtime_error(kUnsupportedBufferMessage);
    }

    /// Checks the element type before the guard counts.
    static std::shared_ptr<BufferUse> supportedOrThrow(
        const Core::BufferSet::AbstractBuffer& column, std::shared_ptr<BufferUse> use)
    {
        describe(column);
        return use;
    }

    BufferUseGuard m_bufferUse;
    ColumnPin m_pin;
    Core::BufferSet::AbstractBuffer* m_buffer;
    ViewedDataOwner m_owner;
};

/// What "BufferSetRef" and "BufferSet" share: the visible columns of the set. A column is visible when it is
/// enabled and either carries flag bit 3 (value 8) or the module's advanced switch is on; the switch is read
/// at every access.
class BufferSetWrapper
{
public:
    explicit BufferSetWrapper(const bool* showAdvanced)
        : m_showAdvanced(showAdvanced)
    { }
    virtual ~BufferSetWrapper() = default;
    BufferSetWrapper(const BufferSetWrapper&) = delete;
    BufferSetWrapper& operator=(const BufferSetWrapper&) = delete;

    /// The viewed set; a view of a deleted object raises DeletedObjectError.
    virtual Core::BufferSet& bufferSet() = 0;
    virtual std::unique_ptr<BufferWrapper> createBuffer(Core::BufferSet::AbstractBuffer* column) = 0;

    int size()
    {
        int count = 0;
        for (const auto& column : bufferSet().buffers())
            count += visible(*column) ? 1 : 0;
        return count;
    }

    /// A name that is not UTF-8 (read from a damaged file) raises the module's RuntimeError, not a bare
    /// UnicodeDecodeError from the conversion to str.
    std::vector<std::string> keys()
    {
        std::vector<std::string> names;
        for (const auto& column : bufferSet().buffers()) {
            if (!visible(*column))
                continue;
            names.push_back(checkedUtf8(column->name(), "buffer name"));
        }
        return names;
    }

    /// The visible column of that name; otherwise KeyError "No buffer with name '<name>' found.".
    std::unique_ptr<BufferWrapper> get(const std::string& name)
    {
        Core::BufferSet& set = bufferSet();
        for (const auto& column : set.buffers()) {
            if (column->name() != name)
                continue;
            if (column->isEnabled() && visible(*column))
                return createBuffer(column.get());
            break;
        }
        throw pybind11::key_error("No buffer with name '" + name + "' found.");
    }

    /// Columns the view does not hand, whatever their flags: those the shown frame does not hold.
    void hide(std::vector<std::string> names) { m_hidden = std::move(names); }

private:
    bool visible(const Core::BufferSet::AbstractBuffer& column) const
    {
        return column.isEnabled() && ((column.flags() & 8u) != 0 || *m_showAdvanced)
            && std::find(m_hidden.begin(), m_hidden.end(), column.name()) == m_hidden.end();
    }

    const bool* m_showAdvanced;
    std::vector<std::string> m_hidden;
};

/// "BufferSetRef": a view of a set that `owner` keeps; it and every Buffer taken from it hold a count on the
/// scene manager's use of the scene's data, and pin the set's columns in place (ColumnPin).
class BufferSetRefWrapper : public BufferSetWrapper
{
public:
    BufferSetRefWrapper(Core::BufferSet* set, std::shared_ptr<BufferUse> use, const bool* showAdvanced, QObject* owner)
        : BufferSetWrapper(showAdvanced)
        , m_bufferUse(std::move(use))
        , m_pin(set->columnPins())
        , m_bufferSet(set)
        , m_owner(owner)
    { }

    Core::BufferSet& bufferSet() override
    {
        m_owner.check();
        m_pin.check();
        return *m_bufferSet;
    }
    std::unique_ptr<BufferWrapper> createBuffer(Core::BufferSet::AbstractBuffer* column) override
    {
        return std::make_unique<BufferWrapper>(column, m_bufferUse.use(), m_owner, m_pin.pins());
    }

private:
    BufferUseGuard m_bufferUse;
    ColumnPin m_pin;
    Core::BufferSet* m_bufferSet;
    ViewedDataOwner m_owner;
};

/// "BufferSet": owns its set; its Buffers count on the set's own use, and Python keeps the set alive while
/// one of them lives.
class OwningBufferSetWrapper : public BufferSetWrapper
{
public:
    OwningBufferSetWrapper(std::unique_ptr<Core::BufferSet> set, const bool* showAdvanced)
        : BufferSetWrapper(showAdvanced)
        , m_bufferSet(std::move(set))
    { }

    Core::BufferSet& bufferSet() override { return *m_bufferSet; }
    std::unique_ptr<BufferWrapper> createBuffer(Core::BufferSet::AbstractBuffer* column) override
    {
        return std::make_unique<BufferWrapper>(column, m_bufferUseCount, ViewedDataOwner());
    }
    int bufferUseCount() const { return m_bufferUseCount->count; }

private:
    std::shared_ptr<BufferUse> m_bufferUseCount = std::make_shared<BufferUse>();
    std::unique_ptr<Core::BufferSet> m_bufferSet;
};

} // namespace Merix::merixpy

namespace pybind11::detail {

/// A "BufferSet" result names its Python class in signatures: the class is registered after the scene classes
/// whose methods return one, and pybind11 resolves a class's name when a function is registered.
template <>
class type_caster<std::unique_ptr<Merix::merixpy::OwningBufferSetWrapper>>
    : public move_only_holder_caster<Merix::merixpy::OwningBufferSetWrapper,
          std::unique_ptr<Merix::merixpy::OwningBufferSetWrapper>>
{
public:
    static constexpr auto name = const_name("_merixpy.BufferSet");
};

} // namespace pybind11::detail
