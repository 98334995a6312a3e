// The reach of a tensor field box ("fieldbox"): an "Acceleration Field" whose samples (every 0.25 m, each pushing
// along x with 4 m/s²) are bounded by a "Tensor Field box" of 1 m around the tank's middle pushes a block of liquid
// 0.1 m inside the box's face with the samples' 4 m/s², and one 0.1 m past the face not at all: the box ends the
// field where it drops the samples (before, the kept samples' interpolation carried the full push up to 0.3 m past).

#include "validation.h"

#include "core/fields/acceleration_field.h"
#include "core/fields/tensor_sample_file.h"

namespace Validation {

namespace {

constexpr double kPush = 4.0;
constexpr double kSampleSpacing = 0.25;
constexpr double kBoxHalf = 0.5;
constexpr double kHeight = 1.0;

/// The block's mean acceleration along x over the run, its centre `past` beyond the box's face at x = 0.5 m.
double pushAt(const QString& folder, const std::string& name, double past)
{
    CaseSetup setup;
    setup.name = name;
    setup.spacing = 0.02;
    setup.tank = vec3d(2.0, 2.0, 2.0);
    setup.block = vec3d(0.08, 0.08, 0.08);
    setup.blockCentre = vec3d(kBoxHalf + past, kHeight, 0.0);
    setup.seconds = 0.1;
    setup.addObjects = [&folder](Core::Scene& scene, Core::SphLiquidSolver&) {
        auto* field = dynamic_cast<Core::AccelerationField*>(scene.createObject(
            QStringLiteral("Acceleration Field"), QStringLiteral("Push"), Core::Constants::InitMode::New, 0));
        auto* box = dynamic_cast<Core::Spatial*>(scene.createObject(
            QStringLiteral("Tensor Field box"), QStringLiteral("Bound"), Core::Constants::InitMode::New, 0));
        if (!field || !box)
            throw std::runtime_error("The field or its box could not be made.");
        std::vector<vec3f> positions;
        for (int i = -4; i <= 4; ++i)
            for (int j = -4; j <= 4; ++j)
                for (int k = -4; k <= 4; ++k)
                    positions.emplace_back(static_cast<float>(kSampleSpacing * i),
                        static_cast<float>(kHeight + kSampleSpacing * j), static_cast<float>(kSampleSpacing * k));
        const std::vector<vec3f> pushes(positions.size(), vec3f(static_cast<float>(kPush), 0.0f, 0.0f));
        const QString samples = folder + QStringLiteral("/push.mxtensor");
        if (!Core::TensorSampleFile::write(samples, { { positions.data(), pushes.data(), positions.size() } },
                vec3f(-1.0f, 0.0f, -1.0f), vec3f(1.0f, 2.0f, 1.0f))
            || field->setTensorFieldPath(Core::FilePath(samples)) != Core::Constants::ReturnType::ReturnSuccess)
            throw std::runtime_error("The field's samples could not be written or read.");
        box->setScale(vec3d(2.0 * kBoxHalf, 2.0 * kBoxHalf, 2.0 * kBoxHalf));
        box->setPosition(vec3d(0.0, kHeight, 0.0));
        box->updateWorldTransform();
    };
    CaseRun run(setup, folder);
    const auto meanVelocity = [&run] {
        double sum = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i)
            sum += run.velocities()[i][0];
        return run.count() > 0 ? sum / static_cast<double>(run.count()) : 0.0;
    };
    // From the step that filled the block on.
    const double startTime = run.time();
    const double startVelocity = meanVelocity();
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    reportIntegrity(run, name);
    return (meanVelocity() - startVelocity) / (run.time() - startTime);
}

} // namespace

void fieldBoxReach(const QString& folder)
{
    std::printf("field box reach: 4 x 4 x 4 particles, spacing 0.020 m, 0.1 m inside and past the face of a 1 m "
                "tensor field box over samples every 0.25 m, 0.1 s\n");
    const double inside = pushAt(folder + QStringLiteral("/field_box_inside"), "field box, inside", -0.1);
    const double outside = pushAt(folder + QStringLiteral("/field_box_outside"), "field box, past the face", 0.1);
    report("tensor field box: |push 0.1 m inside / samples' 4 m/s² - 1|", std::abs(inside / kPush - 1.0), true, 0.01,
        "the samples' value inside the box");
    report("tensor field box: |push 0.1 m past the face| / samples' 4 m/s²", std::abs(outside) / kPush, true, 0.001,
        "none outside: the box ends the field");
}

} // namespace Validation
