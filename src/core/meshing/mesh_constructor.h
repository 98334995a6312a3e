#pragma once

#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/connections.h"
#include "core/objects/material_provider.h"
#include "core/objects/opacity_interface.h"
#include "core/objects/spatial.h"
#include "core/utility/constants.h"

#include <QtCore/QString>

#include <vector>

namespace Merix::Core {

/// Base of the objects that turn the particles of a connected fluid into a triangle mesh, one per frame. It
/// owns that mesh (its only drawable), names its material and opacity and offers the "Particles" input; the
/// geometry manager recognises meshers by this class, runs update() in post-processing and drives their frame
/// data. Members are destroyed in reverse order: prefix, mesh, then the material and particle slots, which
/// disconnect themselves first.
class MeshConstructor : public Spatial, public OpacityInterface, public MaterialProvider
{
    Q_OBJECT
    Q_PROPERTY(QString meshPrefix READ meshPrefix WRITE setMeshPrefix)
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)

public:
    explicit MeshConstructor(PluginFactory* factory = nullptr);
    ~MeshConstructor() override;

    /// The fluids whose particles are meshed; any number at this level.
    ParticlePostProcessorSlot::Input& particlesInputSlot() { return m_particlesSlot; }
    /// At most one material.
    MaterialSlot::Input& materialInputSlot() { return m_materialSlot; }
    IndexedTriMesh& mesh() { return m_mesh; }
    const IndexedTriMesh& mesh() const { return m_mesh; }
    Constants::MeshExportFormats meshExportFormat() const { return m_meshExportFormat; }

    /// Regenerates the mesh for the current scene state.
    virtual void update() = 0;
    /// The material of the first peer of the material input; null while it has none.
    Material* getMaterial() const override;
    double opacity() const override { return m_opacity; }
    /// Stores the opacity; nothing else.
    virtual void setOpacity(double opacity);

    /// "opacity" is keyable, dimensionless and in [0, 1].
    void addProperties() override;
    /// Without a material connects the scene's "DefaultMaterial" when there is one; a refused connection is
    /// reported by the connection itself and the object stays without material.
    bool initInstance(Constants::InitMode mode) override;
    /// Also empties the mesh.
    void cleanInMemoryData(bool clearStatistics) override;
    /// The object's report with the mesh as the sub-consumer "Mesh".
    Utility::MemoryConsumption memoryConsumption() const override;
    /// False for render mode invisible; otherwise whether the opacity is above 0.
    bool isVisible() const override;

public Q_SLOTS:
    QString meshPrefix() const { return m_meshPrefix; }
    /// Stores the prefix.
    virtual void setMeshPrefix(const QString& val);
    /// Appends the mesh, and nothing else.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

protected:
    void storeMeshPrefix(const QString& prefix) { m_meshPrefix = prefix; }
    void storeMeshExportFormat(Constants::MeshExportFormats format) { m_meshExportFormat = format; }

private:
    ParticlePostProcessorSlot::Input m_particlesSlot;
    MaterialSlot::Input m_materialSlot;
    double m_opacity = 1.0;
    IndexedTriMesh m_mesh;
    QString m_meshPrefix = QStringLiteral("solver1_mesh_");
    Constants::MeshExportFormats m_meshExportFormat = Constants::MeshExportFormats::Ply_Binary;
};

} // namespace Merix::Core
