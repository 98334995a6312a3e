#pragma once

#include "core/persistence/storage_user.h"
#include "core/scene/object.h"

#include <cstdint>

namespace Merix::Core {

/// A scene object with a unique id and stored data of its own.
class Node : public Object, public Storage::StorageUser
{
    Q_OBJECT
    Q_PROPERTY(uint uniqueID READ uniqueID WRITE setUniqueID)

public:
    Node();
    ~Node() override;

    uint32_t uniqueID() const { return m_UniqueID; }
    void setUniqueID(uint32_t uniqueId) { m_UniqueID = uniqueId; }

    /// The cache directory of the node's scene; empty while the node belongs to no scene.
    QString absoluteCacheDir() const override;

private:
    uint32_t m_UniqueID = 0;
};

} // namespace Merix::Core
