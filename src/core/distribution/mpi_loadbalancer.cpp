#include "core/distribution/mpi_loadbalancer.h"

#include "core/distribution/mpi_domain.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/utility/error_reporting.h"
#include "core/utility/serialization_utils.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_container.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core::MPI {

void NodePerformanceData::merge(const NodePerformanceData& a, const NodePerformanceData& b)
{
    m_numWorkers = a.m_numWorkers + b.m_numWorkers;
    m_metric = a.m_metric + b.m_metric;
    m_particleAABB = a.m_particleAABB;
    if (b.m_particleAABB.isValid())
        m_particleAABB.merge(b.m_particleAABB);
}

float mapPerformanceMetricToToleratedImbalance(float metric)
{
    if (metric < 2.0f)
        return 0.5f;
    if (metric < 5.0f)
        return 0.75f;
    if (metric < 50.0f)
        return 0.8f;
    if (metric < 200.0f)
        return 0.85f;
    if (metric < 500.0f)
        return 0.9f;
    return 0.95f;
}

namespace {

MpiDomain* balancedSceneDomain(Scene* scene)
{
    if (!scene || !scene->managerRoot() || !scene->managerRoot()->simulationManager())
        return nullptr;
    return qobject_cast<MpiDomain*>(scene->managerRoot()->simulationManager()->mpiDomain());
}

/// A box's six floats as they travel: minimum x, y, z, then maximum x, y, z.
struct BalancerBoxBytes
{
    float m_values[6];

    static BalancerBoxBytes of(const AABB& box)
    {
        BalancerBoxBytes bytes {};
        for (int a = 0; a < 3; ++a) {
            bytes.m_values[a] = box.min()[a];
            bytes.m_values[3 + a] = box.max()[a];
        }
        return bytes;
    }
    AABB box() const
    {
        AABB result;
        for (int a = 0; a < 3; ++a) {
            result.min()[a] = m_values[a];
            result.max()[a] = m_values[3 + a];
        }
        return result;
    }
};
static_assert(sizeof(BalancerBoxBytes) == 24, "An ownership box travels as 24 bytes");

template <class T>
void sendBalancerValue(WorldInterface& backend, T value, unsigned rank)
{
    backend.sendData(reinterpret_cast<unsigned char*>(&value), sizeof(T), rank);
}

template <class T>
T receiveBalancerValue(WorldInterface& backend, unsigned rank)
{
    T value {};
    backend.receiveData(reinterpret_cast<unsigned char*>(&value), sizeof(T), rank);
    return value;
}

void sendBalancerBox(WorldInterface& backend, const AABB& box, unsigned rank)
{
    sendBalancerValue(backend, BalancerBoxBytes::of(box), rank);
}

AABB receiveBalancerBox(WorldInterface& backend, unsigned rank)
{
    return receiveBalancerValue<BalancerBoxBytes>(backend, rank).box();
}

/// The post-order pass: every node's record sums its subtree.
void computeBalancerRecords(const BVHNode* node, WorkerContainer& container)
{
    NodePerformanceData& record = container.m_nodePerformance.at(node->m_userData);
    if (!node->isInner()) {
        const WorkerNode& worker = container.m_workers.at(node->m_begin);
        record.m_numWorkers = 1;
        record.m_metric = worker.m_windowedMetric;
        record.m_particleAABB = worker.m_particleAABB;
        return;
    }
    computeBalancerRecords(node->m_left, container);
    computeBalancerRecords(node->m_right, container);
    record.merge(container.m_nodePerformance.at(node->m_left->m_userData),
        container.m_nodePerformance.at(node->m_right->m_userData));
}

void clipBalancerBox(AABB& box, const AABB& limit)
{
    for (int a = 0; a < 3; ++a) {
        box.min()[a] = std::max(box.min()[a], limit.min()[a]);
        box.max()[a] = std::min(box.max()[a], limit.max()[a]);
    }
}

[[noreturn]] void throwInvalidBalancerBox(const char* which, const AABB& box)
{
    throwCritical<std::runtime_error>(
        std::string("[Load balancing] BV is invalid ") + which + "! " + SerializationUtils::toString(box));
}

/// The pre-order pass: moves each split towards equal load of its two sides (see performLoadBalancing).
void adjustBalancerSplits(BVHNode* node, WorkerContainer& container, bool& changed)
{
    if (!node->isInner()) {
        if (changed)
            container.m_workers.at(node->m_begin).m_ownershipAABB = node->m_aabb;
        return;
    }
    BVHNode* left = node->m_left;
    BVHNode* right = node->m_right;
    const int a = node->splitAxis();
    NodePerformanceData& pn = container.m_nodePerformance.at(node->m_userData);
    NodePerformanceData& pl = container.m_nodePerformance.at(left->m_userData);
    NodePerformanceData& pr = container.m_nodePerformance.at(right->m_userData);
    const AABB& nodeBox = node->m_aabb;

    if (changed) {
        // An ancestor moved: the children keep their share of this node's extent along the split axis.
        if (!left->m_aabb.isValid())
            throwInvalidBalancerBox("1", left->m_aabb);
        if (!right->m_aabb.isValid())
            throwInvalidBalancerBox("1", right->m_aabb);
        float rel = (left->m_aabb.max()[a] - left->m_aabb.min()[a]) / (right->m_aabb.max()[a] - left->m_aabb.min()[a]);
        rel = std::isnan(rel) ? 1.0f : std::clamp(rel, 0.0f, 1.0f);
        float split = nodeBox.min()[a] + rel * (nodeBox.max()[a] - nodeBox.min()[a]);
        // A node reaching an outer face (at infinity) has no share to keep: its split stays where it was.
        if (!std::isfinite(split))
            split = left->m_aabb.max()[a];
        split = std::clamp(split, nodeBox.min()[a], nodeBox.max()[a]);
        left->m_aabb = nodeBox;
        right->m_aabb = nodeBox;
        left->m_aabb.max()[a] = split;
        right->m_aabb.min()[a] = split;
        if (!left->m_aabb.isValid())
            throwInvalidBalancerBox("2", left->m_aabb);
        if (pl.m_particleAABB.isValid())
            clipBalancerBox(pl.m_particleAABB, left->m_aabb);
        if (!right->m_aabb.isValid())
            throwInvalidBalancerBox("2", right->m_aabb);
        if (pr.m_particleAABB.isValid())
            clipBalancerBox(pr.m_particleAABB, right->m_aabb);
    }

    const double averageLeft = std::max(0.001, pl.m_metric / pl.m_numWorkers);
    const double averageRight = std::max(0.001, pr.m_metric / pr.m_numWorkers);
    const double averageNode = std::max(0.001, pn.m_metric / pn.m_numWorkers);
    const bool leftIsSlower = averageLeft > averageRight;
    const double ratio = averageNode / (leftIsSlower ? averageLeft : averageRight);
    const float tolerated = mapPerformanceMetricToToleratedImbalance(static_cast<float>(0.5 * pn.m_metric));
    if (ratio < tolerated) {
        changed = true;
        const NodePerformanceData& slower = leftIsSlower ? pl : pr;
        if (slower.m_particleAABB.isValid()) {
            // The slower side keeps the fraction `ratio` of its particles' extent, measured from its outer face.
            const double extent = slower.m_particleAABB.max()[a] - slower.m_particleAABB.min()[a];
            const double target = leftIsSlower ? pl.m_particleAABB.min()[a] + ratio * extent
                                               : pr.m_particleAABB.max()[a] - ratio * extent;
            const double current = left->m_aabb.max()[a];
            const double delta = target - current;
            double factor = pn.m_stepFactor;
            const double last = pn.m_lastShift;
            if (std::abs(last) < 2.220446049250313e-15 || (last > 0.0) == (delta > 0.0))
                factor = std::min(2.0 * factor, 1.0);
            else
                factor = std::max(0.5 * factor, 0.01);
            pn.m_stepFactor = factor;
            pn.m_lastShift = delta;
            auto split = static_cast<float>(current + factor * delta);
            if (!(split >= nodeBox.min()[a] && split <= nodeBox.max()[a])) {
                std::ostringstream text;
                text << "[Load balancing] Error while adjusting pivot: " << split << " not inside "
                     << SerializationUtils::toString(nodeBox) << " ratio is " << ratio << " child particle aabb is "
                     << SerializationUtils::toString(slower.m_particleAABB);
                qWarning().noquote() << QString::fromStdString(text.str());
                split = std::isnan(split) ? nodeBox.max()[a] : std::clamp(split, nodeBox.min()[a], nodeBox.max()[a]);
            }
            left->m_aabb.max()[a] = split;
            right->m_aabb.min()[a] = split;
        }
    }
    adjustBalancerSplits(left, container, changed);
    adjustBalancerSplits(right, container, changed);
}

/// The normalised diagonal of a box; a box without extent keeps its diagonal.
Math::vec3f normalizedBalancerDiagonal(const AABB& box)
{
    const Math::vec3f diagonal = box.max() - box.min();
    const float length = std::sqrt(diagonal[0] * diagonal[0] + diagonal[1] * diagonal[1] + diagonal[2] * diagonal[2]);
    return length > 0.0f ? diagonal * (1.0f / length) : diagonal;
}

float balancerLength(const Math::vec3f& v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

} // namespace

bool World::balanceLoad(Scene* scene)
{
    MpiDomain* domain = balancedSceneDomain(scene);
    WorkerContainer& container = workerContainer();
    std::vector<WorkerNode>& workers = *m_workerNodes;
    const std::size_t count = workers.size();
    WorkerNode& own = ownWorkerNode();
    const bool distributed = m_implementation->supportsDistributedComputation();

    if (domain)
        domain->logTotalWaitTime(static_cast<float>(totalWaitTime()));

    const double metric
        = m_implementation->useFluidParticleBasedLoadBalancing() ? own.m_numFluidParticles : own.m_loadBalancingMetric;
    MetricWindow& window = m_metricWindow;
    const std::uint64_t size = window.m_values.size();
    window.m_values[(window.m_start + window.m_count) % size] = metric;
    if (window.m_count < size)
        ++window.m_count;
    else
        window.m_start = (window.m_start + 1) % size;
    double windowed = 0.0;
    for (std::uint64_t j = 0; j < window.m_count; ++j)
        windowed += window.m_values[(window.m_start + j) % size];
    own.m_windowedMetric = windowed;

    for (WorkerNode& worker : workers)
        worker.m_previousOwnershipAABB = worker.m_ownershipAABB;

    bool changed = false;
    if (m_ownNodeRank != 0) {
        std::uint8_t flag = 0;
        if (distributed) {
            queueRunInMPIThread([this, &own, &workers, &flag] {
                WorldInterface& backend = *m_implementation;
                sendBalancerBox(backend, own.m_particleAABB, 0);
                sendBalancerValue(backend, own.m_loadBalancingMetric, 0);
                sendBalancerValue(backend, own.m_numFluidParticles, 0);
                sendBalancerValue(backend, own.m_windowedMetric, 0);
                flag = receiveBalancerValue<std::uint8_t>(backend, 0);
                if (flag != 0)
                    for (WorkerNode& worker : workers)
                        worker.m_ownershipAABB = receiveBalancerBox(backend, 0);
            });
            waitForMessages("Load balancing 3");
        }
        changed = flag != 0;
    } else {
        if (distributed) {
            queueRunInMPIThread([this, &workers] {
                WorldInterface& backend = *m_implementation;
                for (std::size_t i = 1; i < workers.size(); ++i) {
                    const auto rank = static_cast<unsigned>(i);
                    WorkerNode& worker = workers[i];
                    worker.m_particleAABB = receiveBalancerBox(backend, rank);
                    worker.m_loadBalancingMetric = receiveBalancerValue<double>(backend, rank);
                    worker.m_numFluidParticles = receiveBalancerValue<double>(backend, rank);
                    worker.m_windowedMetric = receiveBalancerValue<double>(backend, rank);
                }
            });
            waitForMessages("Load balancing 1");
        }
        AABB structure = own.m_particleAABB;
        for (std::size_t i = 0; i < count; ++i)
            if (i != m_ownNodeIndex && workers[i].m_particleAABB.isValid())
                structure.merge(workers[i].m_particleAABB);
        if (structure.isValid())
            m_structureAABB = structure;

        AABB candidate = computeSourcesAABB(scene);
        if (domain)
            domain->getWorkerStats(count);
        float slowest = 0.0f;
        float fastest = 3.4028235e38f;
        for (std::size_t j = 0; j < count; ++j) {
            const WorkerNode& worker = workers[j];
            if (domain)
                domain->logWorker(j, static_cast<float>(worker.m_windowedMetric),
                    static_cast<float>(worker.m_loadBalancingMetric), static_cast<float>(worker.m_numFluidParticles));
            fastest = std::min(fastest, static_cast<float>(worker.m_windowedMetric));
            slowest = std::max(slowest, static_cast<float>(worker.m_windowedMetric));
            if (worker.m_particleAABB.isValid())
                candidate.merge(worker.m_particleAABB);
        }
        m_balanceRecord.m_particles.resize(count);
        m_balanceRecord.m_computeMilliseconds.resize(count, 0.0);
        for (std::size_t j = 0; j < count; ++j) {
            m_balanceRecord.m_particles[j] = workers[j].m_numFluidParticles;
            m_balanceRecord.m_computeMilliseconds[j] += workers[j].m_loadBalancingMetric;
        }
        bool rebuilt = false;
        if (std::abs(slowest) >= 1e-6f) {
            if (domain)
                domain->logFastestSlowestRatio(fastest / slowest);
            if (candidate.isValid()) {
                for (int a = 0; a < 3; ++a) {
                    candidate.min()[a] -= 1e-6f;
                    candidate.max()[a] += 1e-6f;
                }
                const Math::vec3f d1 = normalizedBalancerDiagonal(candidate);
                if (balancerLength(d1) > 1e-6f) {
                    const Math::vec3f d2 = normalizedBalancerDiagonal(container.m_domainAABB);
                    const float difference = balancerLength(d1 - d2);
                    if (domain)
                        domain->logWorldAABBDiff(difference);
                    if (difference > 0.4f) {
                        std::ostringstream text;
                        text << "Rebuilding BVH structure! " << SerializationUtils::toString(candidate) << d1;
                        qInfo().noquote() << QString::fromStdString(text.str());
                        buildWorkerTree(domain, candidate);
                        rebuilt = true;
                        changed = true;
                    }
                }
            }
        }
        if (!rebuilt) {
            BVHNode* root = workerTreeRoot();
            computeBalancerRecords(root, container);
            adjustBalancerSplits(root, container, changed);
        }
        if (distributed) {
            const std::uint8_t flag = changed ? 1 : 0;
            queueRunInMPIThread([this, &workers, flag] {
                WorldInterface& backend = *m_implementation;
                for (std::size_t c = 1; c < workers.size(); ++c) {
                    const auto rank = static_cast<unsigned>(c);
                    sendBalancerValue(backend, flag, rank);
                    if (flag != 0)
                        for (const WorkerNode& worker : workers)
                            sendBalancerBox(backend, worker.m_ownershipAABB, rank);
                }
            });
            waitForMessages("Load balancing 2");
        }
    }

    if (changed) {
        window.m_start = 0;
        window.m_count = 0;
    }
    own.m_loadBalancingMetric = 0.0;
    own.m_numFluidParticles = 0.0;
    return changed;
}

namespace {

// The balancing pass serves the world's performLoadBalancing through the registration.
const bool kLoadBalancerRegistered = [] {
    World::registerLoadBalancer([](World& world, Scene* scene) { return world.balanceLoad(scene); });
    return true;
}();

} // namespace

double World::BalanceRecord::computeTimeLeastOverMost() const
{
    if (m_computeMilliseconds.empty())
        return 1.0;
    const auto [least, most] = std::minmax_element(m_computeMilliseconds.begin(), m_computeMilliseconds.end());
    return *most > 0.0 ? *least / *most : 1.0;
}

World::BalanceRecord World::takeBalanceRecord()
{
    BalanceRecord taken = m_balanceRecord;
    std::fill(m_balanceRecord.m_computeMilliseconds.begin(), m_balanceRecord.m_computeMilliseconds.end(), 0.0);
    return taken;
}

} // namespace Merix::Core::MPI
