// The main() of the Google Benchmark programs: the engine's wait setting first, as in every program of the engine,
// then the library's own steps.

#include "core/parallel/wait_policy.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
