#pragma once

#include "core/solids/sph_rigid.h"
#include "core/utility/dirty_flag.h"

#include <memory>

namespace Merix::Core {

class IndexedTriMesh;

/// A solid whose mesh comes from a mesh resource or a file. Only the link to the mesh resource is built so
/// far: its "MeshResource" input and the observer of the connected mesh's change flag.
class SphFileRigid : public SphRigid
{
    Q_OBJECT

public:
    explicit SphFileRigid(PluginFactory* factory = nullptr);
    ~SphFileRigid() override;

    /// The mesh behind the connected "MeshResource" input, or null.
    IndexedTriMesh* connectedMesh() const;
    /// Called by the mesh resource when its meshes changed: observes the connected mesh with a fresh
    /// observer (which starts dirty). Nothing happens without a mesh.
    void notifyConnectedMeshResourceChanged();
    /// The observer of the connected mesh's change flag; null until a mesh was announced.
    const std::shared_ptr<DirtyFlag::Observer>& meshObserver() const { return m_MeshObserver; }

    MeshResourceSlot::Input& meshResourceInputSlot() { return m_MeshResourceInput; }

private:
    MeshResourceSlot::Input m_MeshResourceInput;
    std::shared_ptr<DirtyFlag::Observer> m_MeshObserver;
};

} // namespace Merix::Core
