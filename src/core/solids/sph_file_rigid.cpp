#include "core/solids/sph_file_rigid.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_resource.h"

namespace Merix::Core {

SphFileRigid::SphFileRigid(PluginFactory* factory)
    : SphRigid(factory)
    , m_MeshResourceInput(this, this)
{
    addBuiltInSlot(&m_MeshResourceInput);
}

SphFileRigid::~SphFileRigid() = default;

IndexedTriMesh* SphFileRigid::connectedMesh() const
{
    if (m_MeshResourceInput.size() == 0)
        return nullptr;
    ConnectionSlotInterface* output = m_MeshResourceInput.getConnection(0);
    const auto* resource = qobject_cast<const MeshResource*>(output->getNode());
    return resource ? resource->findMeshBySlot(output) : nullptr;
}

void SphFileRigid::notifyConnectedMeshResourceChanged()
{
    IndexedTriMesh* mesh = connectedMesh();
    if (!mesh)
        return;
    m_MeshObserver = std::make_shared<DirtyFlag::Observer>();
    mesh->getDirtyFlag().addObserver(m_MeshObserver);
}

} // namespace Merix::Core
