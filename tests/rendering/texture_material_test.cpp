// The textured surface material: which texel a hit on its plane reads, how the texel's alpha blends it over
// the object or override colour, what a missing plane or file leaves, and the coloured-mesh material's
// defaults.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/rendering/camera.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/texture_material.h"
#include "core/rendering/tracer_records.h"
#include "core/scene/scene.h"
#include "core/solids/sph_plane.h"
#include "core/utility/file_path.h"
#include "core/utility/image.h"

#include "common/message_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QMetaProperty>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace {

void expectTexturedColor(const vec3f& actual, const vec3f& expected, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6f) << what << ", channel " << i;
}

struct TexturedPlane : testing::Test
{
    TexturedPlane()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
        renderer = make<MerixRenderer>("Merix renderer", "R");
        material = make<TextureMaterial>("Textured surface material", "Texture");
        plain = make<SurfaceMaterial>("Surface material", "Plain");
        // The unit square of the x–z plane stretched to 2 × 4 around the origin.
        plane = make<SphPlane>("Plane", "Plane");
        plane->setScale(vec3d(2.0, 1.0, 4.0));
        plane->updateWorldTransform();
    }
    ~TexturedPlane() override
    {
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    template <class T>
    T* make(const char* type, const char* name)
    {
        return qobject_cast<T*>(
            scene->createObject(QString::fromLatin1(type), QString::fromLatin1(name), Constants::InitMode::New, 0));
    }

    /// A 3 × 2 picture whose texels all differ; the last one is half transparent.
    QString writeTexture(const QString& path) const
    {
        Image image(3, 2);
        image.m_Pixels = { Color32(255, 0, 0, 255), Color32(0, 255, 0, 255), Color32(0, 0, 255, 255),
            Color32(255, 255, 0, 255), Color32(0, 255, 255, 0), Color32(255, 0, 255, 128) };
        EXPECT_TRUE(image.save(path.toUtf8()));
        return path;
    }
    void connectPlane() const
    {
        ConnectionSlotInterface::connect(&plane->uvGeneratorOutputSlot(), &material->uvGeneratorInputSlot());
    }
    void load(const QString& path) const { material->setProperty("textureFile", QVariant::fromValue(FilePath(path))); }
    /// A grey hit, seen from straight above, on the plane point with coordinates (u, v).
    static TracerIntersection hitAt(double u, double v)
    {
        const vec3f onPlane(static_cast<float>((u - 0.5) * 2.0), 0.0f, static_cast<float>((v - 0.5) * 4.0));
        TracerHints hints;
        hints.maxDistance = TracerIntersection::kNoHitDistance;
        TracerIntersection hit(Ray(onPlane + vec3f(0.0f, 3.0f, 0.0f), vec3f(0.0f, -1.0f, 0.0f)), hints, false);
        hit.hasHit = true;
        hit.hit.m_Distance = 3.0f;
        hit.hit.m_Auxiliary[1] = 1.0f;
        hit.color = vec3f(0.5f, 0.5f, 0.5f);
        return hit;
    }

    QTemporaryDir temp;
    QTemporaryDir files;
    SceneHandler handler;
    Scene* scene = nullptr;
    MerixRenderer* renderer = nullptr;
    TextureMaterial* material = nullptr;
    SurfaceMaterial* plain = nullptr;
    SphPlane* plane = nullptr;
};

TEST_F(TexturedPlane, CornersCentreAndOutsideReadTheirTexels)
{
    ASSERT_NE(material, nullptr);
    ASSERT_NE(plane, nullptr);
    load(writeTexture(files.filePath(QStringLiteral("texture.png"))));
    connectPlane();
    ASSERT_EQ(material->textureWidth(), 3);
    ASSERT_EQ(material->textureHeight(), 2);
    EXPECT_EQ(material->texturePixels().size(), 6u);

    const vec3f grey(0.5f, 0.5f, 0.5f);
    struct Case
    {
        double u;
        double v;
        vec3f expected;
        const char* what;
    };
    const Case cases[] = {
        { 0.0, 0.0, vec3f(1, 0, 0), "u = v = 0: the first texel" },
        { 1.0, 0.0, vec3f(0, 0, 1), "u = 1: the last texel of the first row" },
        { 0.0, 1.0, vec3f(1, 1, 0), "v = 1: the first texel of the last row" },
        { 0.6, 0.4, vec3f(0, 1, 0), "inside: truncated to column 1, row 0" },
        // Alpha 0 keeps the colour below; alpha 128 blends by 128 / 255.
        { 0.5, 1.0, grey, "transparent texel" },
        { 1.0, 1.0, vec3f(1, 0, 1) * (128.0f / 255.0f) + grey * (127.0f / 255.0f), "u = v = 1: the last texel" },
        { -0.01, 0.5, grey, "left of the square: not repeated" },
        { 0.5, 1.01, grey, "beyond the last row" },
    };
    for (const Case& c : cases)
        expectTexturedColor(material->texturedColor(grey, hitAt(c.u, c.v)), c.expected, c.what);
}

TEST_F(TexturedPlane, ShadesAsTheSurfaceMaterialWithTheTexturedColour)
{
    Renderer::RandomEngine::prepareHaltonTables();
    Renderer::RandomEngine engine(0, 0);
    // A headlight makes the shading proportional to the base colour, so the base colour shows in the result.
    for (SurfaceMaterial* m : { static_cast<SurfaceMaterial*>(material), plain })
        m->setProperty("headlightFactor", 0.5);
    TracerIntersection hit = hitAt(0.0, 0.0);
    hit.material = material;

    // Neither plane nor file: exactly the surface material.
    const auto same = [&](const char* what) {
        const Renderer::ShadedColor textured = material->getColor(renderer, hit, &engine);
        const Renderer::ShadedColor surface = plain->getColor(renderer, hit, &engine);
        expectTexturedColor(textured.color, surface.color, what);
        expectTexturedColor(textured.transmittance, surface.transmittance, what);
    };
    same("without plane or file");
    connectPlane();
    same("with a plane but no file");

    load(writeTexture(files.filePath(QStringLiteral("texture.png"))));
    const Renderer::ShadedColor red = material->getColor(renderer, hit, &engine);
    expectTexturedColor(
        red.color, plain->getColor(renderer, vec3f(1, 0, 0), hit, &engine).color, "the first texel, shaded");

    // With the override colour on, a transparent texel shows the material's colour, not the object's.
    material->setOverrideColor(true);
    material->setColor(Color32(0, 0, 255, 255));
    TracerIntersection clear = hitAt(0.5, 1.0);
    clear.material = material;
    expectTexturedColor(material->getColor(renderer, clear, &engine).color,
        plain->getColor(renderer, vec3f(0, 0, 1), clear, &engine).color, "override colour under a clear texel");
}

TEST_F(TexturedPlane, ARenderedFrameShowsTheTextureOnThePlane)
{
    // Red on the left, blue on the right along the plane's x axis (the last column is read only at u = 1).
    Image picture(4, 1);
    picture.m_Pixels
        = { Color32(255, 0, 0, 255), Color32(255, 0, 0, 255), Color32(0, 0, 255, 255), Color32(0, 0, 255, 255) };
    const QString path = files.filePath(QStringLiteral("halves.png"));
    ASSERT_TRUE(picture.save(path.toUtf8()));
    load(path);
    connectPlane();
    plane->materialInputSlot().deleteAllConnections(false);
    ConnectionSlotInterface::connect(&material->materialOutputSlot(), &plane->materialInputSlot());

    // Seen straight down, the picture's right is the plane's +x.
    auto* camera = make<Camera>("Camera", "Above");
    ASSERT_NE(camera, nullptr);
    ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
    camera->setOrthographic(true);
    camera->setOrthoWidth(0.9);
    camera->setProperty("position", QVariant::fromValue(vec3d(0.0, 10.0, 0.0)));
    camera->setGlobalLookAt(vec3d(0.0, 0.0, 0.0), vec3d(0.0, 0.0, -1.0));
    renderer->setProperty("imageWidth", 8);
    renderer->setProperty("imageHeight", 4);
    renderer->setProperty("antialiasing", false);
    renderer->setProperty("showTime", false);
    renderer->renderCurrentFrame(0, { camera }, nullptr, {});

    const Image image(renderer->imagePath(*camera, 0).toUtf8());
    ASSERT_EQ(image.m_Width, 8);
    ASSERT_EQ(image.m_Height, 4);
    for (int row = 0; row < 4; ++row) {
        const Color32 left = image.m_Pixels[static_cast<std::size_t>(row * 8)];
        const Color32 right = image.m_Pixels[static_cast<std::size_t>(row * 8 + 7)];
        EXPECT_GT(left.red(), left.blue()) << "row " << row;
        EXPECT_GT(right.blue(), right.red()) << "row " << row;
    }
}

TEST_F(TexturedPlane, TheFileIsReadWhenWrittenFromItsAbsolutePath)
{
    connectPlane();
    // A file inside the cache directory is stored relative to it and still found.
    const QString cache = scene->serializer().absoluteCacheDirectory();
    ASSERT_FALSE(cache.isEmpty());
    ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/Images")));
    load(writeTexture(cache + QStringLiteral("/Images/inside.png")));
    EXPECT_EQ(material->textureFile().m_path, QStringLiteral("Images/inside.png"));
    EXPECT_EQ(material->textureWidth(), 3);
    EXPECT_EQ(material->property("textureFile").value<FilePath>().m_path, QStringLiteral("Images/inside.png"));

    // A file that cannot be read is reported, keeps its path and takes the old texture away.
    const QString missing = files.filePath(QStringLiteral("missing.png"));
    {
        MessageCapture capture;
        load(missing);
        EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
    }
    EXPECT_EQ(material->textureFile().m_path, missing);
    EXPECT_TRUE(material->texturePixels().empty());
    EXPECT_EQ(material->textureWidth(), 0);
    const vec3f grey(0.5f, 0.5f, 0.5f);
    expectTexturedColor(material->texturedColor(grey, hitAt(0.0, 0.0)), grey, "no texture after a failed read");

    // Clearing the file opens nothing.
    load(writeTexture(files.filePath(QStringLiteral("again.png"))));
    MessageCapture capture;
    load(QString());
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_TRUE(material->texturePixels().empty());
}

TEST_F(TexturedPlane, PropertiesSlotAndDisconnectionOnDestruction)
{
    // The texture file comes after every surface material property, in the material group.
    const QMetaObject* meta = material->metaObject();
    EXPECT_EQ(QString::fromLatin1(meta->property(meta->propertyCount() - 1).name()), QStringLiteral("textureFile"));
    EXPECT_EQ(material->uvGeneratorInputSlot().getLabel(), QStringLiteral("UVGenerator"));
    EXPECT_EQ(material->uvGeneratorInputSlot().getTypeName(), QStringLiteral("UVGenerator"));
    EXPECT_EQ(material->uvGeneratorInputSlot().numAllowedConnections(), 1);

    auto own = std::make_unique<TextureMaterial>(nullptr);
    ConnectionSlotInterface::connect(&plane->uvGeneratorOutputSlot(), &own->uvGeneratorInputSlot());
    EXPECT_EQ(plane->uvGeneratorOutputSlot().size(), 1u);
    own.reset();
    EXPECT_EQ(plane->uvGeneratorOutputSlot().size(), 0u) << "the plane must not keep a dangling peer";
}

TEST_F(TexturedPlane, TheColoredMeshMaterialIsAWhiteUnlistedSurfaceMaterial)
{
    auto* colored = make<ColoredMeshMaterial>("Colored mesh material", "Colored");
    ASSERT_NE(colored, nullptr);
    EXPECT_EQ(colored->color(), Color32(255, 255, 255, 255));
    EXPECT_FALSE(colored->overrideColor());
    EXPECT_FALSE(colored->isListedInScene());
    EXPECT_EQ(colored->factory()->pluginName(), QStringLiteral("Colored mesh material"));
    // Every setting the surface material adds, with the surface material's default.
    const QMetaObject& surface = SurfaceMaterial::staticMetaObject;
    ASSERT_GT(surface.propertyCount(), surface.propertyOffset());
    for (int i = surface.propertyOffset(); i < surface.propertyCount(); ++i) {
        const char* name = surface.property(i).name();
        EXPECT_EQ(colored->property(name).toString(), plain->property(name).toString()) << name;
    }
}

} // namespace
