#pragma once

#include "core/buffers/buffer_set.h"

#include <QtCore/QHash>

#include <cstdint>
#include <memory>
#include <typeindex>
#include <vector>

namespace Merix::Core {

/// The process-wide table of persistent type ids, reached through InlineSingleton<PersistentTypeIDManager>::Instance().
/// A type's id is its position in the table; buffer streams and archived nodes store it in place of Qt's run-time
/// meta-type ids, so the registration order in the constructor is a file format and never changes. Built once,
/// read-only afterwards: every lookup is safe from any thread.
class PersistentTypeIDManager
{
public:
    struct TypeMetaInfo
    {
        /// Qt's meta-type id of the type; QMetaType::UnknownType for the list entries, which have none.
        int metaTypeId = 0;
        /// The empty column that new columns of the type are cloned from; null for types that no column holds.
        std::unique_ptr<BufferSet::AbstractBuffer> prototype;
    };

    /// Registers the 50 entries in their stored order.
    PersistentTypeIDManager();
    PersistentTypeIDManager(const PersistentTypeIDManager&) = delete;
    PersistentTypeIDManager& operator=(const PersistentTypeIDManager&) = delete;
    ~PersistentTypeIDManager();

    /// The number of entries (50).
    std::uint32_t typeCount() const { return static_cast<std::uint32_t>(m_entries.size()); }
    /// The id of the first entry whose prototype holds `type`; "Could not find type!" (std::runtime_error) when
    /// no prototype does.
    std::uint32_t persistentTypeIdOfType(const std::type_index& type) const;
    /// A new empty column cloned from the entry's prototype (named like the prototype: the caller renames it).
    /// Precondition: id < typeCount(). "Buffer prototype not available for this type!" (std::runtime_error) for an
    /// entry without prototype.
    std::unique_ptr<BufferSet::AbstractBuffer> createBuffer(std::uint32_t id) const;
    /// The id of the entry registered with Qt meta-type `metaTypeId`; "Could not find QMetaType!"
    /// (std::runtime_error) for any other.
    std::uint32_t persistentTypeIdOfMetaType(int metaTypeId) const;
    /// The Qt meta-type id of entry `id` (QMetaType::UnknownType for a list entry); "Unknown type ID!"
    /// (std::runtime_error) outside 0 to typeCount() − 1, negative ids included.
    int metaTypeOfPersistentTypeId(int id) const;

    /// The entries in id order.
    const std::vector<TypeMetaInfo>& entries() const { return m_entries; }

private:
    /// Appends a single value type; with a TypedBuffer<T> prototype when `withPrototype`.
    template <class T>
    void addType(int metaTypeId, bool withPrototype);
    /// Appends the three step-8 list types of E (16-, 32- and 64-bit sizes) with TypedBufferOfLists prototypes.
    template <class E>
    void addListTypes();

    std::vector<TypeMetaInfo> m_entries;
    QHash<int, std::uint32_t> m_idOfMetaType;
};

} // namespace Merix::Core
