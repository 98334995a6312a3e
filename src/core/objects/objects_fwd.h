#pragma once

#include "core/utility/host_build_check.h"

// Names of the object model and its connection slots for headers that only pass them on.

namespace Merix::Core {

class Object;
class Node;
class Scene;
class Manager;

class ConnectionSlotInterface;
template <class From, class To>
class TypedConnectionSlot;
template <class From, class To>
class TypedConnectionSlotImpl;
template <class Owner, class Peer>
class InputConnectionSlot;
template <class Owner, class Peer>
class OutputConnectionSlot;
class SlotFactory;

// The owner types of the slot kinds. Most of their classes belong to later areas (solvers, solids,
// sources, sensors, fields, rendering); the slots only hold pointers to them.
class Air;
class AreaSource;
class Camera;
class ClippingObject;
class DeletedParticlesVisualizer;
class DistanceSensor;
class ForceField;
class Material;
class MerixSolver;
class MeshResource;
class OpenBoundaryPlane;
class OutflowDomain;
class ParticleAlignmentInterface;
class ParticleProvider;
class ParticleReceiver;
class ParticleSolver;
class ParticleSource;
class PeriodicBoundaryPlane;
class PeriodicBoundarySolver;
class SeedPoint;
class SeedPointReceiverInterface;
class SimulationDomainBoundary;
class Spatial;
class SphFileRigid;
class SphPlane;
class SphRigid;
class TensorFieldInterface;
class TextureMaterial;
class VectorFieldVisualizer;
class VolumeComponent;

} // namespace Merix::Core
