// Selective laws of target estimates, and everything read off them: the
// selective interval, the p-value of θ = 0 and the selection-adjusted
// estimates, for all targets of an event in one call.
//
// A target θ has the estimate θ̂ ~ N(θ, sd²). Given θ̂ = t and the nuisance
// parts of the data, the selection event holds exactly when the noise
// statistic θ̄ ~ N(0, s̄²) falls between two limits, each an envelope of lines
// in t:
//
//   U(t) = min_i (αᵢ − βᵢ·t) over the upper lines,
//   L(t) = max_i (αᵢ − βᵢ·t) over the lower lines,
//
// and the flat rows, which do not involve θ̄, empty the event wherever
// min_i (αᵢ − βᵢ·t) < −1e-10 over them. The selection weight is
//
//   w(t) = P(L(t) < θ̄ < U(t)) = Φ(U(t)/s̄) − Φ(L(t)/s̄),
//
// and the law of θ̂ given the selection is N(θ, sd²) times w, discretised on
// a grid of the WeightedGaussianFamily. Nothing here calls back into R: the
// weight is evaluated on a whole grid at once in C++.
#ifndef DORVEMAT_LAWS_H
#define DORVEMAT_LAWS_H

#include "families.h"

#include <vector>

namespace dorvemat {

// The lines α − β·t of one event, by side. Lines with a NaN offset or slope
// are ignored.
struct EventLines {
    Vector upper_alpha, upper_beta;
    Vector lower_alpha, lower_beta;
    Vector flat_alpha, flat_beta;
};

struct TargetLaw {
    double estimate = 0.0;
    double sd = 1.0;
    double bar_s = 1.0;
    EventLines lines;
};

// The grid of every law of a fit: n_grid points over width standard
// deviations of the estimate on either side of its centre.
//
// A law costs a few dozen passes over its grid, and a p-value far in the
// tail up to 50 times n_grid points: the bounds keep a call to seconds per
// law and every grid index within an int (n_grid + 1 and 50·n_grid included).
// Past 100 standard deviations the Gaussian factor of the law is below 1e-2000
// and the grid's spacing only coarser.
struct LawGrid {
    static constexpr int max_points = 1000000;
    static constexpr double max_width = 100.0;
    double width = 10.0;
    int n_grid = 1000;
};

struct LawInference {
    double lower = 0.0;
    double upper = 0.0;
    double pvalue = 0.0;
    double mle = 0.0;
    double mle_se = 0.0;
    double median_unbiased = 0.0;
};

// log Φ(x), accurate in both tails.
double log_normal_cdf(double x);

// log w(t) for every entry of t; −∞ where the event is empty, NaN where t is
// NaN.
Vector selection_log_probability(const EventLines& lines, double bar_s, const Vector& t);

// Interval at `level`, two-sided p-value of θ = 0 and adjusted estimates of
// one law; all NaN when the law is undefined (a NaN weight, or an event that
// is empty all over the grid).
LawInference infer_law(const TargetLaw& law, const LawGrid& grid, double level);

std::vector<LawInference> infer_laws(const std::vector<TargetLaw>& laws, const LawGrid& grid,
                                     double level);

}  // namespace dorvemat

#endif
