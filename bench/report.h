// The round-trip benchmark's table, its ratio lines and its verdict on each target.
#pragma once

#include "bench/measure.h"

namespace duskvale::bench {

// Wire time of one 327-byte device-framing speech packet at 921600 baud, 8N1, in ns.
inline constexpr double kWireNs = 327.0 * 10 / 921600 * 1e9;

// plans[0]/figs[0] unpaced, plans[1]/figs[1] paced.
void printReport(const scenarioPlan (&plans)[2], const scenarioFigures (&figs)[2]);

// The fairness table: the stream's round trips alone and beside the flood, the flood's rate,
// and one channel's windowed rate.
void printFairness(const fairnessPlan& plan, const fairnessFigures& figs);
// The verdicts: the stream's p99 beside the flood at most its p99 alone plus two packets' wire
// time; one channel alone at 280 frames/s or more.
void fairnessTargets(const fairnessFigures& figs);

}  // namespace duskvale::bench
