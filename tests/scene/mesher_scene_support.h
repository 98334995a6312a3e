#pragma once

// A new default scene (with its static objects, "DefaultMaterial" among them) holding a fluid mesher made by the
// geometry manager, and a liquid whose frames are lattice balls.

#include "core/meshing/dual_contouring_mesher.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/file_path.h"
#include "core/utility/math/vec.h"
#include "solvers/sph_test_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace Merix::Test {

/// The points of the cubic lattice of `spacing` around `centre` no farther than `radius` lattice steps from it.
inline std::vector<Math::vec3f> latticeBall(int radius, double spacing, const Math::vec3f& centre)
{
    std::vector<Math::vec3f> points;
    for (int i = -radius; i <= radius; ++i)
        for (int j = -radius; j <= radius; ++j)
            for (int k = -radius; k <= radius; ++k)
                if (i * i + j * j + k * k <= radius * radius)
                    points.push_back(centre
                        + Math::vec3f(static_cast<float>(i * spacing), static_cast<float>(j * spacing),
                            static_cast<float>(k * spacing)));
    return points;
}

/// A liquid of spacing `kSpacing` whose frame f, once loaded, is the lattice ball of radius `radiusOfFrame(f)`
/// spacings around `kCentre`; it records the frames it loads.
class BallLiquid : public PlacedSph<Core::SphLiquidSolver>
{
public:
    static constexpr double kSpacing = 0.1;
    static inline const Math::vec3f kCentre { 0.25f, -0.5f, 1.0f };

    BallLiquid()
        : PlacedSph<Core::SphLiquidSolver>(kSpacing)
    { }

    /// The ball of radius `radius` spacings, now.
    void holdBall(int radius) { assign(latticeBall(radius, kSpacing, kCentre)); }

    Core::Constants::ReturnType loadFrameData(const Core::SceneState&) override
    {
        const int frame = getCurrentObjectFrame();
        loadedFrames.push_back(frame);
        holdBall(radiusOfFrame(frame));
        return Core::Constants::ReturnType::ReturnSuccess;
    }

    std::function<int(int)> radiusOfFrame = [](int) { return 4; };
    std::vector<int> loadedFrames;
};

/// The scene, a mesher "Surface" made through the scene and a ball liquid entered in it (not connected).
struct MesherScene : testing::Test
{
    MesherScene()
    {
        scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(temp.path()));
        mesher = qobject_cast<Core::DualContouringMesher*>(scene->createObject(
            QStringLiteral("Merix Mesher"), QStringLiteral("Surface"), Core::Constants::InitMode::New, 0));
        liquid = std::make_unique<BallLiquid>();
        scene->addNodeToMap(liquid.get(), 0);
    }
    ~MesherScene() override
    {
        scene->removeNodeFromMap(liquid->uniqueID());
        liquid.reset();
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void connectLiquid()
    {
        Core::ConnectionSlotInterface::connect(&mesher->particlesInputSlot(), &liquid->particlesOutputSlot());
    }
    /// The path of the mesher's file of `frame`.
    QString meshFile(int frame) const { return mesher->meshStorageItem()->absolutePath({ frame }); }

    QTemporaryDir temp;
    Core::SceneHandler handler;
    Core::Scene* scene = nullptr;
    Core::DualContouringMesher* mesher = nullptr;
    std::unique_ptr<BallLiquid> liquid;
};

} // namespace Merix::Test
