#pragma once

#include "core/buffers/buffer_set.h"

#include <memory>
#include <vector>

namespace Merix::Core {

/// The process-wide registry of the element types that are stored persistently, reached through
/// InlineSingleton<PersistentTypeIDManager>::Instance(). Each entry holds a prototype column (enabled, flag word
/// 0, default item) from which columns of a type known only at run time are cloned.
class PersistentTypeIDManager
{
public:
    struct TypeMetaInfo
    {
        /// Null for a type that cannot be made by type.
        std::unique_ptr<BufferSet::AbstractBuffer> prototype;
    };

    /// Registers the plain types, the colour and the matrices, then the step-8 lists, each element type with
    /// its three size types.
    PersistentTypeIDManager();
    PersistentTypeIDManager(const PersistentTypeIDManager&) = delete;
    PersistentTypeIDManager& operator=(const PersistentTypeIDManager&) = delete;
    ~PersistentTypeIDManager();

    /// The entries in registration order.
    const std::vector<TypeMetaInfo>& entries() const { return m_entries; }

private:
    template <class T>
    void addType();
    template <class E>
    void addListTypes();

    std::vector<TypeMetaInfo> m_entries;
};

} // namespace Merix::Core
