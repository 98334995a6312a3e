#include "core/rendering/merix_renderer.h"

namespace Merix::Core::Renderer {

void MerixRenderer::setTransparentBackground(bool on)
{
    m_transparentBackground = on;
    enableDisableProperties();
}

void MerixRenderer::setUseSceneBackground(bool on)
{
    m_useSceneBackground = on;
    enableDisableProperties();
}

void MerixRenderer::enableDisableProperties()
{
    Node::enableDisableProperties();
    setShowInPropertyEditor("useSceneBackground", !m_transparentBackground);
    const bool ownColors = !m_transparentBackground && !m_useSceneBackground;
    setShowInPropertyEditor("backgroundColor", ownColors);
    setShowInPropertyEditor("backgroundColor2", ownColors);
    setShowInPropertyEditor("enableIndividualFramerate", true);
}

void MerixRenderer::addPropertyGroups()
{
    Node::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Rendering"), true);
}

void MerixRenderer::addProperties()
{
    const QString group = QStringLiteral("Rendering");
    addProperty(QStringLiteral("transparentBackground"), QStringLiteral("transparent background"), group,
        QStringLiteral("If enabled, the background will be transparent."), false);
    addProperty(QStringLiteral("useSceneBackground"), QStringLiteral("use scene background"), group,
        QStringLiteral("If enabled, the renderer uses the same background as the scene."), false);
    addProperty(QStringLiteral("backgroundColor"), QStringLiteral("background color"), group,
        QStringLiteral("Defines the color of the background."), false);
    addProperty(QStringLiteral("backgroundColor2"), QStringLiteral("background color 2"), group,
        QStringLiteral("The second background color used to create a color gradient."), false);
    Node::addProperties();
    enableDisableProperties();
}

} // namespace Merix::Core::Renderer
