#include "distribution/equivalence.h"

#include "core/buffers/buffer_set.h"
#include "core/solvers/particle_solver.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Merix::Test::Equivalence {

using Core::BufferSet;

namespace {

template <class T>
void addGatheredColumn(BufferSet& set, const std::string& name)
{
    set.addUniqueBuffer<T>(name, false)->setFlags(BufferSet::kFlagPersistent);
}

template <class T>
void copyGatheredColumn(const BufferSet& from, BufferSet& to, const std::string& name)
{
    const auto* source = from.getTypedBuffer<T>(name, true);
    if (!source || !source->isEnabled())
        throw std::runtime_error("The liquid has no column " + name + " to compare.");
    std::copy_n(source->typedData(), from.numItems(), to.getTypedBuffer<T>(name)->typedData());
}

/// The set's column `name` in the order `order` gives.
template <class T>
std::vector<T> reorderedColumn(const BufferSet& set, const std::string& name, const std::vector<std::size_t>& order)
{
    const T* data = set.getTypedBuffer<T>(name)->typedData();
    std::vector<T> out(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        out[i] = data[order[i]];
    return out;
}

} // namespace

Snapshot gather(Core::ParticleSolver& liquid, const Columns& columns)
{
    Core::MPI::World& world = *Core::MPI::World::Instance();
    // A distributed liquid keeps the particles this worker owns in its worker object.
    Core::ParticleSolver* owner = liquid.getAssociatedMpiWorkerObject();
    const BufferSet& particles = *(owner ? owner : &liquid)->particlesConst();

    const auto shape = [&columns](BufferSet& set) {
        addGatheredColumn<std::uint32_t>(set, "ID");
        for (const std::string& name : columns.scalars)
            addGatheredColumn<float>(set, name);
        for (const std::string& name : columns.vectors)
            addGatheredColumn<Math::vec3f>(set, name);
    };
    BufferSet local;
    shape(local);
    local.resize(particles.numItems());
    copyGatheredColumn<std::uint32_t>(particles, local, "ID");
    for (const std::string& name : columns.scalars)
        copyGatheredColumn<float>(particles, local, name);
    for (const std::string& name : columns.vectors)
        copyGatheredColumn<Math::vec3f>(particles, local, name);

    const bool root = world.ownNodeRank() == 0;
    BufferSet all;
    shape(all);
    Core::MPI::BufferStreamFunc stream;
    world.gatherBufferSet(
        local, 0, root ? &all : nullptr, &stream, [] {}, std::size_t(1) << 20);
    Snapshot out;
    if (!root)
        return out;

    const std::uint32_t* ids = all.getTypedBuffer<std::uint32_t>("ID")->typedData();
    std::vector<std::size_t> order(all.numItems());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [ids](std::size_t l, std::size_t r) { return ids[l] < ids[r]; });
    out.ids = reorderedColumn<std::uint32_t>(all, "ID", order);
    for (const std::string& name : columns.scalars)
        out.scalars[name] = reorderedColumn<float>(all, name, order);
    for (const std::string& name : columns.vectors)
        out.vectors[name] = reorderedColumn<Math::vec3f>(all, name, order);
    return out;
}

Totals totals(const Snapshot& snapshot, double particleMass)
{
    Totals out;
    out.count = snapshot.size();
    const std::vector<Math::vec3f>& x = snapshot.vectors.at("Position");
    const std::vector<Math::vec3f>& v = snapshot.vectors.at("Velocity");
    for (std::size_t i = 0; i < out.count; ++i) {
        const Math::vec3d position(x[i][0], x[i][1], x[i][2]);
        const Math::vec3d velocity(v[i][0], v[i][1], v[i][2]);
        out.kineticEnergy += 0.5 * particleMass * velocity.dot(velocity);
        out.momentum += particleMass * velocity;
        out.centreOfMass += position;
    }
    if (out.count > 0)
        out.centreOfMass = out.centreOfMass / static_cast<double>(out.count);
    return out;
}

double relativeDifference(double a, double b)
{
    const double scale = std::max(std::abs(a), std::abs(b));
    return scale > 0.0 ? std::abs(a - b) / scale : 0.0;
}

double relativeDifference(const Math::vec3d& a, const Math::vec3d& b)
{
    const double scale = std::max(a.length(), b.length());
    return scale > 0.0 ? (a - b).length() / scale : 0.0;
}

double columnDeviation(const Snapshot& reference, const Snapshot& other, const std::string& column)
{
    if (reference.ids != other.ids)
        return std::numeric_limits<double>::infinity();
    double largest = 0.0;
    double difference = 0.0;
    if (const auto found = reference.scalars.find(column); found != reference.scalars.end()) {
        const std::vector<float>& b = other.scalars.at(column);
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            largest = std::max(largest, std::abs(double(found->second[i])));
            difference = std::max(difference, std::abs(double(found->second[i]) - double(b[i])));
        }
    } else {
        const std::vector<Math::vec3f>& a = reference.vectors.at(column);
        const std::vector<Math::vec3f>& b = other.vectors.at(column);
        for (std::size_t i = 0; i < a.size(); ++i) {
            const Math::vec3d p(a[i][0], a[i][1], a[i][2]);
            const Math::vec3d q(b[i][0], b[i][1], b[i][2]);
            largest = std::max(largest, p.length());
            difference = std::max(difference, (p - q).length());
        }
    }
    if (!std::isfinite(difference))
        return std::numeric_limits<double>::infinity();
    return largest > 0.0 ? difference / largest : difference;
}

bool sameOnAllWorkers(const void* bytes, std::size_t size)
{
    Core::MPI::World& world = *Core::MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return true;
    const std::size_t workers = world.workerNodes().size();
    std::vector<unsigned char> own(
        static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + size);
    std::vector<unsigned char> everyone(size * workers);
    unsigned char same = 1;
    world.waitForMessages(world.queueRunInMPIThread([&] {
        Core::MPI::WorldInterface& backend = world.implementation();
        backend.gatherData(own.data(), size, everyone.data(), 0);
        if (world.ownNodeRank() == 0)
            for (std::size_t w = 1; w < workers; ++w)
                same = same && std::equal(own.begin(), own.end(), everyone.begin() + std::ptrdiff_t(w * size));
        backend.broadcastData(&same, 1, 0);
    }),
        "Comparing values of all workers");
    return same != 0;
}

} // namespace Merix::Test::Equivalence
