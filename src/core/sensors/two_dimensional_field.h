#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/keyframes/three_key_coloring.h"
#include "core/objects/color_gradient_interface.h"
#include "core/sensors/sensor.h"
#include "core/utility/image.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core::Storage {
template <class PathValues>
class StorageItem;
struct ModelFramePathValues;
} // namespace Merix::Core::Storage

namespace Merix::Core {

/// Base of the planar grid sensors (the sensor plane, the projection fields, the vector field visualiser): a grid
/// of cells over the local x-z plane (the unit square |x|, |z| <= 0.5 at y = 0, placed by the object's transform),
/// one image pixel per cell coloured through a three-key mapper and saved as a PNG file per frame on request, and
/// the conversion between world positions and plane coordinates. The values behind the cells and their colours
/// are DataFieldWrapper's.
///
/// The cell counts follow the scale and the cell size only in prepareUpdate(), which the derived classes call at
/// the start of each update; a change of either raises the lazy-update flag instead.
class TwoDimensionalField : public ParticleSensor,
                            public ColorGradientInterfaceImpl,
                            public ThreeKeyColoring<TwoDimensionalField>
{
    Q_OBJECT
    Q_PROPERTY(double cellSize READ cellSize WRITE setCellSize)
    Q_PROPERTY(bool drawGrid READ drawGrid WRITE setDrawGrid)
    Q_PROPERTY(bool saveImage READ saveImage WRITE setSaveImage)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Merix::Core::Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Merix::Core::Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Merix::Core::Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    /// Half the side of the unit square the plane covers in local coordinates.
    static constexpr double HALF_SIZE = 0.5;
    /// The most cells a field may hold: its cells and pixels are addressed by 32-bit indices.
    static constexpr std::int64_t kMaxCells = 2147483647;

    explicit TwoDimensionalField(PluginFactory* factory = nullptr);
    ~TwoDimensionalField() override;

    /// Recolours the image at once (regenerateImage on a list of the maximal thread count) and marks the
    /// statistics changed, so that viewers redraw.
    virtual void onColoringChanged();
    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    QString getColorGradientLabel() const override { return m_colorGradientLabel; }
    /// Whether the field has no value range to show; true here.
    virtual bool isEmpty() const;
    /// Never with the visibility "Never"; otherwise while the field is not empty, or always with "Always".
    bool showColorGradient() const override;
    /// Appends to `queue` the work that recolours the image from the field values; the caller executes it.
    virtual void regenerateImage(ParallelUtils::AbstractQueue* queue) = 0;

    /// ReturnFail, changing nothing, for an x or z scale that is not positive. On an initialised object in an
    /// initialised scene the x and z scales are rounded up to whole cells and y becomes 1. A success raises the
    /// lazy-update flag.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// A changed colour of an initialised field recolours the image at once.
    Constants::ReturnType setColor(const Color32& color) override;
    /// With "saveImage" the image of the current frame as a PNG file: ReturnFail when it could not be written,
    /// so that no frame is recorded that is not on disk. ReturnNotChanged without "saveImage".
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// The sensor's properties, the colouring properties, then "cellSize", "drawGrid" and "saveImage".
    void addProperties() override;
    /// The placed object's groups and "Coloring" as a collapsed child of "Appearance".
    void addPropertyGroups() override;
    using ParticleSensor::addPropertyGroups;
    /// The eight colouring properties in "Coloring"; the range values writable only without automatic range.
    void addColoringProperties();

    bool automaticRange() const { return m_automaticRange; }
    void setAutomaticRange(bool automatic);
    /// A changed value (NaN counts as changed) recolours the image.
    void setMinColoringRange(double value) { setColoringKeyValue(0, value); }
    void setMidColoringRange(double value) { setColoringKeyValue(1, value); }
    void setMaxColoringRange(double value) { setColoringKeyValue(2, value); }
    /// Recolours the image also when the colour is unchanged.
    void setMinRangeColor(const Color32& color) { setColoringKeyColor(0, color); }
    void setMidRangeColor(const Color32& color) { setColoringKeyColor(1, color); }
    void setMaxRangeColor(const Color32& color) { setColoringKeyColor(2, color); }
    void setColoringExponent(double exponent);
    /// Only viewers of the host read it.
    bool drawGrid() const { return m_drawGrid; }
    void setDrawGrid(bool draw) { m_drawGrid = draw; }
    bool saveImage() const { return m_saveImage; }
    void setSaveImage(bool save) { m_saveImage = save; }

    int cellsX() const { return m_cellsX; }
    int cellsZ() const { return m_cellsZ; }
    /// One pixel per cell: the pixel of cell (i, j) is i + j * cellsX().
    const Image& image() const { return m_image; }
    /// The world position of the centre of cell (i, j).
    Math::vec3d worldCellCenter(int i, int j) const;

    /// The cell counts for the current scale and cell size, then the image sized to them. Counts that are not
    /// finite or exceed kMaxCells are refused before anything changes (see checkCellCount).
    void prepareUpdate();
    /// Every pixel opaque black.
    void resetImageBuffer();
    /// The image sized to cellsX() x cellsZ(); kept pixels keep their colours.
    void adjustImageBuffer();
    /// Turns the object so that its local y axis points against `gravity`; a zero vector changes nothing.
    void alignToGravity(const Math::vec3d& gravity);

public Q_SLOTS:
    /// alignToGravity with the acceleration of the scene's static gravity; nothing outside a scene.
    void alignToDefaultGravity();
    /// The plane coordinates (u, v) in [0, 1] of the world point projected onto the plane; `planeDir1` and
    /// `planeDir2` are the world directions of the local x and z axes. Brings the world transform up to date.
    void computeBarycentricCoordinates(const Merix::Math::vec3f& worldPos, const Merix::Math::vec3f& planeDir1,
        const Merix::Math::vec3f& planeDir2, float& u, float& v);
    /// The inverse on the plane, through the world position as last computed.
    void computeGlobalPositionFromBarycentricCoordinates(const Merix::Math::vec3f& planeDir1,
        const Merix::Math::vec3f& planeDir2, float u, float v, Merix::Math::vec3f& worldPos) const;
    /// The world direction of the local y axis.
    Merix::Math::vec3f normal();
    double cellSize() const { return m_cellSize; }
    /// A positive, new size snaps the scale to it and raises the lazy-update flag; anything else is ignored.
    virtual void setCellSize(double size);

protected:
    /// The cell counts of `scale` and `cellSize`, each ⌈(float)(scale / cellSize)⌉ counted in 64 bits. A quotient
    /// that is not finite, or more than kMaxCells cells in all, is refused with the critical message and
    /// std::runtime_error "Unable to allocate memory for <name>".
    void checkedCellCounts(const Math::vec3d& scale, double cellSize, int& cellsX, int& cellsZ) const;
    /// The same refusal for a cell count already known.
    void checkCellCount(std::int64_t cellsX, std::int64_t cellsZ) const;
    /// Runs regenerateImage on a new list of the maximal thread count.
    void regenerateImageNow();
    /// computeBarycentricCoordinates through the world pose as last computed.
    void barycentricCoordinates(const Math::vec3f& worldPos, const Math::vec3f& planeDir1, const Math::vec3f& planeDir2,
        float& u, float& v) const;

    ColorMapper m_colorMapper;
    QString m_colorGradientLabel;
    Image m_image { 0, 0 };
    Storage::StorageItem<Storage::ModelFramePathValues>* m_imageStorageItem = nullptr;
    int m_cellsX = 0;
    int m_cellsZ = 0;
    float m_invCellsX = 0.0f;
    float m_invCellsZ = 0.0f;

private:
    friend class ThreeKeyColoring<TwoDimensionalField>;

    void setColoringKeyValue(std::size_t key, double value);
    void setColoringKeyColor(std::size_t key, const Color32& color);
    void setCellCounts(int cellsX, int cellsZ);

    double m_cellSize = 0.2;
    bool m_drawGrid = false;
    bool m_saveImage = false;
    bool m_automaticRange = true;
};

} // namespace Merix::Core
