#pragma once

#include "core/objects/objects_fwd.h"
#include "core/objects/typed_connection_slot.h"

#include <cstdint>

// The 28 slot kinds. A kind has an input and an output side of one type name; the output side is the
// mirror of the input side, so an output connects only to an input of its own kind. Type names are scene
// file and scripting vocabulary.

// X(kind, type name, input owner type, input peer type, input limit, output limit); -1 means unlimited.
// The output side's owner type is the input's peer type and its peer type the input's owner type.
#define MERIX_FOR_EACH_SLOT_KIND(X)                                                                                    \
    X(AirSlot, "Air", ParticleReceiver, Air, -1, -1)                                                                   \
    X(AlignmentSlot, "Align", VolumeComponent, ParticleAlignmentInterface, 1, -1)                                      \
    X(BadPointSlot, "Badpoint", VolumeComponent, SeedPoint, 1, -1)                                                     \
    X(BoundaryDomainSlot, "BoundaryDomain", MerixSolver, OpenBoundaryPlane, -1, 1)                                     \
    X(CameraSlot, "Camera", Node, Camera, -1, -1)                                                                      \
    X(ClippingSlot, "Clip", Spatial, ClippingObject, -1, -1)                                                           \
    X(DeletionDomainSlot, "DeletionDomain", SphRigid, SimulationDomainBoundary, -1, -1)                                \
    X(DistanceSensorSlot, "Distance", DistanceSensor, Spatial, 2, 1)                                                   \
    X(ExtentsSlot, "Extent", Spatial, Spatial, -1, -1)                                                                 \
    X(FlowRateSlot, "FlowRate", AreaSource, OutflowDomain, 1, -1)                                                      \
    X(FluidRefinementDomainSlot, "RefinementDomain", ParticleSolver, SimulationDomainBoundary, -1, -1)                 \
    X(FluidRefinementSlot, "FluidRefinement", ParticleSolver, ParticleSolver, 1, 1)                                    \
    X(ForceFieldSlot, "ForceField", Spatial, ForceField, -1, -1)                                                       \
    X(HierarchySlot, "Hierarchy", Node, Node, 1, -1)                                                                   \
    X(MaterialSlot, "Material", Node, Material, 1, -1)                                                                 \
    X(MeshResourceSlot, "MeshResource", SphFileRigid, MeshResource, 1, -1)                                             \
    X(ParticleDeletionSlot, "DeletedParticles", DeletedParticlesVisualizer, ParticleSolver, -1, 1)                     \
    X(ParticleEmitterSlot, "ParticleEmitter", ParticleReceiver, ParticleSource, -1, 1)                                 \
    X(ParticlePostProcessorSlot, "Particles", Spatial, ParticleProvider, -1, -1)                                       \
    X(ParticleSpacingSlot, "ParticleSpacing", Spatial, ParticleSolver, -1, -1)                                         \
    X(PeriodicBoundaryDomainSlot, "PeriodicBoundaryDomain", PeriodicBoundarySolver, PeriodicBoundaryPlane, 1, -1)      \
    X(ScalarValueSlot, "ScalarValue", Spatial, Spatial, -1, -1)                                                        \
    X(SeedPointSlot, "SeedPoint", SeedPointReceiverInterface, SeedPoint, -1, -1)                                       \
    X(TensorFieldSlot, "TensorField", Spatial, TensorFieldInterface, -1, -1)                                           \
    X(TransformSlot, "Transform", Spatial, Spatial, 1, -1)                                                             \
    X(TriangleMeshSlot, "TriangleMesh", Node, SphRigid, -1, -1)                                                        \
    X(UVGeneratorSlot, "UVGenerator", TextureMaterial, SphPlane, 1, -1)                                                \
    X(VectorFieldSlot, "VectorField", VectorFieldVisualizer, Spatial, 1, -1)

// The typed-slot pairs of the kinds: MIRROR(A, B) stands for the pairs (A, B) and (B, A), SELF(A) for the
// pair (A, A) that serves both sides of its kinds. 23 mirrors and 3 selves give the 49 pairs.
#define MERIX_FOR_EACH_SLOT_TYPE_PAIR(MIRROR, SELF)                                                                    \
    MIRROR(Air, ParticleReceiver)                                                                                      \
    MIRROR(AreaSource, OutflowDomain)                                                                                  \
    MIRROR(Camera, Node)                                                                                               \
    MIRROR(ClippingObject, Spatial)                                                                                    \
    MIRROR(DeletedParticlesVisualizer, ParticleSolver)                                                                 \
    MIRROR(DistanceSensor, Spatial)                                                                                    \
    MIRROR(ForceField, Spatial)                                                                                        \
    MIRROR(Material, Node)                                                                                             \
    MIRROR(MerixSolver, OpenBoundaryPlane)                                                                             \
    MIRROR(MeshResource, SphFileRigid)                                                                                 \
    MIRROR(Node, SphRigid)                                                                                             \
    MIRROR(ParticleAlignmentInterface, VolumeComponent)                                                                \
    MIRROR(ParticleProvider, Spatial)                                                                                  \
    MIRROR(ParticleReceiver, ParticleSource)                                                                           \
    MIRROR(ParticleSolver, SimulationDomainBoundary)                                                                   \
    MIRROR(ParticleSolver, Spatial)                                                                                    \
    MIRROR(PeriodicBoundaryPlane, PeriodicBoundarySolver)                                                              \
    MIRROR(SeedPoint, SeedPointReceiverInterface)                                                                      \
    MIRROR(SeedPoint, VolumeComponent)                                                                                 \
    MIRROR(SimulationDomainBoundary, SphRigid)                                                                         \
    MIRROR(Spatial, TensorFieldInterface)                                                                              \
    MIRROR(Spatial, VectorFieldVisualizer)                                                                             \
    MIRROR(SphPlane, TextureMaterial)                                                                                  \
    SELF(Node)                                                                                                         \
    SELF(ParticleSolver)                                                                                               \
    SELF(Spatial)

namespace Merix::Core {

#define MERIX_DECLARE_SLOT_PAIR(FROM, TO)                                                                              \
    extern template class TypedConnectionSlot<FROM, TO>;                                                               \
    extern template class TypedConnectionSlotImpl<FROM, TO>;
#define MERIX_DECLARE_SLOT_MIRROR(A, B) MERIX_DECLARE_SLOT_PAIR(A, B) MERIX_DECLARE_SLOT_PAIR(B, A)
#define MERIX_DECLARE_SLOT_SELF(A) MERIX_DECLARE_SLOT_PAIR(A, A)
MERIX_FOR_EACH_SLOT_TYPE_PAIR(MERIX_DECLARE_SLOT_MIRROR, MERIX_DECLARE_SLOT_SELF)
#undef MERIX_DECLARE_SLOT_SELF
#undef MERIX_DECLARE_SLOT_MIRROR
#undef MERIX_DECLARE_SLOT_PAIR

// A kind: its type name, default limits and the two sides, which take the node and the owner object.
#define MERIX_DECLARE_SLOT_KIND(KIND, TYPE_NAME, INPUT_OWNER, INPUT_PEER, INPUT_LIMIT, OUTPUT_LIMIT)                   \
    struct KIND                                                                                                        \
    {                                                                                                                  \
        static constexpr const char* kTypeName = TYPE_NAME;                                                            \
        static constexpr std::int32_t kInputLimit = INPUT_LIMIT;                                                       \
        static constexpr std::int32_t kOutputLimit = OUTPUT_LIMIT;                                                     \
                                                                                                                       \
        class Input : public InputConnectionSlot<INPUT_OWNER, INPUT_PEER>                                              \
        {                                                                                                              \
        public:                                                                                                        \
            Input(Node* node, INPUT_OWNER* slotObject);                                                                \
            ~Input() override;                                                                                         \
        };                                                                                                             \
                                                                                                                       \
        class Output : public OutputConnectionSlot<INPUT_PEER, INPUT_OWNER>                                            \
        {                                                                                                              \
        public:                                                                                                        \
            Output(Node* node, INPUT_PEER* slotObject);                                                                \
            ~Output() override;                                                                                        \
        };                                                                                                             \
    };
MERIX_FOR_EACH_SLOT_KIND(MERIX_DECLARE_SLOT_KIND)
#undef MERIX_DECLARE_SLOT_KIND

} // namespace Merix::Core
