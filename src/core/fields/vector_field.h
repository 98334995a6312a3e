#pragma once

#include "core/fields/tensor_field.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// The vector-valued tensor field of a placed object: a default vector where no data are given, an offset added
/// to every sample vector, the lookup at a local position and the output "VectorField" through which vector
/// field visualisers connect to the owner. Positions and vectors are in the owner's local frame.
///
/// The owner registers the output among its built-in slots and removes it again in its destructor (the slot list
/// is the node's). Threads: getVector and the world-space lookup only read and may run on many threads at once;
/// setters and resampling run on the editing thread.
class VectorField : public TensorField
{
public:
    explicit VectorField(Spatial* owner, const QString& fileFilter = TensorField::defaultFileFilter());
    ~VectorField() override;

    /// The tensor field's records, then "normalizeArrows", "arrowScale" and "vectorOffset".
    void addProperties() override;
    int tensorDim() const override;

    /// The vector at a local position: the default vector while no data file is set, else the first storage's
    /// value there (its default value, the default vector, outside its data), or for transient data with a later
    /// slice the two slices blended at the apparent time.
    Math::vec3f getVector(const Math::vec3d& localPosition) const
    {
        if (hasNoDataFile())
            return Math::cast<float>(m_defaultVector);
        const Math::vec3f p = Math::cast<float>(localPosition);
        if (isTransient() && storageB().sliceIndex() != -1)
            return blendedVector(p);
        return storageA().lookupVector(p);
    }
    /// Transient data between the two slices, linear in the apparent time of the last resampling (the weight
    /// blendWeight()); throws std::runtime_error "VectorField: No access to elapsed time!" on an owner without a
    /// scene.
    Math::vec3f blendedVector(const Math::vec3f& localPosition) const;
    /// Without a data file only clears the rebuild mark; otherwise hands the storages the cell limit and the
    /// default vector, rebuilds them when needed and, after a change, tells the owner and takes the new data box.
    void resampleGrid(bool forceResample) override;
    /// With sample points shown: an arrow per kept sample of the first storage, coloured by the vector's length
    /// (the range taken from the samples while it is automatic), normalised on request, arrowScale · 0.5 · the
    /// smallest sample spacing long; then the data box in the owner's colour. Nothing while the owner is hidden.
    void updateTensorFieldDrawable() override;
    /// The field's vector at a world position, in world axes; supplied by the owner.
    virtual Math::vec3f worldVector(const Math::vec3d& worldPosition) const = 0;

    const Math::vec3d& vectorOffset() const { return m_vectorOffset; }
    /// A different offset marks a rebuild and resamples once the owner is initialised.
    virtual void setVectorOffset(const Math::vec3d& offset);
    bool normalizeArrows() const { return m_normalizeArrows; }
    void setNormalizeArrows(bool normalize);
    double arrowScale() const { return m_arrowScale; }
    void setArrowScale(double scale);
    const Math::vec3d& defaultVector() const { return m_defaultVector; }
    /// Always marks a rebuild and resamples once the owner is initialised.
    void setDefaultVector(const Math::vec3d& vector);

    VectorFieldSlot::Output& vectorFieldOutputSlot() { return m_vectorFieldOutput; }

    /// How an owner names its samples in the records of the data file, the offset, the arrows and the storage.
    struct OwnerRecordTexts
    {
        QString pathDisplay;
        QString pathHelp;
        QString offsetDisplay;
        QString offsetHelp;
        QString normalizeArrowsHelp;
        QString arrowScaleHelp;
        QString storageDisplay;
        QString storageHelp;
    };
    /// Gives the owner's records its texts, and the offset, deviation and discarding value the unit of its samples
    /// (the last two positive only); a record without an entry is skipped.
    void applyOwnerRecordTexts(const Units::Unit& valueUnit, const OwnerRecordTexts& texts);

    // The world-space lookup of the owners, with the matrix and flag each keeps.
    /// M·(p, 1) divided by its fourth component, in double precision.
    static Math::vec3d localPosition(const Math::matrix44d& m, const Math::vec3d& p)
    {
        double q[4];
        for (int r = 0; r < 4; ++r)
            q[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + m(r, 3);
        // An affine transform gives w = 1 exactly, and the divisions would not change the result.
        if (q[3] == 1.0)
            return Math::vec3d(q[0], q[1], q[2]);
        return Math::vec3d(q[0] / q[3], q[1] / q[3], q[2] / q[3]);
    }
    /// Whether the local position lies in the owner's box (the data box), faces included; NaN is outside.
    bool insideDataBox(const Math::vec3d& localPosition) const { return insideBox(spatial()->aabb(), localPosition); }
    /// Whether the local position lies in `box`, faces included, compared in single precision; NaN is outside.
    static bool insideBox(const AABB& box, const Math::vec3d& localPosition)
    {
        const Math::vec3f l = Math::cast<float>(localPosition);
        // Written so that NaN is outside.
        for (int k = 0; k < 3; ++k)
            if (!(box.min()[k] <= l[k] && l[k] <= box.max()[k]))
                return false;
        return true;
    }
    /// insideBox(box, localPosition(m, p)), to the bit, with each axis transformed only while the axes before it
    /// are inside: most points of a small box leave after one row of the product.
    static bool insideBoxAt(const Math::matrix44d& m, const AABB& box, const Math::vec3d& p)
    {
        const double w = m(3, 0) * p[0] + m(3, 1) * p[1] + m(3, 2) * p[2] + m(3, 3);
        for (int k = 0; k < 3; ++k) {
            const double q = m(k, 0) * p[0] + m(k, 1) * p[1] + m(k, 2) * p[2] + m(k, 3);
            // q / 1 is q, so dividing always answers as localPosition does, without its branch.
            const auto l = static_cast<float>(q / w);
            if (!(box.min()[k] <= l && l <= box.max()[k]))
                return false;
        }
        return true;
    }
    /// Everywhere with `everywhere`, else inside the data box.
    bool worldIsInsideAt(const Math::matrix44d& worldToField, bool everywhere, const Math::vec3d& worldPosition) const;
    /// The sample at the local position of `worldPosition`, in the field's own axes; zero outside the data box
    /// unless `everywhere`.
    Math::vec3d fieldVectorAt(
        const Math::matrix44d& worldToField, bool everywhere, const Math::vec3d& worldPosition) const;
    /// The sample at the local position of `worldPosition`, turned into world axes by the owner's stored world
    /// orientation (single precision).
    Math::vec3f worldVectorAt(const Math::matrix44d& worldToField, const Math::vec3d& worldPosition) const;
    /// The union of the storages' data boxes, or the first alone while the second is not valid.
    AABB dataBox() const;

private:
    /// The storages' clip box: the extent object's box in the field's frame while it is active, else none.
    void applyClipBox();

    VectorFieldSlot::Output m_vectorFieldOutput;
    bool m_normalizeArrows = false;
    double m_arrowScale = 1.0;
    Math::vec3d m_defaultVector { 0.0, 0.0, 0.0 };
    Math::vec3d m_vectorOffset { 0.0, 0.0, 0.0 };
};

} // namespace Merix::Core
