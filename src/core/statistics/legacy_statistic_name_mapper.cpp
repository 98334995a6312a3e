#include "core/statistics/legacy_statistic_name_mapper.h"

#include "core/statistics/deleted_particle_statistics.h"

#include <string_view>

namespace Merix::Core {

namespace {

struct LegacyName
{
    const char* oldName;
    const char* currentName;
    ReductionType type;
};

// Plug-in names of the object kinds with rules of their own.
constexpr std::string_view kDeletedParticlesVisualizer = "Deleted particles visualizer";
constexpr std::string_view kAirObject = "Air Object";
constexpr std::string_view kWettingSensor = "Wetting sensor";
constexpr std::string_view kParticleRigidBody = "Particle rigid body";

// Applies the rules of one object kind; true when one matched.
bool applyKindRule(StatisticMetaInfo::Identifier& identifier, std::string_view kind)
{
    const std::string& name = identifier.name();
    if (kind == kAirObject) {
        if (name != "Density")
            return false;
        identifier.setName("Air Density");
        return true;
    }
    if (kind == kWettingSensor) {
        static constexpr struct
        {
            std::string_view prefix;
            const char* currentName;
            bool cumulative;
        } rules[] = {
            { "Current wet area of ", "Wet Area", false },
            { "Current wettage of ", "Wettage", false },
            { "Total wet area of ", "Wet Area", true },
            { "Total wettage of ", "Wettage", true },
        };
        for (const auto& rule : rules) {
            if (!std::string_view(name).starts_with(rule.prefix))
                continue;
            identifier.setName(rule.currentName);
            if (rule.cumulative)
                identifier.setTypeInfo(StatisticType::Cumulative());
            return true;
        }
        return false;
    }
    if (kind == kParticleRigidBody) {
        if (name != "CFL time step")
            return false;
        identifier.setName("CFL Time Step");
        identifier.setTypeInfo(StatisticType::None());
        return true;
    }
    return false;
}

} // namespace

const LegacyStatisticNameMapper::Mapping& LegacyStatisticNameMapper::mappingPre50()
{
    using namespace ReductionTypeNamespace;
    static const LegacyName names[] = {
        // Names without reduction whose words now start in upper case.
        { "Acceleration x", "Acceleration X", None },
        { "Acceleration y", "Acceleration Y", None },
        { "Acceleration z", "Acceleration Z", None },
        { "allocate texture", "Allocate Texture", None },
        { "angular velocity x", "Angular Velocity X", None },
        { "angular velocity y", "Angular Velocity Y", None },
        { "angular velocity z", "Angular Velocity Z", None },
        { "compute grid size", "Compute Grid Size", None },
        { "computing velocities", "Computing Velocities", None },
        { "contact points", "Contact Points", None },
        { "Culled non-surface particles", "Culled Non-surface Particles", None },
        { "deleted volume", "Deleted Volume", None },
        { "distance", "Distance", None },
        { "distance x", "Distance X", None },
        { "distance y", "Distance Y", None },
        { "distance z", "Distance Z", None },
        { "Evaporated volume", "Evaporated Volume", None },
        { "Evaporation time", "Evaporation Time", None },
        { "explicit update", "Explicit Update", None },
        { "fill 3D texture", "Fill 3D Texture", None },
        { "finding edges", "Finding Edges", None },
        { "flow rate", "Flow Rate", None },
        { "friction time step", "Friction Time Step", None },
        { "Identify surface particles", "Identify Surface Particles", None },
        { "Inner nodes", "Inner Nodes", None },
        { "integration", "Integration", None },
        { "iterations", "Iterations", None },
        { "Leaf nodes", "Leaf Nodes", None },
        { "linear velocity x", "Linear Velocity X", None },
        { "linear velocity y", "Linear Velocity Y", None },
        { "linear velocity z", "Linear Velocity Z", None },
        { "Photon map generation", "Photon Map Generation", None },
        { "Position correction substeps", "Position Correction Substeps", None },
        { "position x", "Position X", None },
        { "Position x", "Position X", None },
        { "position y", "Position Y", None },
        { "Position y", "Position Y", None },
        { "position z", "Position Z", None },
        { "Position z", "Position Z", None },
        { "prepare solver system", "Prepare Solver System", None },
        { "prepare update", "Prepare Update", None },
        { "Relative humidity", "Relative Humidity", None },
        { "Rendered particles", "Rendered Particles", None },
        { "required time step", "Required Time Step", None },
        { "sampling triangles", "Sampling Triangles", None },
        { "scripted volume", "Scripted Volume", None },
        { "time step", "Time Step", None },
        { "transfer texture", "Transfer Texture", None },
        { "update 3D texture", "Update 3D Texture", None },
        { "update field", "Update Field", None },
        { "Update sensor", "Update Sensor", None },
        { "Velocity x", "Velocity X", None },
        { "Velocity y", "Velocity Y", None },
        { "Velocity z", "Velocity Z", None },
        { "Water vapor mass", "Water Vapor Mass", None },
        { "wheelbase", "Wheelbase", None },
        // Names with the reduction built in.
        { "Max-Acc", "Acceleration", Maximum },
        { "CFL time step", "CFL Time Step", Minimum },
        { "sum deleted volume", "Deleted Volume", Cumulative },
        { "mean dens.", "Density", Average },
        { "Ave-Density", "Density", Average },
        { "max dens.", "Density", Maximum },
        { "Max-Density", "Density", Maximum },
        { "min. dens.", "Density", Minimum },
        { "Min-Density", "Density", Minimum },
        { "DFVAvgDensityErrorPercentage", "DFV Density Error", Average },
        { "DFVMaxDensityErrorPercentage", "DFV Density Error", Maximum },
        { "DFVAvgResidual", "DFV Residual", Average },
        { "DIAvgDensityErrorPercentage", "DI Density Error", Average },
        { "DIMaxDensityErrorPercentage", "DI Density Error", Maximum },
        { "DIAvgResidual", "DI Residual", Average },
        { "DIPAvgDensityErrorPercentage", "DIP Density Error", Average },
        { "DIPMaxDensityErrorPercentage", "DIP Density Error", Maximum },
        { "DIPAvgResidual", "DIP Residual", Average },
        { "max. elastic det.", "Elastic Det.", Maximum },
        { "min. elastic det.", "Elastic Det.", Minimum },
        { "Emitted volume", "Emitted Volume", Cumulative },
        { "energy (total)", "Energy", Sum },
        { "total energy", "Energy", Sum },
        { "Evaporated total volume", "Evaporated Volume", Sum },
        { "Exposed surface", "Exposed Surface Area", Sum },
        { "net total force magn.", "Force", Sum },
        { "max. gc det.", "GC Det.", Maximum },
        { "min. gc det.", "GC Det.", Minimum },
        { "Total heat content", "Heat Content", Sum },
        { "Avg-HeatFlux", "Heat Flux", Average },
        { "Max-HeatFlux", "Heat Flux", Maximum },
        { "Min-HeatFlux", "Heat Flux", Minimum },
        { "Avg-HeatTransferCoefficient", "Heat Transfer Coefficient", Average },
        { "Max-HeatTransferCoefficient", "Heat Transfer Coefficient", Maximum },
        { "Min-HeatTransferCoefficient", "Heat Transfer Coefficient", Minimum },
        { "avg height", "Height", Average },
        { "Avg-Height", "Height", Average },
        { "max height", "Height", Maximum },
        { "Max-Height", "Height", Maximum },
        { "min height", "Height", Minimum },
        { "Min-Height", "Height", Minimum },
        { "Kinetic-Energy", "Kinetic Energy", Sum },
        { "Total Momentum", "Momentum", Sum },
        { "mean normal vel", "Normal Velocity", Average },
        { "max normal vel", "Normal Velocity", Maximum },
        { "min normal vel", "Normal Velocity", Minimum },
        { "max. plastic det.", "Plastic Det.", Maximum },
        { "min. plastic det.", "Plastic Det.", Minimum },
        { "avg pressure", "Pressure", Average },
        { "mean pres.", "Pressure", Average },
        { "max pres.", "Pressure", Maximum },
        { "max. pressure", "Pressure", Maximum },
        { "Max-Pressure", "Pressure", Maximum },
        { "min. pres.", "Pressure", Minimum },
        { "min. pressure", "Pressure", Minimum },
        { "Min-Pressure", "Pressure", Minimum },
        { "PSAvgDensityErrorPercentage", "PS Density Error", Average },
        { "PSMaxDensityErrorPercentage", "PS Density Error", Maximum },
        { "PSAvgResidual", "PS Residual", Average },
        { "avg shear stress", "Shear Stress", Average },
        { "max. shear stress", "Shear Stress", Maximum },
        { "min. shear stress", "Shear Stress", Minimum },
        { "mean tangential vel", "Tangential Velocity", Average },
        { "max tangential vel", "Tangential Velocity", Maximum },
        { "min tangential vel", "Tangential Velocity", Minimum },
        { "Avg-Temperature", "Temperature", Average },
        { "mean temp.", "Temperature", Average },
        { "Max-Temperature", "Temperature", Maximum },
        { "max. temp.", "Temperature", Maximum },
        { "Min-Temperature", "Temperature", Minimum },
        { "min. temp.", "Temperature", Minimum },
        { "avg vel", "Velocity", Average },
        { "mean vel.", "Velocity", Average },
        { "max vel", "Velocity", Maximum },
        { "max vel.", "Velocity", Maximum },
        { "max. velocity", "Velocity", Maximum },
        { "max. velocity magn.", "Velocity", Maximum },
        { "Max-Vel", "Velocity", Maximum },
        { "min vel", "Velocity", Minimum },
        { "min. vel.", "Velocity", Minimum },
        { "min. velocity", "Velocity", Minimum },
        { "Min-Vel", "Velocity", Minimum },
        { "elastic avg. error", "Velocity Error", Average },
        { "elastic max. error", "Velocity Error", Maximum },
        { "mean vel. x", "Velocity X", Average },
        { "max vel. x", "Velocity X", Maximum },
        { "min. vel. x", "Velocity X", Minimum },
        { "mean vel. y", "Velocity Y", Average },
        { "max vel. y", "Velocity Y", Maximum },
        { "min. vel. y", "Velocity Y", Minimum },
        { "mean vel. z", "Velocity Z", Average },
        { "max vel. z", "Velocity Z", Maximum },
        { "min. vel. z", "Velocity Z", Minimum },
        { "Viscosity error avg", "Viscosity Error", Average },
        { "Viscosity error max", "Viscosity Error", Maximum },
        { "summed volume", "Volume", Cumulative },
        { "Total Volume", "Volume", Sum },
        { "volume scale max", "Volume Scale", Maximum },
        { "volume scale min", "Volume Scale", Minimum },
        // Renamed statistics and timings without reduction.
        { "Acceleration mag", "Acceleration", None },
        { "boundary domains", "Update Boundary Domains", None },
        { "Boundary sampling time", "Sample Boundary", None },
        { "build voxel bvh", "Build Voxel BVH", None },
        { "BVH generation time", "BVH Generation", None },
        { "Collider", "Collider: Update", None },
        { "computeImplicitViscosity", "Compute Implicit Viscosity", None },
        { "Copy edge pos.", "Copy Edge Position", None },
        { "DFVIterations", "DFV Iterations", None },
        { "DIIterations", "DI Iterations", None },
        { "DIPIterations", "DIP Iterations", None },
        { "elastic iterations", "Iterations", None },
        { "energy (potential)", "Potential Energy", None },
        { "energy (rot. kinetic)", "Rotational Kinetic Energy", None },
        { "energy (trans. kinetic)", "Translational Kinetic Energy", None },
        { "EvaporationUpdate", "Evaporation Update", None },
        { "Fluid Particles", "Solver Particles", None },
        { "Fluids", "Solvers: Update", None },
        { "Fluids density", "Solvers: Compute Densities", None },
        { "Fluids implicit thermo", "Implicit Thermal Solver: Update", None },
        { "Fluids implicit viscosity", "Solvers: Update Implicit Viscosity", None },
        { "Fluids preprocess", "Preprocess", None },
        { "Fluids quality cohesion", "Solvers: Compute Quality Cohesions", None },
        { "Front_DamperForce", "Damper Force Front", None },
        { "Front_Deflection", "Deflection Front", None },
        { "Front_GravityForce", "Gravity Force Front", None },
        { "Front_PressureForceFluid", "Fluid Pressure Force Front", None },
        { "Front_SpringForce", "Spring Force Front", None },
        { "Front_Velocity", "Velocity Front", None },
        { "Gather results", "Gathering Results", None },
        { "GL bvh build time", "GL BVH Build", None },
        { "GL coloring time", "GL Coloring", None },
        { "GL downsampling time", "GL Down-sampling", None },
        { "GUI Update", "GUI: Update", None },
        { "implicit update and twc", "Implicit Update and twc", None },
        { "Line bvh Building", "Line BVH Building", None },
        { "load and set mesh", "Load and Set Mesh", None },
        { "Loading", "Load", None },
        { "Mass", "Air Mass", None },
        { "Meshing time", "Meshing", None },
        { "mpi partitioning", "MPI Partitioning", None },
        { "net adhesion force magn.", "Adhesion Force", None },
        { "net adhesion force x", "Adhesion Force X", None },
        { "net adhesion force y", "Adhesion Force Y", None },
        { "net adhesion force z", "Adhesion Force Z", None },
        { "net adhesion torque x", "Adhesion Torque X", None },
        { "net adhesion torque y", "Adhesion Torque Y", None },
        { "net adhesion torque z", "Adhesion Torque Z", None },
        { "net friction force magn.", "Friction Force", None },
        { "net friction force x", "Friction Force X", None },
        { "net friction force y", "Friction Force Y", None },
        { "net friction force z", "Friction Force Z", None },
        { "net friction torque x", "Friction Torque X", None },
        { "net friction torque y", "Friction Torque Y", None },
        { "net friction torque z", "Friction Torque Z", None },
        { "net pressure force magn.", "Pressure Force", None },
        { "net pressure force x", "Pressure Force X", None },
        { "net pressure force y", "Pressure Force Y", None },
        { "net pressure force z", "Pressure Force Z", None },
        { "net pressure torque x", "Pressure Torque X", None },
        { "net pressure torque y", "Pressure Torque Y", None },
        { "net pressure torque z", "Pressure Torque Z", None },
        { "net total force x", "Tot. Force X", None },
        { "net total force y", "Tot. Force Y", None },
        { "net total force z", "Tot. Force Z", None },
        { "net total torque x", "Tot. Torque X", None },
        { "net total torque y", "Tot. Torque Y", None },
        { "net total torque z", "Tot. Torque Z", None },
        { "Non-Void Volume Scaled", "Scaled Non-Void Volume", None },
        { "Nr Particles", "Particles", None },
        { "Nr samples", "Samples", None },
        { "Num simulated particles", "Simulated Particles", None },
        { "Num triangles", "Triangles", None },
        { "Num vertices", "Vertices", None },
        { "num. dynamic particles", "Dynamic Particles", None },
        { "num. overall particles", "Particles", None },
        { "Particles per leaf node", "Particles per Leaf Node", None },
        { "Porosity Scaled", "Scaled Porosity", None },
        { "Post processing time", "Postprocessing", None },
        { "MerixSolver explicit accels", "MerixSolver: Update Accelerations Explicitly", None },
        { "MerixSolver explicit thermo", "Thermal Solver: Update Temperatures Explicitly", None },
        { "MerixSolver finalize explicit forces", "MerixSolver: Finalize Explicit Forces", None },
        { "MerixSolver position correction", "MerixSolver: Compute Position Correction", None },
        { "MerixSolver pressure", "MerixSolver: Compute Pressures", None },
        { "MerixSolver pressure accel", "MerixSolver: Compute Pressure Accelerations", None },
        { "Preprocessing", "Preprocess", None },
        { "PSIterations", "PS Iterations", None },
        { "Rear_DamperForce", "Damper Force Rear", None },
        { "Rear_Deflection", "Deflection Rear", None },
        { "Rear_GravityForce", "Gravity Force Rear", None },
        { "Rear_PressureForceFluid", "Fluid Pressure Force Rear", None },
        { "Rear_SpringForce", "Spring Force Rear", None },
        { "Rear_Velocity", "Velocity Rear", None },
        { "rotation phi", "Rotation PHI", None },
        { "rotation psi", "Rotation PSI", None },
        { "rotation theta", "Rotation THETA", None },
        { "sampling edges/vertices", "Sampling Edges/Vertices", None },
        { "Saving", "Save", None },
        { "SDF generation time", "SDF Generation", None },
        { "setupMPINeighbors", "Setup MPI Neighbors", None },
        { "Sim Step", "Simulation Step", None },
        { "Surface cell extraction", "Extract Surface Cell", None },
        { "Thermo iterations", "Thermal Solver Iterations", None },
        { "Total Solid Particles", "Solid Particles", None },
        { "Total Update", "Cum. Update", None },
        { "Total Update Physics", "Cum. Update Physics", None },
        { "Total Update Sim", "Cum. Update Simulation", None },
        { "Total update time", "Tot. Update", None },
        { "Total wetting film volume", "Volume of Wetting Film", None },
        { "Total-SurfaceArea", "Surface Area", None },
        { "Triangle bvh Building", "Triangle BVH Building", None },
        { "updateAllRigidDensities", "Compute Rigid Densities", None },
        { "Velocity mag", "Velocity", None },
        { "Viscosity iterations", "Viscosity Solver Iterations", None },
        { "Volume", "Air Volume", None },
        { "Volume filling", "Fill Volume", None },
        { "Volume generation", "Generate Volume", None },
        { "SnowSolver cache helpers", "SnowSolver: Update Cache Helpers", None },
        { "SnowSolver explicit accels", "SnowSolver: Update Accelerations Explicitly", None },
        { "SnowSolver pre solve impulse collision", "SnowSolver: Pre-solve Impulse Collision", None },
        { "SnowSolver elastic solve", "SnowSolver: Solve Elastic Deformations", None },
        { "SnowSolver boundary viscosity solve", "SnowSolver: Solve Boundary Viscosity", None },
    };
    static const Mapping mapping = [] {
        Mapping built;
        for (const LegacyName& entry : names)
            built.emplace(entry.oldName, std::make_pair(std::string(entry.currentName), entry.type));
        return built;
    }();
    return mapping;
}

void LegacyStatisticNameMapper::apply(
    StatisticMetaInfo::Identifier* identifier, int version, const std::optional<std::string>& objectKind)
{
    if (!identifier || !objectKind)
        return;

    if (*objectKind == kDeletedParticlesVisualizer) {
        using Deleted = DeletedParticleStatistics;
        const std::pair<const char*, std::string> deleted[] = {
            { "High pressure", Deleted::statisticName(Deleted::HighPressure) },
            { "CFL violation", Deleted::statisticName(Deleted::CflViolation) },
            { "Stuck", Deleted::statisticName(Deleted::StuckParticle) },
            { "deleted particles", Deleted::totalDeletedStatisticName() },
        };
        for (const auto& [oldName, currentName] : deleted) {
            if (identifier->name() == oldName) {
                identifier->setName(currentName);
                identifier->setTypeInfo(StatisticType::Cumulative());
                return;
            }
        }
    }

    if (version > preMappingStatisticVersion())
        return;
    if (applyKindRule(*identifier, *objectKind))
        return;

    const Mapping& mapping = mappingPre50();
    const auto entry = mapping.find(identifier->name());
    if (entry == mapping.end())
        return;
    identifier->setName(entry->second.first);
    identifier->setTypeInfo(StatisticMetaInfo::Identifier::createSynchData(entry->second.second));
}

int LegacyStatisticNameMapper::preMappingStatisticVersion()
{
    return 53;
}

} // namespace Merix::Core
