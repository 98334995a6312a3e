// Another install's libMerixCore.so.5 for the tests of which library a program loads (tests/scripts/own_library_test.py
// and the install's test). It has none of the engine's symbols, so a program that loads it fails at start; where
// nothing is bound before the constructors run, this one says so and ends the process.

#include <cstdio>

#include <unistd.h>

namespace {

__attribute__((constructor)) void endProcess()
{
    std::fputs("loaded the other install's libMerixCore.so.5\n", stderr);
    std::fflush(stderr);
    _exit(97);
}

} // namespace
