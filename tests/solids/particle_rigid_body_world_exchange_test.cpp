// The particle rigid-body world's exchange of boundary particles with neighbouring MPI workers, against a
// scripted peer: the request and particle data messages byte for byte, their order per pair of workers, the
// refusal of damaged or unresolvable requests, and the neighbour search's pieces.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/workers/mpi_world.h"
#include "solids/contact_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ContactScene;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ProbeSolid;
using Merix::Test::squareLattice;

namespace ParticleRigidBodyWorldExchangeTest {

namespace {

using Bytes = std::vector<unsigned char>;
using Synchronizer = ParticleRigidBodyWorld::MPISynchronizer;

/// A distributed backend for one process that logs every transfer in order ("send 1 8", "receive 1 40") and
/// replays the messages the scripted peer sends; a receive with nothing scripted receives zeros.
class ScriptedPeer : public MPI::WorldInterface
{
public:
    struct Script
    {
        std::vector<std::string> log;
        std::vector<Bytes> sent;
        std::deque<Bytes> inbox;
    };
    ScriptedPeer(std::uint32_t ownRank, Script* script)
        : m_ownRank(ownRank)
        , m_script(script)
    { }
    std::uint32_t numWorkers() const override { return 2; }
    std::uint32_t ownNodeRank() const override { return m_ownRank; }
    bool supportsDistributedComputation() const override { return true; }
    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        m_script->log.push_back("send " + std::to_string(rank) + " " + std::to_string(bytes));
        m_script->sent.emplace_back(data, data + bytes);
    }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        m_script->log.push_back("receive " + std::to_string(rank) + " " + std::to_string(bytes));
        std::memset(data, 0, bytes);
        if (m_script->inbox.empty())
            return;
        const Bytes message = m_script->inbox.front();
        m_script->inbox.pop_front();
        EXPECT_EQ(message.size(), bytes) << "the receiver expects another length";
        std::memcpy(data, message.data(), std::min<std::size_t>(bytes, message.size()));
    }

private:
    std::uint32_t m_ownRank;
    Script* m_script;
};

struct InstalledPeer
{
    InstalledPeer(std::uint32_t ownRank, ScriptedPeer::Script* script)
    {
        MPI::World::Instance()->setMPIImplementation(std::make_unique<ScriptedPeer>(ownRank, script));
    }
    ~InstalledPeer() { MPI::World::Instance()->setMPIImplementation(nullptr); }
};

template <class T>
void put(Bytes& bytes, const T& value)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

template <class T>
T get(const Bytes& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

/// A request of the given entries (rigid id, cell index, indices).
struct Entry
{
    std::uint32_t rigidId;
    std::uint64_t cellIndex;
    std::vector<std::uint32_t> indices;
};

Bytes request(const std::vector<Entry>& entries)
{
    Bytes bytes;
    put<std::uint64_t>(bytes, entries.size());
    for (const Entry& entry : entries) {
        put(bytes, entry.rigidId);
        put(bytes, entry.cellIndex);
        put<std::uint64_t>(bytes, entry.indices.size());
        for (const std::uint32_t index : entry.indices)
            put(bytes, index);
    }
    return bytes;
}

Bytes lengthOf(const Bytes& message)
{
    Bytes bytes;
    put<std::uint64_t>(bytes, message.size());
    return bytes;
}

/// Two solids of ten particles each, one record for the other worker (rank `peerRank`), the cells relevant
/// and with contact columns whose "Pressure" is 10·i + solid.
struct ExchangeScene
{
    explicit ExchangeScene(std::uint32_t ownRank = 0)
        : peer(ownRank, &script)
    {
        own = scene.add(squareLattice(1, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0));
        foreign = scene.add(squareLattice(1, 0.02f, 0.0f), vec3d(1.0, 0.0, 0.0));
        for (ProbeSolid* solid : { own, foreign }) {
            RigidParticleSubsampling* cell = ContactScene::cell(solid);
            cell->particleSet().resize(10);
            cell->resizeNeighborLists(10);
            cell->setRelevant(true);
            solid->particleRigidBodyObject()->prepareUpdateStep();
            float* p = pressure(solid);
            for (int i = 0; i < 10; ++i)
                p[i] = static_cast<float>(10 * i + (solid == own ? 1 : 2));
        }
        MPI::World* world = MPI::World::Instance();
        synchronizer().setMPINeighbors({ &world->workerNodes()[ownRank == 0 ? 1 : 0] });
    }
    Synchronizer& synchronizer() { return scene.world.mpiSynchronizer(); }
    Synchronizer::NeighborData& record() { return synchronizer().neighbors().front(); }
    static float* pressure(ProbeSolid* solid)
    {
        return ContactScene::cell(solid)->findComponent<ParticleRigidBodySamplingExtension>()->pressure();
    }
    static Bytes floats(const std::vector<float>& values)
    {
        Bytes bytes;
        for (const float v : values)
            put(bytes, v);
        return bytes;
    }

    ScriptedPeer::Script script;
    InstalledPeer peer;
    ContactScene scene;
    ProbeSolid* own;
    ProbeSolid* foreign;
};

} // namespace

TEST(RigidNeighborMessages, ARequestOfOneEntryOfThreeIndicesIsFortyBytesAndItsDataTwelve)
{
    ExchangeScene x;
    RigidParticleSubsampling* foreignCell = ContactScene::cell(x.foreign);
    x.record().m_samplingsToReceive.push_back({ foreignCell, { 1, 4, 7 } });
    x.synchronizer().sendRequest(x.record());
    ASSERT_EQ(x.script.sent.size(), 2u);
    EXPECT_EQ(x.script.log, (std::vector<std::string> { "send 1 8", "send 1 40" }));
    EXPECT_EQ(get<std::uint64_t>(x.script.sent[0], 0), 40u);
    const Bytes& message = x.script.sent[1];
    EXPECT_EQ(message, request({ { x.foreign->uniqueID(), 0, { 1, 4, 7 } } }));
    EXPECT_EQ(get<std::uint64_t>(message, 0), 1u);
    EXPECT_EQ(get<std::uint32_t>(message, 8), x.foreign->uniqueID());
    EXPECT_EQ(get<std::uint64_t>(message, 20), 3u);

    // The peer asked for three of this worker's particles: one 12-byte message of their pressures.
    const Bytes asked = request({ { x.own->uniqueID(), 0, { 0, 2, 5 } } });
    x.script.inbox = { lengthOf(asked), asked };
    x.synchronizer().receiveRequest(x.record(), &x.scene.s.scene);
    ASSERT_EQ(x.record().m_samplingsToSend.size(), 1u);
    x.script.sent.clear();
    x.synchronizer().sendData("Pressure", x.record());
    ASSERT_EQ(x.script.sent.size(), 1u);
    EXPECT_EQ(x.script.sent[0], ExchangeScene::floats({ 1.0f, 21.0f, 51.0f }));

    // Its answer lands in the foreign cell's particles, in the order of the request.
    x.record().m_numParticlesToReceive = 3;
    x.script.inbox = { ExchangeScene::floats({ -1.0f, -4.0f, -7.0f }) };
    x.synchronizer().receiveData("Pressure", x.record());
    const float* p = ExchangeScene::pressure(x.foreign);
    EXPECT_EQ(p[1], -1.0f);
    EXPECT_EQ(p[4], -4.0f);
    EXPECT_EQ(p[7], -7.0f);
    EXPECT_EQ(p[0], 2.0f) << "others untouched";
}

TEST(RigidNeighborMessages, EmptyListsSendAnEightByteRequestAndExpectNoData)
{
    ExchangeScene x;
    x.synchronizer().sendRequest(x.record());
    ASSERT_EQ(x.script.sent.size(), 2u);
    EXPECT_EQ(get<std::uint64_t>(x.script.sent[0], 0), 8u);
    EXPECT_EQ(x.script.sent[1], lengthOf({})) << "entryCount 0";

    const Bytes none = request({});
    x.script.inbox = { lengthOf(none), none };
    x.synchronizer().receiveRequest(x.record(), &x.scene.s.scene);
    EXPECT_TRUE(x.record().m_samplingsToSend.empty());
    x.script.log.clear();
    x.synchronizer().exchangeData("Pressure");
    EXPECT_TRUE(x.script.log.empty()) << "nothing to send and nothing to receive";
}

TEST(RigidNeighborMessages, TheLowerRankSendsFirst)
{
    for (const std::uint32_t ownRank : { 0u, 1u }) {
        SCOPED_TRACE(ownRank);
        ExchangeScene x(ownRank);
        const std::string peer = std::to_string(ownRank == 0 ? 1 : 0);
        x.record().m_samplingsToReceive.push_back({ ContactScene::cell(x.foreign), { 3 } });
        x.record().m_numParticlesToReceive = 1;
        const Bytes asked = request({ { x.own->uniqueID(), 0, { 9 } } });
        x.script.inbox = { lengthOf(asked), asked };
        x.synchronizer().exchangeRequests(&x.scene.s.scene);
        const std::vector<std::string> sendFirst
            = { "send " + peer + " 8", "send " + peer + " 32", "receive " + peer + " 8", "receive " + peer + " 32" };
        const std::vector<std::string> receiveFirst
            = { "receive " + peer + " 8", "receive " + peer + " 32", "send " + peer + " 8", "send " + peer + " 32" };
        EXPECT_EQ(x.script.log, ownRank == 0 ? sendFirst : receiveFirst);

        x.script.log.clear();
        x.script.inbox = { ExchangeScene::floats({ 5.0f }) };
        x.synchronizer().exchangeData("Pressure");
        const std::vector<std::string> dataSendFirst = { "send " + peer + " 4", "receive " + peer + " 4" };
        const std::vector<std::string> dataReceiveFirst = { "receive " + peer + " 4", "send " + peer + " 4" };
        EXPECT_EQ(x.script.log, ownRank == 0 ? dataSendFirst : dataReceiveFirst);
        EXPECT_EQ(ExchangeScene::pressure(x.foreign)[3], 5.0f);
        EXPECT_EQ(get<float>(x.script.sent.back(), 0), 91.0f);
    }
}

TEST(RigidNeighborMessages, UnresolvableRequestsAreRefusedWithTheirTextsAndLeaveNothingToSend)
{
    ExchangeScene x;
    const std::uint32_t id = x.own->uniqueID();
    ASSERT_NE(x.scene.liquid, nullptr);
    const std::uint32_t notARigid = x.scene.liquid->uniqueID();
    ContactScene::cell(x.foreign)->setRelevant(false);
    struct Row
    {
        const char* name;
        Bytes message;
        std::string text;
    };
    const std::vector<Row> rows = {
        { "no such node", request({ { 999, 0, { 1 } } }), "Could not find requested rigid with id 999" },
        { "no solid", request({ { notARigid, 0, { 1 } } }),
            "Could not find requested rigid with id " + std::to_string(notARigid) },
        { "no such cell", request({ { id, 5, { 1 } } }), "Could not find sampling with id 5 in rigid Solid0!" },
        { "cell without particles", request({ { x.foreign->uniqueID(), 0, { 1 } } }),
            "Requested sampling with id 0 in rigid Solid1 has no particles!" },
        { "index beyond the cell", request({ { id, 0, { 2, 10 } } }),
            "Requested particle 10 of sampling 0 in rigid Solid0 is out of range (10 particles)." },
        { "a second entry fails", request({ { id, 0, { 1 } }, { 999, 0, { 1 } } }),
            "Could not find requested rigid with id 999" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        x.record().m_samplingsToSend = { { ContactScene::cell(x.own), { 1 } } };
        x.script.inbox = { lengthOf(row.message), row.message };
        expectCriticalThrow<std::runtime_error>(
            [&] { x.synchronizer().receiveRequest(x.record(), &x.scene.s.scene); }, row.text);
        EXPECT_TRUE(x.record().m_samplingsToSend.empty());
    }
}

TEST(RigidNeighborMessages, DamagedRequestsAreRefusedAtEveryLength)
{
    ExchangeScene x;
    const Bytes whole = request({ { x.own->uniqueID(), 0, { 1, 4, 7 } } });
    // Every shorter length the peer might announce with exactly that many bytes.
    for (std::size_t length = 1; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        x.script.inbox = { lengthOf(cut), cut };
        EXPECT_THROW(x.synchronizer().receiveRequest(x.record(), &x.scene.s.scene), std::runtime_error);
        EXPECT_TRUE(x.record().m_samplingsToSend.empty());
    }
    struct Row
    {
        const char* name;
        Bytes message;
        std::string text;
    };
    Bytes trailing = whole;
    trailing.push_back(0);
    Bytes manyEntries = whole;
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    std::memcpy(manyEntries.data(), &huge, sizeof(huge));
    Bytes manyIndices = whole;
    std::memcpy(manyIndices.data() + 20, &huge, sizeof(huge));
    const std::vector<Row> rows = {
        { "trailing byte", trailing, "Request of worker 1 holds 1 bytes after its last entry." },
        { "huge entry count", manyEntries, "Request of worker 1 announces 18446744073709551615 entries in 40 bytes." },
        { "huge index count", manyIndices, "Request of worker 1 is truncated: entry 0 reaches past its 40 bytes." },
        { "too short for its count", Bytes(4, 0), "Request of worker 1 is too short for its entry count (4 bytes)." },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        x.script.inbox = { lengthOf(row.message), row.message };
        expectCriticalThrow<std::runtime_error>(
            [&] { x.synchronizer().receiveRequest(x.record(), &x.scene.s.scene); }, row.text);
        EXPECT_TRUE(x.record().m_samplingsToSend.empty());
    }
}

TEST(RigidNeighborMessages, MissingBuffersAndMismatchedItemSizesFailTheDataExchange)
{
    ExchangeScene x;
    RigidParticleSubsampling* ownCell = ContactScene::cell(x.own);
    RigidParticleSubsampling* foreignCell = ContactScene::cell(x.foreign);
    x.record().m_samplingsToSend = { { ownCell, { 1 } } };
    expectCriticalThrow<std::runtime_error>([&] { x.synchronizer().sendData("Nope", x.record()); },
        "Could not find buffer Nope  in rigid sampling during MPISynchronizer::sendData.");

    x.record().m_samplingsToReceive = { { foreignCell, { 1 } } };
    x.record().m_numParticlesToReceive = 1;
    expectCriticalThrow<std::runtime_error>([&] { x.synchronizer().receiveData("Nope", x.record()); },
        "Could not find buffer Nope in rigid sampling during MPISynchronizer::receiveData.");

    foreignCell->particleSet().addUniqueBuffer<float>("Mixed", false);
    ownCell->particleSet().addUniqueBuffer<double>("Mixed", false);
    x.record().m_samplingsToReceive = { { foreignCell, { 1 } }, { ownCell, { 2 } } };
    x.record().m_numParticlesToReceive = 2;
    expectCriticalThrow<std::runtime_error>([&] { x.synchronizer().receiveData("Mixed", x.record()); },
        "Buffer item size mismatch in MPISynchronizer::receiveData!");
}

TEST(RigidNeighborExchange, ARefusedRequestIsRaisedAtTheNextWaitAndNoDataFollowsIt)
{
    ExchangeScene x;
    const Bytes bad = request({ { x.own->uniqueID(), 0, { 1, 99 } } });
    x.script.inbox = { lengthOf(bad), bad };
    x.synchronizer().finalizeNeighborData(&x.scene.s.scene);
    x.synchronizer().queueSyncNeighborParticles("Pressure");
    try {
        x.synchronizer().waitForNeighborParticles("Pressure");
        ADD_FAILURE() << "the refused request was not raised";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
            "Requested particle 99 of sampling 0 in rigid Solid0 is out of range (10 particles).");
    }
    EXPECT_EQ(x.script.log, (std::vector<std::string> { "send 1 8", "send 1 8", "receive 1 8", "receive 1 36" }))
        << "the data exchange sent nothing for the refused request";
    EXPECT_NO_THROW(x.synchronizer().waitForNeighborParticles("Pressure")) << "raised once";
}

TEST(RigidNeighborExchange, PendingExchangesFinishBeforeTheWorldGoes)
{
    ScriptedPeer::Script script;
    {
        InstalledPeer peer(0, &script);
        auto scene = std::make_unique<ContactScene>();
        ProbeSolid* solid = scene->add(squareLattice(2, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0));
        solid->particleRigidBodyObject()->prepareUpdateStep();
        Synchronizer& synchronizer = scene->world.mpiSynchronizer();
        synchronizer.setMPINeighbors({ &MPI::World::Instance()->workerNodes()[1] });
        synchronizer.neighbors().front().m_samplingsToSend = { { ContactScene::cell(solid), { 0, 1, 2, 3 } } };
        for (const char* name : { "Pressure", "inv. a_ii", "error", "Nope" })
            synchronizer.queueSyncNeighborParticles(name);
        Merix::Test::MessageCapture capture;
        EXPECT_NO_THROW(scene.reset());
        EXPECT_EQ(script.sent.size(), 3u) << "every queued exchange ran before its synchronizer went";
        EXPECT_TRUE(capture.contains(QtCriticalMsg,
            "Dropped failure of the rigid-body neighbour exchange: Could not find buffer Nope  in rigid sampling "
            "during MPISynchronizer::sendData."))
            << "the failure of the last one is logged, not thrown";
    }
}

TEST(RigidNeighborExchange, ASingleWorkerExchangesNothing)
{
    ContactScene scene;
    Synchronizer& synchronizer = scene.world.mpiSynchronizer();
    EXPECT_TRUE(synchronizer.neighbors().empty());
    scene.world.setupMPINeighbors();
    synchronizer.queueSyncNeighborParticles("Pressure");
    EXPECT_NO_THROW(synchronizer.waitForNeighborParticles("Pressure"));
    EXPECT_NO_THROW(synchronizer.waitForNeighborParticles("never queued"));
}

TEST(RigidNeighborSearch, ADynamicCellRequestsTheNearParticlesOfAnotherWorkersCellOnce)
{
    ContactScene scene(0.02, true);
    ASSERT_NE(scene.collider, nullptr);
    // Two upright plates 0.03 apart across x = 1: the left one this worker's, the right one the neighbour's.
    std::vector<vec3f> plate;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            plate.emplace_back(0.0f, 0.02f * static_cast<float>(i), 0.02f * static_cast<float>(j));
    std::vector<vec3f> deep = plate;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            deep.emplace_back(0.2f, 0.02f * static_cast<float>(i), 0.02f * static_cast<float>(j));
    ProbeSolid* left = scene.add(plate, vec3d(0.985, 0.0, 0.0));
    ProbeSolid* right = scene.add(deep, vec3d(1.015, 0.0, 0.0));
    // Within reach too, but a stationary solid's cells are never asked for.
    ProbeSolid* resting = scene.add(plate, vec3d(1.015, 0.0, 0.08), Rigid::stationary);
    scene.collider->step();

    ScriptedPeer::Script script;
    InstalledPeer peer(0, &script);
    MPI::World* world = MPI::World::Instance();
    world->workerNodes()[0].m_ownershipAABB = AABB(vec3f(-100.0f, -100.0f, -100.0f), vec3f(1.0f, 100.0f, 100.0f));
    world->workerNodes()[1].m_ownershipAABB = AABB(vec3f(1.0f, -100.0f, -100.0f), vec3f(100.0f, 100.0f, 100.0f));
    Synchronizer& synchronizer = scene.world.mpiSynchronizer();
    synchronizer.setMPINeighbors({ &world->workerNodes()[1] });
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        script.sent.clear();
        scene.world.setupMPINeighbors();
        world->waitForMessages("request exchange");

        // The left plate's reach is its particle box grown by its support 0.04: the right plate's near layer.
        const Synchronizer::NeighborData& record = synchronizer.neighbors().front();
        ASSERT_EQ(record.m_samplingsToReceive.size(), 1u) << "the stationary solid is not asked for";
        EXPECT_EQ(record.m_samplingsToReceive[0].m_sampling, ContactScene::cell(right));
        // The collider's tree build may have re-sorted the particles: the near layer is told by position.
        const vec3f* positions = ContactScene::cell(right)->positionRef().data();
        std::vector<std::uint32_t> near;
        for (std::uint32_t k = 0; k < 32; ++k)
            if (positions[k][0] < 1.1f)
                near.push_back(k);
        ASSERT_EQ(near.size(), 16u);
        EXPECT_EQ(record.m_samplingsToReceive[0].m_indices, near) << "ascending, the far layer left out";
        EXPECT_EQ(record.m_numParticlesToReceive, 16u);
        ASSERT_EQ(script.sent.size(), 2u);
        EXPECT_EQ(script.sent[1], request({ { right->uniqueID(), 0, near } }));
    }
    EXPECT_TRUE(ParticleRigidBodyWorld::isRequestableCell(*ContactScene::cell(left)));
    (void)resting;

    // A cell of a further level would be resolved in the first level by the owner: it is never requested.
    UniformRigidSampling finer(right, 1);
    RigidParticleSubsampling further(&finer, 0, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)), 1.0f);
    EXPECT_FALSE(ParticleRigidBodyWorld::isRequestableCell(further));
}

TEST(RigidNeighborSearch, TheQueryRadiusAndTheCountsToReceive)
{
    ContactScene scene;
    scene.world.setRigidSpacing(0.01);
    EXPECT_DOUBLE_EQ(scene.world.mpiSynchronizer().queryRadius(), 0.34);

    ProbeSolid* solid = scene.add(squareLattice(3, 0.02f, 0.0f), vec3d(0.0, 0.0, 0.0));
    RigidParticleSubsampling* cell = ContactScene::cell(solid);
    std::vector<MPI::WorkerNode> nodes(2);
    Synchronizer& synchronizer = scene.world.mpiSynchronizer();
    synchronizer.setMPINeighbors({ &nodes[0], &nodes[1] });
    synchronizer.neighbors()[1].m_samplingsToReceive
        = { { cell, { 0, 1, 2 } }, { cell, {} }, { cell, { 0, 2, 3, 4, 8 } } };
    synchronizer.neighbors()[1].m_samplingsToSend = { { cell, { 1 } } };
    synchronizer.finalizeNeighborData(&scene.s.scene);
    EXPECT_EQ(synchronizer.neighbors()[0].m_numParticlesToReceive, 0u);
    EXPECT_EQ(synchronizer.neighbors()[1].m_numParticlesToReceive, 8u);

    synchronizer.clearSamplings();
    ASSERT_EQ(synchronizer.neighbors().size(), 2u) << "the records stay";
    EXPECT_EQ(synchronizer.neighbors()[1].m_worker, &nodes[1]);
    EXPECT_TRUE(synchronizer.neighbors()[1].m_samplingsToReceive.empty());
    EXPECT_TRUE(synchronizer.neighbors()[1].m_samplingsToSend.empty());
    EXPECT_EQ(synchronizer.neighbors()[1].m_numParticlesToReceive, 0u);
}

TEST(RigidNeighborSearch, TheResponsibleNeighborOwnsTheSampleAsEveryWorkerCountsItsOwn)
{
    ContactScene scene;
    std::vector<MPI::WorkerNode> nodes(3);
    nodes[0].m_ownershipAABB = AABB(vec3f(5.0f, 5.0f, 5.0f), vec3f(6.0f, 6.0f, 6.0f));
    Synchronizer& synchronizer = scene.world.mpiSynchronizer();
    synchronizer.setMPINeighbors({ &nodes[0], &nodes[1], &nodes[2] });
    const vec3f sample(0.25f, 0.5f, 0.75f);
    struct Row
    {
        const char* name;
        AABB second;
        AABB third;
        int expected;
    };
    const vec3f one(1.0f, 1.0f, 1.0f);
    const Row rows[] = {
        { "on the upper face of the second, the lower of the third: the third's", AABB(sample - one, sample),
            AABB(sample, sample + one), 2 },
        { "only the second", AABB(sample - one, sample + one), AABB(sample + one, sample + one + one), 1 },
        { "nobody", AABB(sample + one, sample + one + one), AABB(sample + one, sample + one + one), -1 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nodes[1].m_ownershipAABB = row.second;
        nodes[2].m_ownershipAABB = row.third;
        Synchronizer::NeighborData* found = synchronizer.findResponsibleNeighbor(sample);
        if (row.expected < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, &synchronizer.neighbors()[static_cast<std::size_t>(row.expected)]);
    }
}

TEST(RigidNeighborSearch, TheLeafCollectionTakesParticlesOnTheBoxFacesAndEntersTouchingNodes)
{
    // Particles 0-2 in the first leaf, 3-4 in the second, none in the third (first = end).
    const std::vector<vec3f> positions = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.5f, 0.5f), vec3f(2.0f, 0.5f, 0.5f),
        vec3f(3.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f) };
    BVHNode leaves[3];
    const auto leaf = [&](BVHNode& node, std::uint32_t begin, std::uint32_t end, const AABB& box) {
        node.m_type = BVHNode::kTypeLeaf;
        node.m_begin = begin;
        node.m_end = end;
        node.m_aabb = box;
    };
    leaf(leaves[0], 0, 3, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(2.0f, 0.5f, 0.5f)));
    leaf(leaves[1], 3, 5, AABB(vec3f(1.0f, 0.0f, 0.0f), vec3f(3.0f, 1.0f, 1.0f)));
    leaf(leaves[2], 5, 5, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(3.0f, 1.0f, 1.0f)));
    BVHNode inner;
    inner.m_type = BVHNode::kTypeInner;
    inner.m_left = &leaves[0];
    inner.m_right = &leaves[1];
    inner.m_begin = 0;
    inner.m_end = 5;
    inner.m_aabb = AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(3.0f, 1.0f, 1.0f));
    BVHNode root;
    root.m_type = BVHNode::kTypeInner;
    root.m_left = &inner;
    root.m_right = &leaves[2];
    root.m_begin = 0;
    root.m_end = 5;
    root.m_aabb = inner.m_aabb;

    struct Row
    {
        const char* name;
        AABB box;
        std::vector<std::uint32_t> expected;
    };
    const std::vector<Row> rows = {
        { "the face x = 1 holds particles 1 and 4", AABB(vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)), { 1, 4 } },
        { "a box that only touches the first leaf's corner", AABB(vec3f(2.0f, 0.5f, 0.5f), vec3f(2.5f, 1.0f, 1.0f)),
            { 2 } },
        { "touching the second leaf at x = 3 only", AABB(vec3f(3.0f, -1.0f, -1.0f), vec3f(4.0f, 0.0f, 0.0f)), { 3 } },
        { "everything", AABB(vec3f(-1.0f, -1.0f, -1.0f), vec3f(4.0f, 2.0f, 2.0f)), { 0, 1, 2, 3, 4 } },
        { "beyond every node", AABB(vec3f(5.0f, 5.0f, 5.0f), vec3f(6.0f, 6.0f, 6.0f)), {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint32_t> indices;
        ParticleRigidBodyWorld::collectParticlesInBox(&root, row.box, positions.data(), indices);
        EXPECT_EQ(indices, row.expected);
    }
}

} // namespace ParticleRigidBodyWorldExchangeTest
