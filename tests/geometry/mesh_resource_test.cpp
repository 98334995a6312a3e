#include "geometry/mesh_checks.h"
#include "geometry/mesh_file_fixture.h"

#include "common/message_capture.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/geometry/mesh_resource.h"
#include "core/objects/slot_factory.h"
#include "core/parallel/executable_settings.h"
#include "core/solids/sph_file_rigid.h"
#include "core/storage/storage_item.h"
#include "core/units/unit.h"
#include "core/utility/exceptions.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace Merix::Core {
namespace {

using Test::kThreeGroups;
using Test::MessageCapture;

std::string groups(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string z = std::to_string(i);
        text += "v 0 0 " + z + "\nv 2 0 " + z + "\nv 0 2 " + z + "\n";
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string first = std::to_string(3 * i + 1);
        text += "g " + names[i] + "\nf " + first + " " + std::to_string(3 * i + 2) + " " + std::to_string(3 * i + 3)
            + "\n";
    }
    return text;
}

QStringList slotLabels(const MeshResource& resource)
{
    QStringList labels;
    for (const auto& slot : resource.dynamicSlots())
        labels << slot->getLabel();
    return labels;
}

class MeshResourceTest : public Test::MeshFileFixture
{
protected:
    /// A resource initialised as new, showing the given file.
    std::unique_ptr<MeshResource> loaded(const QString& path, bool expose = true)
    {
        auto resource = std::make_unique<MeshResource>();
        resource->initialize(Constants::InitMode::New);
        resource->setExposeSubmeshes(expose);
        resource->setMeshFile(FilePath(path));
        return resource;
    }

    /// Connects a new mesh solid to the resource's output `index`.
    SphFileRigid& connectRigid(MeshResource& resource, std::size_t index)
    {
        auto& rigid = m_Rigids.emplace_back(std::make_unique<SphFileRigid>());
        ConnectionSlotInterface::connect(&rigid->meshResourceInputSlot(), resource.dynamicSlots()[index].get());
        return *rigid;
    }

    std::vector<std::unique_ptr<SphFileRigid>> m_Rigids;
};

TEST_F(MeshResourceTest, NewNodeHasItsPropertiesAndNoMeshes)
{
    MeshResource resource;
    resource.initialize(Constants::InitMode::New);
    EXPECT_TRUE(resource.meshes().empty());
    EXPECT_TRUE(resource.dynamicSlots().empty());
    EXPECT_TRUE(resource.exposeSubmeshes());
    EXPECT_EQ(resource.units(), Units::Registry::Instance().query("m"));
    EXPECT_TRUE(resource.meshFileItem().unspecified());
    EXPECT_EQ(resource.meshFileItem().subdirectory(), "Geometries");
    EXPECT_EQ(resource.meshFileItem().filter(), IndexedTriMesh::getDialogFileTypeFilter());
    EXPECT_EQ(resource.meshFileItem().category(), Storage::Category::Resources);
    for (const char* name : { "meshFile", "units", "exposeSubmeshes" }) {
        SCOPED_TRACE(name);
        const PropertyMetaInfo* info = resource.propertyMetaInfo(QString(name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_Group, "Mesh");
        EXPECT_FALSE(info->m_Keyable);
    }
    EXPECT_EQ(resource.propertyMetaInfo(QString("exposeSubmeshes"))->m_DisplayName, "expose submeshes");
    EXPECT_TRUE(resource.propertyMetaInfo(QString("meshFile"))->exposeToPython());
    EXPECT_TRUE(resource.propertyMetaInfo(QString("units"))->exposeToPython());
    EXPECT_FALSE(resource.propertyMetaInfo(QString("exposeSubmeshes"))->exposeToPython());

    // The slot factory makes sub-mesh outputs for mesh resources only.
    const auto slot = SlotFactory::createSlot("MeshResource", true, &resource);
    ASSERT_NE(dynamic_cast<MeshResourceSlot::Output*>(slot.get()), nullptr);
    EXPECT_EQ(slot->index(), -1);
    EXPECT_EQ(resource.findMeshBySlot(slot.get()), nullptr);
}

TEST_F(MeshResourceTest, OneSlotPerGroupOrOneMergedSlot)
{
    const QString path = write("boat.obj", kThreeGroups);
    auto resource = loaded(path);
    ASSERT_EQ(resource->meshes().size(), 3u);
    EXPECT_EQ(slotLabels(*resource), (QStringList { "hull", "deck", "mast" }));
    for (std::size_t i = 0; i < 3; ++i) {
        const ConnectionSlotInterface* slot = resource->dynamicSlots()[i].get();
        EXPECT_EQ(slot->index(), static_cast<int>(i));
        EXPECT_EQ(resource->getSlotMap()->findSlot(slot->getLabel(), true), slot);
        EXPECT_EQ(resource->findMeshBySlot(slot), resource->meshes()[i].get());
    }
    const Utility::MemoryConsumption report = resource->memoryConsumption();
    ASSERT_GE(report.subConsumers.size(), 3u);
    EXPECT_EQ(report.subConsumers[report.subConsumers.size() - 1].first, "mast");

    resource->setExposeSubmeshes(false);
    ASSERT_EQ(resource->meshes().size(), 1u);
    EXPECT_EQ(resource->meshes()[0]->getNumTriangles(), 3u);
    EXPECT_EQ(slotLabels(*resource), QStringList { "boat" });

    // A file of one group gives one slot named after the file, whatever the choice.
    for (const bool expose : { true, false }) {
        auto single = loaded(write("plate.obj", groups({ "only" })), expose);
        EXPECT_EQ(slotLabels(*single), QStringList { "plate" });
    }

    // Clearing the path removes meshes and slots.
    resource->setMeshFile(FilePath());
    EXPECT_TRUE(resource->meshes().empty());
    EXPECT_TRUE(resource->dynamicSlots().empty());
}

TEST_F(MeshResourceTest, ReloadKeepsMatchingSlotsAndTellsTheirSolids)
{
    const QString path = write("boat.obj", kThreeGroups);
    auto resource = loaded(path);
    const IndexedTriMesh* first = resource->meshes()[0].get();

    // The same path again while meshes are loaded does nothing.
    resource->setMeshFile(FilePath(path));
    EXPECT_EQ(resource->meshes()[0].get(), first);

    SphFileRigid& rigid = connectRigid(*resource, 1);
    ASSERT_EQ(rigid.connectedMesh(), resource->meshes()[1].get());
    resource->notifyConnectedRigids();
    const auto observer = rigid.meshObserver();
    ASSERT_NE(observer, nullptr);
    observer->m_Dirty = false;

    // The same groups in a changed file: slots and connections stay, and the solid observes the new mesh.
    const ConnectionSlotInterface* deck = resource->dynamicSlots()[1].get();
    write("boat.obj", groups({ "hull", "deck", "mast" }));
    IndexedTriMeshData data(path, nullptr, true);
    resource->setMesh(data);
    EXPECT_EQ(resource->dynamicSlots()[1].get(), deck);
    EXPECT_EQ(rigid.connectedMesh(), resource->meshes()[1].get());
    EXPECT_NE(rigid.meshObserver(), observer);
    EXPECT_TRUE(rigid.meshObserver()->m_Dirty);
    resource->meshes()[1]->flip();
    rigid.meshObserver()->m_Dirty = false;
    resource->meshes()[1]->flip();
    EXPECT_TRUE(rigid.meshObserver()->m_Dirty);

    // A renamed group recreates every slot; connections are lost.
    write("boat.obj", groups({ "hull", "bridge", "mast" }));
    resource->clearOrReloadMeshes();
    EXPECT_EQ(slotLabels(*resource), (QStringList { "hull", "bridge", "mast" }));
    EXPECT_EQ(rigid.connectedMesh(), nullptr);
    EXPECT_EQ(rigid.meshResourceInputSlot().size(), 0u);
}

TEST_F(MeshResourceTest, UnitsScaleTheMeshesOnce)
{
    auto resource = loaded(write("boat.obj", kThreeGroups));
    SphFileRigid& rigid = connectRigid(*resource, 2);
    const auto mastTip = [&] { return resource->meshes()[2]->getPositions()[1]; };
    ASSERT_FLOAT_EQ(mastTip()[0], 1.0f);

    const Units::Unit millimetre = Units::Registry::Instance().query("mm");
    resource->setUnits(millimetre);
    EXPECT_FLOAT_EQ(mastTip()[0], 0.001f);
    EXPECT_FLOAT_EQ(mastTip()[2], 0.002f);
    EXPECT_DOUBLE_EQ(resource->meshScale(), 0.001);
    ASSERT_NE(rigid.meshObserver(), nullptr);
    rigid.meshObserver()->m_Dirty = false;

    resource->setProperty("units", QVariant::fromValue(millimetre));
    EXPECT_FLOAT_EQ(mastTip()[0], 0.001f);

    resource->setUnits(Units::Registry::Instance().query("m"));
    EXPECT_FLOAT_EQ(mastTip()[0], 1.0f);
    EXPECT_DOUBLE_EQ(resource->meshScale(), 1.0);

    // A reload reads the file's coordinates and scales them for the unit in force.
    resource->setUnits(millimetre);
    resource->clearOrReloadMeshes();
    EXPECT_FLOAT_EQ(mastTip()[0], 0.001f);
}

TEST_F(MeshResourceTest, SceneLoadAdoptsRestoredSlotsByPosition)
{
    const auto restored = [](MeshResource& resource, const QStringList& labels) {
        for (const QString& label : labels) {
            auto slot = SlotFactory::createSlot("MeshResource", true, &resource);
            slot->setId(label);
            slot->setLabel(label);
            resource.addDynamicSlot(std::move(slot));
        }
    };

    // The saved slots number two; the file now has three groups.
    {
        MeshResource resource;
        restored(resource, { "hull", "deck" });
        resource.setMeshFile(FilePath(write("boat.obj", kThreeGroups)));
        EXPECT_TRUE(resource.meshes().empty()) << "the setters only store while the scene is read";
        MessageCapture capture;
        resource.initialize(Constants::InitMode::FromData);
        EXPECT_EQ(capture.texts(QtWarningMsg),
            std::vector<QString> { "Unexpected number of submeshes in mesh file " + m_Dir.filePath("boat.obj")
                + ". You may have to recreate connections between the mesh resource and solids." });
        EXPECT_EQ(slotLabels(resource), (QStringList { "hull", "deck", "mast" }));
    }

    // Two saved slots of other names: renamed in place, connections kept, the slot map keyed by the new names.
    MeshResource resource;
    restored(resource, { "alpha", "beta" });
    SphFileRigid& rigid = connectRigid(resource, 1);
    const QString path = write("pair.obj", groups({ "left", "right" }));
    resource.setMeshFile(FilePath(path));
    MessageCapture capture;
    resource.initialize(Constants::InitMode::FromData);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 2u);
    EXPECT_TRUE(capture.texts(QtWarningMsg)[0].startsWith("Unexpected names of submeshes in mesh file " + path + "."));
    EXPECT_EQ(slotLabels(resource), (QStringList { "left", "right" }));
    EXPECT_EQ(resource.getSlotMap()->findSlot("right", true), resource.dynamicSlots()[1].get());
    EXPECT_EQ(resource.getSlotMap()->findSlot("beta", true), nullptr);
    EXPECT_EQ(rigid.connectedMesh(), resource.meshes()[1].get());
    EXPECT_NE(rigid.meshObserver(), nullptr) << "told at initialisation";

    // Removing the renamed slots leaves no stale key behind.
    resource.setMeshFile(FilePath());
    EXPECT_TRUE(resource.getSlotMap()->outputs().keys().filter("right").isEmpty());
}

TEST_F(MeshResourceTest, MissingFilesDependOnTheInitialisedStateAndHostMode)
{
    const QString missing = m_Dir.filePath("gone.obj");

    // While a scene is read: logged, no meshes; propagated only in host mode.
    for (const bool host : { false, true }) {
        SCOPED_TRACE(host);
        ExecutableSettings::Instance()->hostModeFlag = host;
        MeshResource resource;
        resource.setMeshFile(FilePath(missing));
        MessageCapture capture;
        if (host)
            EXPECT_THROW(resource.initialize(Constants::InitMode::FromData), FileNotFoundError);
        else
            resource.initialize(Constants::InitMode::FromData);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { missing + " not found" });
        EXPECT_TRUE(resource.meshes().empty());
    }
    ExecutableSettings::Instance()->hostModeFlag = false;

    // On an initialised node the error reaches the caller; meshes and slots stay, also for unreadable files.
    auto resource = loaded(write("boat.obj", kThreeGroups));
    EXPECT_THROW(resource->setMeshFile(FilePath(missing)), FileNotFoundError);
    EXPECT_THROW(resource->setMeshFile(FilePath(write("junk.obj", "this is no mesh\n"))), InvalidFileError);
    EXPECT_EQ(resource->meshes().size(), 3u);
    EXPECT_EQ(resource->dynamicSlots().size(), 3u);
}

} // namespace
} // namespace Merix::Core
