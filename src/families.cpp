#include "families.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <sstream>
#include <string>

namespace dorvemat {
namespace detail {

// Strict weak order on doubles that puts NaN after every number (and treats
// NaNs as equal). The plain < is no ordering once a NaN is present, and
// sorting with it is undefined behaviour that can read outside the range.
inline bool less_nan_last(double a, double b) {
    return std::isnan(b) ? !std::isnan(a) : a < b;
}

inline std::string format_number(double x) {
    // As R prints them, so that a message shows the value the user gave.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    std::ostringstream out;
    out << x;
    return out.str();
}

// A tail sum with a tie weight in [0, 1] is a probability; rounding of the
// sum must not take it outside [0, 1]. Other tie weights are taken as given.
inline double as_probability(double sum, double tie_weight) {
    if (!(tie_weight >= 0.0 && tie_weight <= 1.0) || std::isnan(sum)) return sum;
    return std::min(1.0, std::max(0.0, sum));
}

// Largest entry by a running maximum from −∞ that moves only on a strictly
// greater value, so a NaN never becomes the maximum; −∞ when v is empty.
inline double largest(const Vector& v) {
    double m = -std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (v(i) > m) m = v(i);
    }
    return m;
}

// Bisection on [lo, hi] (lo ≤ hi) given g_lo = f(lo) − target and
// g_hi = f(hi) − target. A product g_lo · g_hi = 0 (an end at the target) or a
// NaN counts as a sign change. A lower end exactly at the target is that
// root: the halving keeps the half whose ends differ in sign and takes
// g_lo · g = 0 for "no sign change below mid", so it would leave that root
// and drift towards hi. (An upper end at the target needs no such care: the
// halving converges to it.) The midpoint test ends the loop for any tol:
// once no double lies strictly between lo and hi the bracket can no longer
// shrink (a NaN midpoint, from infinite ends, ends it too).
double bisect(const ScalarFunction& f, double target, double lo, double hi, double g_lo,
              double g_hi, double tol) {
    if (g_lo * g_hi > 0.0) return std::abs(g_lo) < std::abs(g_hi) ? lo : hi;
    if (g_lo == 0.0) return lo;
    while (hi - lo > tol) {
        const double mid = (lo + hi) * 0.5;
        if (!(lo < mid && mid < hi)) break;
        const double g = f(mid) - target;
        if (g == 0.0) return mid;
        if (g_lo * g < 0.0) {
            hi = mid;
        } else {
            lo = mid;
            g_lo = g;
        }
    }
    return (lo + hi) * 0.5;
}

// Root of F(θ) = target for the equal-tailed interval. The natural bracket is
// [lo, hi]; whenever it holds a sign change the root is the plain bisection's
// on it. It is built from the mean ± 20 sd of T, a scale of T and not of θ,
// so the root can lie outside it. Then the bracket is widened about its
// centre, starting from a width of at least 1 and doubling at most
// max_doublings times, until F − target changes sign at the ends. If no
// widening does (F never reaches the target: the observed value lies outside
// the support, or the support is one point), the bisection's no-sign-change
// rule on the natural bracket decides.
double equal_tailed_root(const ScalarFunction& F, double target, double lo, double hi,
                         double tol) {
    constexpr int max_doublings = 64;
    const double g_lo = F(lo) - target;
    const double g_hi = F(hi) - target;
    if (!(g_lo * g_hi > 0.0)) return bisect(F, target, lo, hi, g_lo, g_hi, tol);
    const double centre = (lo + hi) * 0.5;
    double half = std::max(hi - lo, 1.0) * 0.5;
    for (int k = 0; k < max_doublings; ++k) {
        half *= 2.0;
        const double a = centre - half;
        const double b = centre + half;
        if (!std::isfinite(a) || !std::isfinite(b)) break;
        const double g_a = F(a) - target;
        const double g_b = F(b) - target;
        if (g_a * g_b <= 0.0) return bisect(F, target, a, b, g_a, g_b, tol);
    }
    return bisect(F, target, lo, hi, g_lo, g_hi, tol);
}

}  // namespace detail

double bisection_find_root(const ScalarFunction& f, double target, double lo, double hi,
                           double tol) {
    if (lo > hi) std::swap(lo, hi);
    const double g_lo = f(lo) - target;
    const double g_hi = f(hi) - target;
    return detail::bisect(f, target, lo, hi, g_lo, g_hi, tol);
}

// ------------------------------------------------------------ DiscreteFamily

DiscreteFamily::DiscreteFamily(const Vector& stat, const Vector& base_weights, double theta0) {
    if (stat.size() != base_weights.size()) {
        throw std::invalid_argument("sufficient_stat and weights must have the same size");
    }
    const Eigen::Index n = stat.size();
    // The weights are masses: a negative or non-finite one, or a family whose
    // mass is all zero, describes no law, and normalising it would spread NaN
    // through every probability.
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!(base_weights(i) >= 0.0 && std::isfinite(base_weights(i)))) {
            throw std::invalid_argument("weights must be finite and non-negative, got " +
                                        detail::format_number(base_weights(i)) + " at position " +
                                        std::to_string(i + 1));
        }
    }
    // Sort the atoms by (t, w) lexicographically; equal pairs are
    // interchangeable, so the stored family does not depend on the input order.
    // A support that arrives in order (a grid) is not sorted again.
    std::vector<Eigen::Index> order(n);
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    const auto by_atom = [&](Eigen::Index a, Eigen::Index b) {
        if (detail::less_nan_last(stat(a), stat(b))) return true;
        if (detail::less_nan_last(stat(b), stat(a))) return false;
        return detail::less_nan_last(base_weights(a), base_weights(b));
    };
    if (!std::is_sorted(order.begin(), order.end(), by_atom)) std::sort(order.begin(), order.end(), by_atom);
    double total = 0.0;
    for (Eigen::Index i : order) total += base_weights(i);
    if (n > 0 && !(total > 0.0 && std::isfinite(total))) {
        throw std::invalid_argument(total > 0.0 ? "weights must have a finite sum"
                                                : "weights must not all be zero");
    }

    sufficient_stat.resize(n);
    weights.resize(n);
    log_weights.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        sufficient_stat(k) = stat(order[k]);
        weights(k) = base_weights(order[k]) / total;
        log_weights(k) = std::log(weights(k));
    }
    prepare_uniform_tilt();
    theta = std::numeric_limits<double>::quiet_NaN();
    update_partition(theta0);
    theta = theta0;
}

// On an equally spaced support t_k = t_s + jΔ + r_k (s the first point of
// k's block of B points, j = k − s, r_k the rounding residual of the grid),
// each term of the shifted sum factors as
//
//   exp(η_k − shift) = exp(θ t_s + M_b − shift) · exp(θ jΔ) · exp(log w_k − M_b) · exp(θ r_k),
//
// M_b the block's largest log-weight: one exponential per block and B per θ
// in place of one per point, the third factor fixed at construction and the
// last, with |θ r_k| ≤ 1e-8, equal to 1 + θ r_k to double precision. Each
// term keeps the relative accuracy of a direct exponential (a few units in
// the last place, as the rounding of η_k itself). The factors stay within
// doubles while |θ|·(B − 1)·Δ ≤ 100; a block whose scale or weights lie
// more than e^600 below the largest term is computed directly, so that no
// intermediate factor underflows where its term does not.
void DiscreteFamily::prepare_uniform_tilt() {
    constexpr Eigen::Index points_per_block = 32;
    tilt = UniformTilt();
    const Eigen::Index n = sufficient_stat.size();
    if (n < 4 * points_per_block || !sufficient_stat.allFinite()) return;
    const double step = (sufficient_stat(n - 1) - sufficient_stat(0)) / static_cast<double>(n - 1);
    if (!(step > 0.0) || !std::isfinite(step)) return;
    const Eigen::Index n_blocks = (n + points_per_block - 1) / points_per_block;
    UniformTilt u;
    u.step = step;
    u.residual.resize(n);
    u.relative_weight.resize(n);
    u.block_top.resize(n_blocks);
    u.block_exact.assign(static_cast<std::size_t>(n_blocks), 0);
    const double* t = sufficient_stat.data();
    const double* lw = log_weights.data();
    const double* w = weights.data();
    double* residual = u.residual.data();
    double* relative = u.relative_weight.data();
    for (Eigen::Index b = 0; b < n_blocks; ++b) {
        const Eigen::Index s = b * points_per_block;
        const Eigen::Index end = std::min(n, s + points_per_block);
        double top = -std::numeric_limits<double>::infinity();
        for (Eigen::Index k = s; k < end; ++k) {
            const double r = (t[k] - t[s]) - static_cast<double>(k - s) * step;
            if (!(std::abs(r) <= 1e-9 * step)) return;
            residual[k] = r;
            u.largest_residual = std::max(u.largest_residual, std::abs(r));
            if (lw[k] > top) top = lw[k];
        }
        u.block_top(b) = top;
        // exp(log w_k − M_b) = w_k / w_max to rounding, while the weights are
        // normal numbers.
        const double heaviest = std::exp(top);
        for (Eigen::Index k = s; k < end; ++k) {
            if (!(lw[k] - top >= -600.0) || !(w[k] >= std::numeric_limits<double>::min())) {
                u.block_exact[static_cast<std::size_t>(b)] = 1;
            }
            relative[k] = heaviest > 0.0 ? w[k] / heaviest : 0.0;
        }
    }
    u.block = points_per_block;
    u.powers.resize(points_per_block);
    tilt = std::move(u);
}

// Whether θ may use the factored exponentials, and if so their powers
// exp(θ jΔ).
bool DiscreteFamily::tilt_factors(double theta_new) {
    if (tilt.block == 0 || !std::isfinite(theta_new)) return false;
    const double reach = std::abs(theta_new) * static_cast<double>(tilt.block - 1) * tilt.step;
    if (!(reach <= 100.0) || !(std::abs(theta_new) * tilt.largest_residual <= 1e-8)) return false;
    for (Eigen::Index j = 0; j < tilt.block; ++j) {
        tilt.powers(j) = std::exp(theta_new * (static_cast<double>(j) * tilt.step));
    }
    return true;
}

// Z(θ) = Σ w_i exp(θ t_i) as a shifted sum: with η_i = θ t_i + log w_i and m
// the largest η_i, the terms exp(η_i − (m − 5)) lie in [0, e^5], so neither
// the sum nor the probabilities overflow for large |θ t|, and
// Z = exp(m − 5) · Σ exp(η_i − (m − 5)).
//
// When θ t_i itself overflows (|θ| near the largest double) m is infinite
// (+∞, or −∞ when every term overflows downwards) and the shift would give
// ∞ − ∞. The law is still well defined: the atom m with the largest η is
// found from η_i / max(1, |θ|) = sign(θ) t_i + log w_i / |θ|, which cannot
// overflow and orders the atoms as η does, and the differences
// η_i − η_m = θ (t_i − t_m) + (log w_i − log w_m) are formed directly. They
// are at most 0 up to rounding, so the probabilities stay finite; Z itself
// is reported as the overflow (∞) or underflow (0) it is. Atoms of weight 0
// keep probability 0 (their log-weight −∞ would meet θ (t_i − t_m) = +∞ as
// NaN).
void DiscreteFamily::update_partition(double theta_new) {
    const Eigen::Index n = sufficient_stat.size();
    probabilities.resize(n);
    double* p = probabilities.data();
    const double* t = sufficient_stat.data();
    const double* lw = log_weights.data();
    // Summed in support order so that results do not depend on how a
    // vectorised reduction would group the terms.
    double sum = 0.0;
    if (tilt_factors(theta_new)) {
        // The shift from an upper bound of η over each block,
        // θ t_s + M_b + max(0, θ (t_last − t_s)), which exceeds the largest η
        // by at most |θ|·(B − 1)·Δ ≤ 100: the terms lie in [0, e^5] and the
        // largest is above e^−95, with no pass over the points to find it.
        const Eigen::Index block = tilt.block;
        const double* top = tilt.block_top.data();
        double bound = -std::numeric_limits<double>::infinity();
        for (Eigen::Index s = 0, b = 0; s < n; s += block, ++b) {
            const Eigen::Index last = std::min(n, s + block) - 1;
            const double v = t[s] * theta_new + top[b] + std::max(0.0, theta_new * (t[last] - t[s]));
            if (v > bound) bound = v;
        }
        const double shift = bound - 5.0;
        const double* power = tilt.powers.data();
        const double* relative = tilt.relative_weight.data();
        const double* residual = tilt.residual.data();
        for (Eigen::Index s = 0, b = 0; s < n; s += block, ++b) {
            const Eigen::Index end = std::min(n, s + block);
            const double exponent = t[s] * theta_new + top[b] - shift;
            if (tilt.block_exact[static_cast<std::size_t>(b)] || !(exponent >= -600.0)) {
                for (Eigen::Index i = s; i < end; ++i) {
                    p[i] = std::exp(t[i] * theta_new + lw[i] - shift);
                    sum += p[i];
                }
                continue;
            }
            const double scale = std::exp(exponent);
            for (Eigen::Index i = s; i < end; ++i) {
                p[i] = scale * power[i - s] * relative[i] * (1.0 + theta_new * residual[i]);
                sum += p[i];
            }
        }
        probabilities *= 1.0 / sum;
        partition = std::exp(shift) * sum;
        return;
    }
    // η_i is held in `probabilities` until its exponential replaces it.
    double top = -std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < n; ++i) {
        p[i] = t[i] * theta_new + lw[i];
        if (p[i] > top) top = p[i];
    }
    if (n > 0 && std::isinf(top)) {
        const double scale = std::max(1.0, std::abs(theta_new));
        const double direction = std::isinf(theta_new) ? std::copysign(1.0, theta_new) : theta_new / scale;
        Eigen::Index m = -1;
        double best = -std::numeric_limits<double>::infinity();
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!(weights(i) > 0.0)) continue;
            const double key = direction * sufficient_stat(i) + log_weights(i) / scale;
            if (m < 0 || key > best) {
                best = key;
                m = i;
            }
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            double e = 0.0;
            if (weights(i) > 0.0) {
                const double dt = sufficient_stat(i) - sufficient_stat(m);
                const double d = (dt == 0.0 ? 0.0 : theta_new * dt) + (log_weights(i) - log_weights(m));
                e = std::exp(std::min(d, 0.0) + 5.0);
            }
            probabilities(i) = e;
            sum += e;
        }
        probabilities /= sum;
        partition = std::isnan(theta_new) ? theta_new : (top > 0.0 ? top : 0.0);
        return;
    }
    const double shift = top - 5.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        p[i] = std::exp(p[i] - shift);
        sum += p[i];
    }
    // sum ≥ e^5 (the largest term), so its reciprocal is a normal number.
    probabilities *= 1.0 / sum;
    partition = std::exp(shift) * sum;
}

void DiscreteFamily::set_theta(double theta_new) {
    // A NaN on either side compares unequal and so recomputes.
    if (!(theta_new == theta)) {
        update_partition(theta_new);
        theta = theta_new;
    }
}

Vector DiscreteFamily::pdf(double theta_new) {
    set_theta(theta_new);
    return probabilities;
}

// Probability of the support points strictly on one side of x (below for
// the cdf, above for the ccdf) plus tie_weight times the mass at x, summed in
// support order. The support is ascending with NaN last, so the points below
// x are a prefix, found by binary search, and the points at x follow it.
double DiscreteFamily::tail_mass(double x, double tie_weight, bool below) const {
    const Eigen::Index n = probabilities.size();
    const double* t = sufficient_stat.data();
    const Eigen::Index first_tie = std::lower_bound(t, t + n, x) - t;
    Eigen::Index past_ties = first_tie;
    while (past_ties < n && t[past_ties] == x) ++past_ties;
    const double* p = probabilities.data();
    double sum = 0.0;
    if (below) {
        for (Eigen::Index i = 0; i < first_tie; ++i) sum += p[i];
        for (Eigen::Index i = first_tie; i < past_ties; ++i) sum += tie_weight * p[i];
        return sum;
    }
    for (Eigen::Index i = first_tie; i < past_ties; ++i) sum += tie_weight * p[i];
    // x < t fails for the NaN points at the end.
    for (Eigen::Index i = past_ties; i < n; ++i) {
        if (x < t[i]) sum += p[i];
    }
    return sum;
}

// A NaN point has no place in the support's order: its distribution value is
// NaN, never the 0 or 1 that the comparisons would give. With a tie weight in
// [0, 1] the value is a probability and is kept in [0, 1] against rounding of
// the sum (the probabilities add up to 1 only up to rounding).
double DiscreteFamily::cdf(double theta_new, double x, double tie_weight) {
    set_theta(theta_new);
    if (std::isnan(x)) return x;
    return detail::as_probability(tail_mass(x, tie_weight, true), tie_weight);
}

double DiscreteFamily::ccdf(double theta_new, double x, double tie_weight) {
    set_theta(theta_new);
    if (std::isnan(x)) return x;
    return detail::as_probability(tail_mass(x, tie_weight, false), tie_weight);
}

double DiscreteFamily::E(double theta_new, const ScalarFunction& h) { return expectation(theta_new, h); }

double DiscreteFamily::Var(double theta_new, const ScalarFunction& h) { return variance(theta_new, h); }

double DiscreteFamily::Cov(double theta_new, const ScalarFunction& h1, const ScalarFunction& h2) {
    return covariance(theta_new, h1, h2);
}

// F(θ) = P_θ(T ≤ observed) decreases in θ, so inverting it at 1 − alpha/2
// gives the lower end and at alpha/2 the upper end. The natural bracket is
// the mean ± 20 sd of T at the current θ; equal_tailed_root widens it when the
// root lies outside. Each evaluation of F moves the current θ.
std::pair<double, double> DiscreteFamily::equal_tailed_interval(double observed, double alpha,
                                                                double tol) {
    if (!(alpha > 0.0 && alpha < 1.0)) {
        throw std::invalid_argument("alpha must lie strictly between 0 and 1, got " +
                                    detail::format_number(alpha));
    }
    if (std::isnan(observed)) throw std::invalid_argument("observed must be a number, got NaN");
    const double theta0 = theta;
    set_theta(theta0);
    const auto identity = [](double x) { return x; };
    const double mean = expectation(theta0, identity);
    const double sd = std::sqrt(variance(theta0, identity));
    const double lo = mean - 20.0 * sd;
    const double hi = mean + 20.0 * sd;
    // The two searches start from the same bracket and halve it alike until
    // it separates their roots, so they share their first evaluations: the
    // values of F already computed are looked up (by the exact θ) rather than
    // recomputed. The family still ends at the last θ the second search
    // asked for.
    std::vector<std::pair<double, double>> known;
    double last = theta;
    const ScalarFunction F = [this, observed, &known, &last](double th) {
        last = th;
        for (const auto& pair : known) {
            if (pair.first == th) return pair.second;
        }
        const double value = cdf(th, observed, 1.0);
        known.emplace_back(th, value);
        return value;
    };
    const double lower = detail::equal_tailed_root(F, 1.0 - alpha / 2.0, lo, hi, tol);
    const double upper = detail::equal_tailed_root(F, alpha / 2.0, lo, hi, tol);
    set_theta(last);
    return {lower, upper};
}

// ---------------------------------------------------- WeightedGaussianFamily

// Everything is computed in standard units z = (t − centre) / sigma, in which
// the family does not depend on the scale of the data: the grid is
// z_k = width · (2k − (n − 1)) / (n − 1), symmetric about 0 with the ends
// exactly ±width and the middle point of an odd grid exactly 0 (a single point
// sits at +width); only the weight functions see it in the data's units,
// t_k = centre + sigma · z_k. The weights are
//   φ(z_k) · Π_f max(1e-16, f(t_k)),
// the product taken on the log scale and shifted so that its largest
// logarithm is −10. The floor keeps the logarithms finite where a function
// vanishes or is negative; the shift keeps the exponentials finite whatever
// the scale of the functions (the family normalises the weights anyway).
// Tilting by exp(ζ z_k) and normalising gives the reweighted Gaussian with
// mean centre + sigma · ζ, that is natural parameter η = ζ / sigma in the
// data's units. Working with ζ instead of η = (μ − centre) / sigma² keeps
// sigma² out of every computation: it overflows or underflows for scales far
// from 1 (sigma = 1e200 or 1e-200 are legitimate units), and a tolerance on
// η would be a tolerance of sigma² in the units of μ.
WeightedGaussianFamily::StandardGrid WeightedGaussianFamily::standard_grid(double center) const {
    const Eigen::Index n = n_grid;
    StandardGrid g;
    g.center = center;
    g.z.resize(n);
    if (n == 1) {
        g.z(0) = width;
    } else {
        const double last = static_cast<double>(n - 1);
        for (Eigen::Index k = 0; k < n; ++k) {
            g.z(k) = width * (static_cast<double>(2 * k) - last) / last;
        }
    }
    const Vector grid = (sigma * g.z).array() + center;

    Vector log_weights = Vector::Zero(n);
    for (std::size_t j = 0; j < weight_fns.size(); ++j) {
        const Vector r = weight_fns[j](grid);
        if (r.size() != n) {
            throw std::invalid_argument("weight function " + std::to_string(j + 1) +
                                        " returned " + std::to_string(r.size()) +
                                        " values for a grid of " + std::to_string(n) +
                                        " points");
        }
        // v < 1e-16 is false for NaN, so a NaN value stays NaN.
        if (log_scale) {
            const double floor = std::log(1e-16);
            log_weights.array() += r.unaryExpr([floor](double v) { return v < floor ? floor : v; }).array();
        } else {
            log_weights.array() +=
                r.unaryExpr([](double v) { return std::log(v < 1e-16 ? 1e-16 : v); }).array();
        }
    }
    log_weights.array() -= detail::largest(log_weights) + 10.0;

    Vector w(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const double z = g.z(k);
        w(k) = std::exp(log_weights(k) - 0.5 * z * z) / 2.5066282746310002;
    }
    // A weight function that returned NaN (or +∞, which the shift turns into
    // NaN) leaves the law undefined; the family stays empty and every answer
    // built on it is NaN.
    if (w.array().isNaN().any()) return g;
    g.family = std::make_shared<DiscreteFamily>(g.z, w, 0.0);
    return g;
}

// The observed value in standard units. It is compared with the grid points
// (an observation on a grid point counts that atom in P(T ≤ observed)), so a
// value within rounding of a grid point, 1e-9 of the spacing, is put on it:
// otherwise whether the atom counts would depend on the rounding of
// (observed − centre) / sigma in the data's units, and results would change
// with the units.
double WeightedGaussianFamily::StandardGrid::standardize(double value, double sigma) const {
    const double z_value = (value - center) / sigma;
    const Eigen::Index n = z.size();
    if (n == 0 || !std::isfinite(z_value)) return z_value;
    const double spacing = n > 1 ? (z(n - 1) - z(0)) / static_cast<double>(n - 1) : 1.0;
    const double* nearest = std::lower_bound(z.data(), z.data() + n, z_value);
    double best = z_value;
    double distance = std::numeric_limits<double>::infinity();
    for (const double* q : {nearest - 1, nearest}) {
        if (q < z.data() || q >= z.data() + n) continue;
        if (std::abs(*q - z_value) < distance) {
            distance = std::abs(*q - z_value);
            best = *q;
        }
    }
    return distance <= 1e-9 * std::max(spacing, std::numeric_limits<double>::min()) ? best : z_value;
}

std::shared_ptr<DiscreteFamily> WeightedGaussianFamily::get_family(double center) const {
    if (std::isnan(center)) center = observed;
    return standard_grid(center).family;
}

namespace {

void require_finite(const char* name, double value, bool na_allowed) {
    if (std::isfinite(value) || (na_allowed && std::isnan(value))) return;
    throw std::invalid_argument(std::string(name) + " must be finite" +
                                (na_allowed ? " or NA" : "") + ", got " +
                                detail::format_number(value));
}

}  // namespace

// P(T ≤ observed) and P(T > observed) are both sums of probabilities, so each
// is at least 0; the two-sided value is twice the smaller, not 2·min(F, 1 − F)
// with 1 − F formed by subtraction, which goes negative when rounding carries
// F above 1. The results are kept in [0, 1] last.
double WeightedGaussianFamily::pvalue(double null_value, const std::string& alternative,
                                      double center) const {
    require_finite("null_value", null_value, false);
    require_finite("center", center, true);
    if (std::isnan(center)) center = null_value;
    const StandardGrid g = standard_grid(center);
    if (!g.family) {
        if (alternative == "less" || alternative == "greater" || alternative == "twosided") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        throw std::invalid_argument("alternative should be one of ['twosided', 'greater', 'less']");
    }
    const double zeta0 = (null_value - center) / sigma;
    const double z_obs = g.standardize(observed, sigma);
    const auto clamp = [](double p) { return std::min(1.0, std::max(0.0, p)); };
    if (alternative == "less") return clamp(g.family->cdf(zeta0, z_obs, 1.0));
    if (alternative == "greater") return clamp(g.family->ccdf(zeta0, z_obs, 0.0));
    if (alternative == "twosided") {
        const double below = g.family->cdf(zeta0, z_obs, 1.0);
        const double above = g.family->ccdf(zeta0, z_obs, 0.0);
        return clamp(2.0 * std::min(below, above));
    }
    throw std::invalid_argument("alternative should be one of ['twosided', 'greater', 'less']");
}

// The bisection runs on ζ to a width of 1e-6, that is 1e-6 · sigma in the
// units of μ: the same relative accuracy at every scale.
std::pair<double, double> WeightedGaussianFamily::interval(double center, double level) const {
    std::shared_ptr<DiscreteFamily> family;
    return interval(center, level, family);
}

std::pair<double, double> WeightedGaussianFamily::interval(double center, double level,
                                                           std::shared_ptr<DiscreteFamily>& family) const {
    if (!(level > 0.0 && level < 1.0)) {
        throw std::invalid_argument("level must lie strictly between 0 and 1, got " +
                                    detail::format_number(level));
    }
    require_finite("center", center, true);
    if (std::isnan(center)) center = observed;
    const StandardGrid g = standard_grid(center);
    family = g.family;
    if (!g.family) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    const double z_obs = g.standardize(observed, sigma);
    const std::pair<double, double> zeta = g.family->equal_tailed_interval(z_obs, 1.0 - level, 1e-6);
    return {center + sigma * zeta.first, center + sigma * zeta.second};
}

}  // namespace dorvemat
