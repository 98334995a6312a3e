#!/usr/bin/python3
"""Writes the saturation-pressure table of water that the evaporation solver reads (not run by the build).

Entry i is the saturation pressure in MPa at 273.16 + i kelvin from the IAPWS-95 formulation, to five significant
digits, for i = 0 to 373; entry 374, just above the critical point, is 0. Needs Debian's python3-iapws.

    tools/make_webbook_table.py > src/core/solvers/thermodynamics/water_saturation_table.inc
"""

from iapws import IAPWS95


def main():
    values = [float(f"{IAPWS95(T=273.16 + i, x=0).P:.5g}") for i in range(374)] + [0.0]
    print("// Saturation pressure of water in MPa at 273.16 + i kelvin (IAPWS-95, five significant digits), i = 0")
    print("// to 373; entry 374 is 0. Written by tools/make_webbook_table.py.")
    for start in range(0, len(values), 8):
        print("    " + " ".join(f"{v!r}," for v in values[start:start + 8]))


if __name__ == "__main__":
    main()
