#include "laws.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace dorvemat {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// min_i (αᵢ − βᵢ·t) over the lines (sign = 1), or max_i (sign = −1); `empty`
// when no line counts. A line with a NaN offset or slope is no line; a NaN
// value of a line at t (∞ − ∞) makes the envelope NaN. A line of slope 0 is
// its offset at every t, t = ±∞ included, where 0·∞ would read NaN.
double envelope(const Vector& alpha, const Vector& beta, double t, double sign, double empty) {
    double out = empty;
    for (Eigen::Index i = 0; i < alpha.size(); ++i) {
        if (std::isnan(alpha(i)) || std::isnan(beta(i))) continue;
        const double v = beta(i) == 0.0 ? alpha(i) : alpha(i) - beta(i) * t;
        if (std::isnan(v)) return kNaN;
        if (sign * v < sign * out) out = v;
    }
    return out;
}

// The logarithm of the selection weight scaled to a largest value of 1 on
// the points it is evaluated at (the family needs it only up to a constant
// factor). When the event is empty at every one of them the law of the
// estimate given the selection is not defined there (it would be 0/0): the
// weight is then NaN, which leaves the family empty and every answer read
// off it NaN, rather than a floor of zeros that the family would read as no
// selection at all.
WeightFunction scaled_log_weight(const TargetLaw& law) {
    return [&law](const Vector& t) {
        Vector lp = selection_log_probability(law.lines, law.bar_s, t);
        double top = -kInf;
        for (Eigen::Index i = 0; i < lp.size(); ++i) top = std::max(top, lp(i));
        if (!std::isfinite(top)) return Vector(Vector::Constant(t.size(), kNaN));
        return Vector(lp.array() - top);
    };
}

// The root in s of an increasing function f(s) = target, given f and its
// derivative at a point. The bracket starts at ±1 and doubles: the mean and
// the upper tail of a law tilted by s leave any bounded range as |s| grows,
// since the law then piles up on the last or the first grid point. Inside
// the bracket Newton's steps are taken from s = 0 (the observed value) while
// they stay strictly inside it, and halving otherwise; each evaluation
// narrows the bracket, so the iteration cannot leave it or cycle. Both
// functions are smooth and strictly increasing on the grid, so Newton
// converges in a few steps where halving to 1e-10 takes about forty, each
// step costing a pass over the grid.
using ValueAndSlope = std::function<std::pair<double, double>(double)>;

double increasing_root(const ValueAndSlope& f, double target) {
    const auto value = [&f](double s) { return f(s).first; };
    double lo = -1.0;
    double hi = 1.0;
    for (int k = 0; k < 1100 && value(lo) > target; ++k) {
        hi = lo;
        lo *= 2.0;
    }
    for (int k = 0; k < 1100 && value(hi) < target; ++k) {
        lo = hi;
        hi *= 2.0;
    }
    double s = std::min(std::max(0.0, lo), hi);
    for (int k = 0; k < 200 && hi - lo > 1e-10; ++k) {
        const std::pair<double, double> fs = f(s);
        const double gap = fs.first - target;
        if (gap == 0.0) return s;
        if (gap < 0.0) lo = s; else hi = s;
        const double next = s - gap / fs.second;
        const bool inside = next > lo && next < hi;
        if (inside && std::abs(next - s) <= 1e-12 * std::max(1.0, std::abs(s))) return next;
        s = inside ? next : 0.5 * (lo + hi);
    }
    return s;
}

// The maximiser of a unimodal function on [a, b] by golden-section search,
// to a bracket no wider than tol.
double golden_maximum(const ScalarFunction& f, double a, double b, double tol) {
    const double ratio = 0.6180339887498949;
    double c = b - ratio * (b - a);
    double d = a + ratio * (b - a);
    double fc = f(c);
    double fd = f(d);
    while (b - a > tol) {
        if (fc >= fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - ratio * (b - a);
            fc = f(c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + ratio * (b - a);
            fd = f(d);
        }
        if (!(c > a && d < b)) break;
    }
    return 0.5 * (a + b);
}

// The p-value of θ = 0 for an estimate thousands of standard deviations
// away. Under θ = 0 the law of the estimate has log-density
//
//   ℓ(t) = −t²/(2 sd²) + log w(t),
//
// and w is log-concave in t (the event is {L(t) ≤ θ̄ ≤ U(t)} with L convex
// and U concave, a convex set in (t, θ̄), and integrating a log-concave
// density over the sections of a convex set keeps log-concavity), so ℓ is
// strictly concave with curvature at least 1/sd². Its mass lies within
// `width` standard deviations of its mode, which a one-dimensional search
// finds; the tail beyond the observed value is summed on a grid there, on
// the log scale.
double far_pvalue(const TargetLaw& law, const LawGrid& grid) {
    const double sd = law.sd;
    const auto log_density = [&law, sd](const Vector& t) {
        Vector lp = selection_log_probability(law.lines, law.bar_s, t);
        return Vector(lp.array() - 0.5 * (t.array() / sd).square());
    };
    const double a = std::min(0.0, law.estimate) - grid.width * sd;
    const double b = std::max(0.0, law.estimate) + grid.width * sd;
    const double mode = golden_maximum(
        [&log_density](double t) {
            const double v = log_density(Vector::Constant(1, t))(0);
            return std::isfinite(v) ? v : -std::numeric_limits<double>::max();
        },
        a, b, 1e-3 * sd);
    const int n = grid.n_grid + grid.n_grid % 2;
    const Vector t = (Vector::LinSpaced(n, -grid.width, grid.width) * sd).array() + mode;
    const Vector lp = log_density(t);
    double top = -kInf;
    for (Eigen::Index i = 0; i < n; ++i) top = std::max(top, lp(i));
    if (!std::isfinite(top)) return kNaN;
    double below = 0.0;
    double total = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double mass = std::exp(lp(i) - top);
        total += mass;
        if (t(i) <= law.estimate) below += mass;
    }
    below /= total;
    return std::min(1.0, std::max(0.0, 2.0 * std::min(below, 1.0 - below)));
}

// Two-sided p-value of θ = 0. The grid is centred near the null value and
// reaches width/2 standard deviations beyond the observed value with the
// spacing of the default grid; it is shifted so that the observed value lies
// midway between two points, which makes the grid's tail sums the midpoint
// rule for the tail integrals. An estimate so far from zero that such a grid
// would need more than 50 times the default number of points is left to
// far_pvalue().
double law_pvalue(const TargetLaw& law, const LawGrid& grid) {
    const double z = std::abs(law.estimate) / law.sd;
    const double half = std::max(grid.width, z + grid.width / 2.0);
    double n_points = std::ceil(grid.n_grid * half / grid.width);
    if (n_points > 50.0 * grid.n_grid) return far_pvalue(law, grid);
    // With an even number of points the centre is itself a midpoint, and so
    // is every whole number of steps away from it.
    n_points += std::fmod(n_points, 2.0);
    const double step = 2.0 * half * law.sd / (n_points - 1.0);
    const double center = law.estimate - std::nearbyint(law.estimate / step) * step;
    const WeightedGaussianFamily family = WeightedGaussianFamily::from_log_weights(
        law.estimate, law.sd, {scaled_log_weight(law)}, half, static_cast<int>(n_points));
    return std::min(1.0, std::max(0.0, family.pvalue(0.0, "twosided", center)));
}

}  // namespace

// Φ(x) = ½·erfc(−x/√2) keeps its relative accuracy in the lower tail down to
// about x = −37, where it underflows; below −30 the asymptotic series
//
//   Φ(x) = φ(x)/|x| · (1 − 1/x² + 3/x⁴ − 15/x⁶ + …)
//
// is used on the log scale, its terms decreasing fast enough there that
// eight of them reach double precision. For x > 0, log Φ(x) =
// log1p(−Φ(−x)) keeps the tiny upper tail.
double log_normal_cdf(double x) {
    if (std::isnan(x)) return x;
    if (x > 0.0) return std::log1p(-0.5 * std::erfc(x / 1.4142135623730951));
    if (x > -30.0) return std::log(0.5 * std::erfc(-x / 1.4142135623730951));
    if (std::isinf(x)) return -kInf;
    const double inv = 1.0 / (x * x);
    double term = 1.0;
    double series = 1.0;
    for (int k = 1; k <= 8; ++k) {
        term *= -(2.0 * k - 1.0) * inv;
        series += term;
    }
    return -0.5 * x * x - std::log(-x) - 0.9189385332046728 + std::log(series);
}

// log(Φ(U/s̄) − Φ(L/s̄)) is computed in the tail where the limits lie,
// Φ(−L/s̄) − Φ(−U/s̄) when both are positive, as
// log Φ(b) + log1p(−exp(log Φ(a) − log Φ(b))), so that a narrow event far in
// the tail keeps its shape in t instead of cancelling to zero
// (Φ(9.08) − Φ(8.9) is 0 in doubles, while its logarithm is about −42.7 and
// varies with t).
Vector selection_log_probability(const EventLines& lines, double bar_s, const Vector& t) {
    Vector out(t.size());
    for (Eigen::Index j = 0; j < t.size(); ++j) {
        // A missing value of the estimate has no probability, not zero.
        if (std::isnan(t(j))) {
            out(j) = kNaN;
            continue;
        }
        const double upper = envelope(lines.upper_alpha, lines.upper_beta, t(j), 1.0, kInf);
        const double lower = envelope(lines.lower_alpha, lines.lower_beta, t(j), -1.0, -kInf);
        bool empty = std::isnan(upper) || std::isnan(lower) || lower > upper;
        if (!empty && lines.flat_alpha.size()) {
            const double tightest = envelope(lines.flat_alpha, lines.flat_beta, t(j), 1.0, kInf);
            empty = std::isnan(tightest) || tightest < -1e-10;
        }
        if (empty) {
            out(j) = -kInf;
            continue;
        }
        double lo = lower / bar_s;
        double hi = upper / bar_s;
        if (lo > 0.0) {
            const double flipped = -lo;
            lo = -hi;
            hi = flipped;
        }
        const double log_hi = log_normal_cdf(hi);
        const double value = log_hi + std::log1p(-std::exp(log_normal_cdf(lo) - log_hi));
        out(j) = std::isnan(value) ? -kInf : value;
    }
    return out;
}

// The interval is the equal-tailed one of the family on the grid centred at
// the estimate. With an even number of points the estimate lies midway
// between two of them, where the grid's tail sums are the midpoint rule for
// the tail integrals.
//
// The adjusted estimates work on the same discretised law. In the
// standardized coordinate u = (t − t_obs)/sd and with s = (θ − t_obs)/sd it
// is the exponential family P_s(U = u_k) ∝ exp(−u_k²/2 + log w(t_k) + s·u_k),
// whose mean E_s[U] and upper tail P_s(U > 0) both increase with s:
//
// * the selective maximum-likelihood estimate solves E_s[U] = 0 (the
//   likelihood equation of an exponential family); its standard error from
//   the observed information is sd/√Var_s(U), the naive sd without
//   selection;
// * the median-unbiased estimate solves P_s(U > 0) = ½, that is
//   P_θ(T ≥ t_obs | selection) = ½ (no grid point equals t_obs).
//
// Both lie inside the equal-tailed interval at any usual level: the median
// by monotonicity alone; the maximum-likelihood estimate because the law is
// log-concave (Prékopa), so it puts mass at least 1/e on either side of its
// mean, while at θ = L the mass above t_obs is α/2 < 1/e, and symmetrically
// at U. Working in u and s keeps the estimates equivariant under the units
// of the law.
LawInference infer_law(const TargetLaw& law, const LawGrid& grid, double level) {
    if (!(law.sd > 0.0) || !std::isfinite(law.sd)) {
        throw std::invalid_argument("sd must be positive and finite");
    }
    if (!(law.bar_s > 0.0) || !std::isfinite(law.bar_s)) {
        throw std::invalid_argument("bar_s must be positive and finite");
    }
    if (!std::isfinite(law.estimate)) throw std::invalid_argument("estimate must be finite");
    LawInference out;
    const int n_even = grid.n_grid + grid.n_grid % 2;
    const WeightedGaussianFamily family = WeightedGaussianFamily::from_log_weights(
        law.estimate, law.sd, {scaled_log_weight(law)}, grid.width, n_even);
    // The interval and the adjusted estimates read one discretised law (the
    // weight is evaluated on the grid once); each evaluation sets the
    // family's parameter afresh, so the interval's search leaves nothing
    // behind.
    std::shared_ptr<DiscreteFamily> standard;
    const std::pair<double, double> interval = family.interval(kNaN, level, standard);
    if (!standard) return {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    out.lower = interval.first;
    out.upper = interval.second;
    out.pvalue = law_pvalue(law, grid);

    // d/ds E_s[U] = Var_s(U) and d/ds P_s(U > 0) = Cov_s(U, 1{U > 0}).
    const auto identity = [](double u) { return u; };
    const auto above = [](double u) { return u > 0.0 ? 1.0 : 0.0; };
    const double s_mle = increasing_root(
        [&standard, &identity](double s) {
            return std::make_pair(standard->expectation(s, identity), standard->variance(s, identity));
        },
        0.0);
    const double var_u = standard->variance(s_mle, identity);
    const double s_median = increasing_root(
        [&standard, &identity, &above](double s) {
            return std::make_pair(standard->ccdf(s, 0.0, 0.0), standard->covariance(s, identity, above));
        },
        0.5);
    out.mle = law.estimate + law.sd * s_mle;
    out.mle_se = law.sd / std::sqrt(var_u);
    out.median_unbiased = law.estimate + law.sd * s_median;
    return out;
}

std::vector<LawInference> infer_laws(const std::vector<TargetLaw>& laws, const LawGrid& grid,
                                     double level) {
    if (!(level > 0.0 && level < 1.0)) {
        throw std::invalid_argument("level must lie strictly between 0 and 1");
    }
    if (!(grid.width > 0.0 && grid.width <= LawGrid::max_width)) {
        throw std::invalid_argument("width must be positive and at most " + std::to_string(int(LawGrid::max_width)) +
                                    " (standard deviations)");
    }
    if (grid.n_grid < 2 || grid.n_grid > LawGrid::max_points) {
        throw std::invalid_argument("n_grid must be from 2 to " + std::to_string(LawGrid::max_points) + ", not " +
                                    std::to_string(grid.n_grid));
    }
    std::vector<LawInference> out;
    out.reserve(laws.size());
    for (const TargetLaw& law : laws) out.push_back(infer_law(law, grid, level));
    return out;
}

}  // namespace dorvemat
