#pragma once

#include "core/objects/connections.h"
#include "core/objects/physical.h"
#include "core/particles/particle_array.h"
#include "core/solvers/boundary_solver.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <cstddef>
#include <vector>

namespace Merix::Core {

/// A plane with an open pressure boundary condition of zero velocity gradient. While a main liquid is connected
/// to its "BoundaryDomain" output, the plane keeps a hidden companion boundary solver in the scene: the
/// companion takes the plane's pose, scale, colour and boundary settings, and the liquid's physics settings
/// before a run; its particles are shown as the plane's own. The liquid is on the plane's local +y side, its normal
/// (local −y) points out of the liquid into the slab where crossed liquid is deleted: the other way round than a
/// periodic boundary plane, whose normal faces the liquid.
class OpenBoundaryPlane : public Physical, public ParticleArray
{
    Q_OBJECT
    Q_PROPERTY(double thickness READ thickness WRITE setThickness)
    Q_PROPERTY(bool useRestDensity READ useRestDensity WRITE setUseRestDensity)
    Q_PROPERTY(Merix::Core::BoundarySolver::VelocityOperation velocityOperation READ velocityOperation WRITE
            setVelocityOperation)
    Q_PROPERTY(double spacingFactor READ spacingFactor WRITE setSpacingFactor)
    Q_PROPERTY(double collisionFactor READ collisionFactor WRITE setCollisionFactor)
    Q_PROPERTY(bool showParticles READ showParticles WRITE setShowParticles)
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing)

public:
    explicit OpenBoundaryPlane(PluginFactory* factory = nullptr);
    /// Unlinks the liquid; the companion is left to finalize() and the remove callback.
    ~OpenBoundaryPlane() override;

    void addProperties() override;
    void addPropertyGroups() override;
    using Physical::addPropertyGroups;

    /// Deletes the companion with its data.
    void finalize() override;
    /// The companion first, then the plane.
    Constants::ReturnType setBehavior(NodeState state) override;
    /// Copies the connected liquid's "Physics" settings to the companion, which then integrates no positions.
    void prepareForSimulation() override;

    // The companion's particles, as the plane's own.
    /// The companion's half spacing; 1 without a companion.
    double particleRadius() const override;
    /// The companion's particle set; an empty set without a companion.
    const BufferSet* particlesConst() const override;
    /// 0 without a companion or while the plane is not active.
    std::size_t getNumParticles() const override;
    /// 0 also while the particles are not shown.
    std::size_t numRenderedParticles() const override;

    double thickness() const { return m_properties.thickness; }
    void setThickness(double thickness);
    bool useRestDensity() const { return m_properties.useRestDensity; }
    /// Any non-zero number means true.
    void setUseRestDensity(double use);
    BoundarySolver::VelocityOperation velocityOperation() const { return m_properties.velocityOperation; }
    void setVelocityOperation(BoundarySolver::VelocityOperation operation);
    double spacingFactor() const { return m_properties.spacingFactor; }
    void setSpacingFactor(double factor);
    double collisionFactor() const { return m_properties.collisionFactor; }
    void setCollisionFactor(double factor);
    /// The boundary record, handed to the companion as a whole.
    const BoundarySolver::Properties& boundaryProperties() const { return m_properties; }
    /// Hands the record to the companion, if there is one.
    void setSolverProperties();
    bool showParticles() const { return m_showParticles; }
    void setShowParticles(bool show);
    /// The companion's spacing as it last reported it (0 before any companion existed).
    double spacing() const { return m_spacing; }
    /// Stored, and handed to the companion if there is one.
    void setSpacing(double spacing);

    /// The companion while a liquid is connected; null otherwise.
    BoundarySolver* companion() const { return m_companion.data(); }
    /// Creates the companion through the scene and links it to the plane.
    void createSolverObject();

    BoundaryDomainSlot::Output& boundaryDomainOutputSlot() { return m_boundaryDomainOutput; }

    static constexpr Color32 kColor { 255, 0, 200, 255 };

private:
    /// Paints the companion's particles in the plane's colour.
    void recolorCompanionParticles();
    /// Ends the subscriptions to the companion and forgets it; `deleteFromScene` deletes it with its data too.
    void releaseCompanion(bool deleteFromScene);

    QPointer<BoundarySolver> m_companion;
    BoundarySolver::Properties m_properties;
    double m_spacing = 0.0;
    bool m_showParticles = false;
    BoundaryDomainSlot::Output m_boundaryDomainOutput;
    /// The subscriptions that link the plane and the companion; they end with the companion.
    std::vector<QMetaObject::Connection> m_companionConnections;
    /// The connected liquid's spacing subscription; it ends with the connection.
    QMetaObject::Connection m_liquidSpacingConnection;
};

} // namespace Merix::Core
