// The round-trip benchmark's table, its ratio lines and its verdict on each target.
#pragma once

#include "bench/measure.h"

namespace duskvale::bench {

// Wire time of one 327-byte device-framing speech packet at 921600 baud, 8N1, in ns.
inline constexpr double kWireNs = 327.0 * 10 / 921600 * 1e9;

// plans[0]/figs[0] unpaced, plans[1]/figs[1] paced.
void printReport(const scenarioPlan (&plans)[2], const scenarioFigures (&figs)[2]);

}  // namespace duskvale::bench
