#pragma once

#include "core/objects/node.h"
#include "core/utility/color32.h"

namespace Merix::Core::Renderer {

/// The ray-tracing renderer of particle fluids and meshes. Its tracing is not built yet; the background
/// settings are.
class MerixRenderer : public Node
{
    Q_OBJECT
    Q_PROPERTY(bool transparentBackground READ transparentBackground WRITE setTransparentBackground)
    Q_PROPERTY(bool useSceneBackground READ useSceneBackground WRITE setUseSceneBackground)
    Q_PROPERTY(Merix::Core::Color32 backgroundColor MEMBER m_backgroundColor)
    Q_PROPERTY(Merix::Core::Color32 backgroundColor2 MEMBER m_backgroundColor2)

public:
    explicit MerixRenderer(PluginFactory* factory) { setFactory(factory); }

    bool transparentBackground() const { return m_transparentBackground; }
    void setTransparentBackground(bool on);
    /// The renderer takes the scene's background instead of its own colours.
    bool useSceneBackground() const { return m_useSceneBackground; }
    void setUseSceneBackground(bool on);
    const Color32& backgroundColor() const { return m_backgroundColor; }
    const Color32& backgroundColor2() const { return m_backgroundColor2; }

    /// "useSceneBackground" is shown without a transparent background, the two colours also only without the
    /// scene's background; "enableIndividualFramerate" is always shown.
    void enableDisableProperties() override;

protected:
    void addPropertyGroups() override;
    using Node::addPropertyGroups;
    void addProperties() override;

private:
    bool m_transparentBackground = false;
    bool m_useSceneBackground = true;
    Color32 m_backgroundColor { 130, 140, 150, 255 };
    Color32 m_backgroundColor2 { 220, 220, 220, 255 };
};

} // namespace Merix::Core::Renderer
