// Coupled phases and resolution levels: the registries of the properties synchronised across them, the
// refinement chains, the spacing taken from a neighbouring solver and the callbacks of the refinement links.

#include "core/solvers/particle_solver.h"

#include "core/parallel/executable_settings.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QStringList>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// The owner of the first peer of a refinement slot, or null.
ParticleSolver* firstPeer(const TypedConnectionSlot<ParticleSolver, ParticleSolver>& slot)
{
    if (slot.size() == 0)
        return nullptr;
    return static_cast<TypedConnectionSlot<ParticleSolver, ParticleSolver>*>(slot.getConnection(0))->getSlotObject();
}

/// Clears a solver's mark on every way out of a synchronising write, exceptions included.
class SynchronizingMark
{
public:
    explicit SynchronizingMark(bool& mark)
        : m_mark(mark)
    {
        m_mark = true;
    }
    ~SynchronizingMark() { m_mark = false; }
    SynchronizingMark(const SynchronizingMark&) = delete;
    SynchronizingMark& operator=(const SynchronizingMark&) = delete;

private:
    bool& m_mark;
};

} // namespace

// Registries of synchronised properties.

int ParticleSolver::propertyIndexOrThrow(const QString& name) const
{
    const QByteArray utf8 = name.toUtf8();
    const int index = metaObject()->indexOfProperty(utf8.constData());
    if (index < 0)
        throwCritical<std::runtime_error>("Did not find property " + name.toStdString() + ".");
    return index;
}

void ParticleSolver::addPropertyToSynchronizeForMultiphase(const QString& name)
{
    m_multiphaseProperties.push_back(propertyIndexOrThrow(name));
    addPropertyToSynchronizeForMultires(name);
}

void ParticleSolver::deletePropertyToSynchronizeForMultiphase(const QString& name)
{
    const int index = propertyIndexOrThrow(name);
    const auto found = std::find(m_multiphaseProperties.begin(), m_multiphaseProperties.end(), index);
    if (found != m_multiphaseProperties.end())
        m_multiphaseProperties.erase(found);
    deletePropertyToSynchronizeForMultires(name);
}

void ParticleSolver::addPropertyToSynchronizeForMultires(const QString& name, const std::function<void()>& callback)
{
    if (!supportsRefinement())
        return;
    const int index = propertyIndexOrThrow(name);
    if (m_multiresExclusions.count(index) != 0)
        return;
    PropertyMetaInfo* info = propertyMetaInfo(index);
    if (!info) {
        qWarning().noquote() << "[addPropertyToSynchronizeForMultires] Did not find meta info for property " + name
                + ".";
        return;
    }
    std::vector<std::function<void()>>& callbacks = m_multiresProperties[index];
    if (callback)
        callbacks.push_back(callback);
    // A finer level follows its coarser one: only the coarsest solver of a chain carries keyframes.
    info->m_KeyframeFilter = [this] { return coarserSolver() == nullptr; };
}

void ParticleSolver::deletePropertyToSynchronizeForMultires(const QString& name)
{
    m_multiresProperties.erase(propertyIndexOrThrow(name));
}

void ParticleSolver::preventPropertyToSynchronizeForMultires(const QString& name)
{
    if (!supportsRefinement())
        return;
    const int index = propertyIndexOrThrow(name);
    m_multiresExclusions.insert(index);
    m_multiresProperties.erase(index);
}

void ParticleSolver::addPropertyGroupToSynchronizeForMultires(const QString& group)
{
    const QMap<QString, PropertyGroup>& groups = propertyGroups();
    std::set<QString> collected;
    for (const PropertyGroup& start : groups) {
        // Climb from the group through its parents; a cycle cannot occur, the depth is bounded anyway.
        QString current = start.name;
        for (int depth = 0; depth <= groups.size(); ++depth) {
            if (current == group) {
                collected.insert(start.name);
                break;
            }
            const auto parent = groups.find(current);
            if (parent == groups.end() || parent->parent.isEmpty())
                break;
            current = parent->parent;
        }
    }
    if (collected.empty())
        throwCritical<std::domain_error>("Property group \"" + group.toStdString() + "\" does not exist");
    std::vector<QString> names;
    for (auto it = propertyMetaInfos().cbegin(); it != propertyMetaInfos().cend(); ++it) {
        if (collected.count(it->m_Group) != 0)
            names.push_back(QString::fromUtf8(metaObject()->property(it.key()).name()));
    }
    for (const QString& name : names)
        addPropertyToSynchronizeForMultires(name);
}

void ParticleSolver::synchronizeMultiphaseProperties()
{
    if (m_synchronizing || !isInitialized())
        return;
    std::set<QString> adjusted;
    const QMetaObject* meta = metaObject();
    const auto copyTo = [&](ParticleSolver* peer, int index) {
        const PropertyMetaInfo* info = propertyMetaInfo(index);
        if (!info)
            return;
        const char* name = meta->property(index).name();
        const QVariant value = property(name);
        const QVariant theirs = peer->property(name);
        if (!theirs.isValid() || theirs == value)
            return;
        const SynchronizingMark mark(peer->m_synchronizing);
        peer->setProperty(name, value);
        adjusted.insert(info->merixpyName());
    };

    std::vector<ParticleSolver*> phases;
    m_particleSpacingInput.forEachConnectedObject([&phases](ParticleSolver* peer) { phases.push_back(peer); });
    for (ParticleSolver* peer : phases)
        for (const int index : m_multiphaseProperties)
            copyTo(peer, index);

    std::vector<ParticleSolver*> finer;
    m_fluidRefinementOutput.forEachConnectedObject([&finer](ParticleSolver* peer) { finer.push_back(peer); });
    for (ParticleSolver* peer : finer) {
        for (const auto& [index, callbacks] : m_multiresProperties) {
            copyTo(peer, index);
            for (const std::function<void()>& callback : callbacks)
                callback();
        }
    }

    if (!adjusted.empty()) {
        QStringList names;
        for (const QString& name : adjusted)
            names << name;
        qInfo().noquote() << "Properties (" + names.join(QStringLiteral(", "))
                + ") have been automatically adjusted because these options must be synchronized across all solvers.";
    }
}

// Refinement chains.

ParticleSolver* ParticleSolver::coarserSolver() const
{
    return firstPeer(m_fluidRefinementInput);
}

ParticleSolver* ParticleSolver::finerSolver() const
{
    return firstPeer(m_fluidRefinementOutput);
}

ParticleSolver* ParticleSolver::finestSolver()
{
    ParticleSolver* finest = this;
    forEachRefinedSolver([&finest](ParticleSolver* s) { finest = s; });
    return finest;
}

ParticleSolver* ParticleSolver::coarsestSolver()
{
    ParticleSolver* coarsest = this;
    forEachSimplifiedSolver([&coarsest](ParticleSolver* s) { coarsest = s; });
    return coarsest;
}

unsigned ParticleSolver::getRefinementLevel() const
{
    unsigned level = 0;
    forEachSimplifiedSolver([&level](ParticleSolver*) { ++level; });
    return level;
}

unsigned ParticleSolver::getSimplificationLevel() const
{
    unsigned level = 0;
    forEachRefinedSolver([&level](ParticleSolver*) { ++level; });
    return level;
}

void ParticleSolver::setSpacingByOtherSolver(ParticleSolver* other)
{
    if (ExecutableSettings::Instance()->inhibitFlag || !other)
        return;
    double spacing = 0.0;
    if (other == coarserSolver())
        spacing = 0.5 * other->spacing();
    else if (other == finerSolver())
        spacing = 2.0 * other->spacing();
    else
        return;
    setSpacing(spacing);
}

void ParticleSolver::installConnectionCallbacks()
{
    m_particleSpacingInput.registerAddCallback([this](ParticleSolver* peer) { setSpacingByOtherSolver(peer); });
    m_fluidRefinementInput.registerAddCallback([this](ParticleSolver*) { onFluidRefinementInputChanged(); });
    m_fluidRefinementInput.registerRemoveCallback([this](ParticleSolver*) { onFluidRefinementInputChanged(); });
    m_fluidRefinementOutput.registerAddCallback([this](ParticleSolver*) { onFluidRefinementOutputChanged(); });
    m_fluidRefinementOutput.registerRemoveCallback([this](ParticleSolver*) { onFluidRefinementOutputChanged(); });
}

void ParticleSolver::onFluidRefinementInputChanged()
{
    if (ParticleSolver* coarser = coarserSolver())
        setSpacingByOtherSolver(coarser);
    // At most three levels: the finest level takes no finer solver, and only the coarsest takes domains.
    m_fluidRefinementOutput.setNumAllowedConnections(getRefinementLevel() <= 1 ? 1 : 0);
    m_refinementDomainInput.setNumAllowedConnections(m_fluidRefinementInput.size() == 0 ? -1 : 0);
    updatePropertyVisibilityDueToMultiRes();
}

void ParticleSolver::onFluidRefinementOutputChanged()
{
    if (coarserSolver()) {
        m_fluidRefinementInput.setNumAllowedConnections(1);
    } else {
        m_fluidRefinementInput.setNumAllowedConnections(finestSolver()->getRefinementLevel() <= 1 ? 1 : 0);
    }
    setPropertyGroupEnabled(QStringLiteral("Adaptive Resampling"), m_fluidRefinementOutput.size() > 0);
    updatePropertyVisibilityDueToMultiRes();
}

void ParticleSolver::updatePropertyVisibilityDueToMultiRes()
{
    if ((m_fluidRefinementInput.size() == 0 && m_fluidRefinementOutput.size() == 0) || !scene())
        return;
    sceneContext()->setEditorVisibilityChanged(true);
    sceneContext()->notifySceneChanged();
}

} // namespace Merix::Core
