#pragma once

// The snow solver lives in snow/; this name stays for the sources that include it.
#include "core/solvers/snow/snow.h"
