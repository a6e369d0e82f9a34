#include "families.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace dorvemat {
namespace detail {

// Strict weak order on doubles that puts NaN after every number (and treats
// NaNs as equal). The plain < is no ordering once a NaN is present, and
// sorting with it is undefined behaviour that can read outside the range.
inline bool less_nan_last(double a, double b) {
    return std::isnan(b) ? !std::isnan(a) : a < b;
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
    // Sort the atoms by (t, w) lexicographically; equal pairs are
    // interchangeable, so the stored family does not depend on the input order.
    std::vector<Eigen::Index> order(n);
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
        if (detail::less_nan_last(stat(a), stat(b))) return true;
        if (detail::less_nan_last(stat(b), stat(a))) return false;
        return detail::less_nan_last(base_weights(a), base_weights(b));
    });
    double total = 0.0;
    for (Eigen::Index i : order) total += base_weights(i);

    sufficient_stat.resize(n);
    weights.resize(n);
    log_weights.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        sufficient_stat(k) = stat(order[k]);
        weights(k) = base_weights(order[k]) / total;
        log_weights(k) = std::log(weights(k));
    }
    theta = std::numeric_limits<double>::quiet_NaN();
    update_partition(theta0);
    theta = theta0;
}

// Z(θ) = Σ w_i exp(θ t_i) as a shifted sum: with η_i = θ t_i + log w_i and m
// the largest η_i, the terms exp(η_i − (m − 5)) lie in [0, e^5], so neither
// the sum nor the probabilities overflow for large |θ t|, and
// Z = exp(m − 5) · Σ exp(η_i − (m − 5)).
void DiscreteFamily::update_partition(double theta_new) {
    const Vector eta = (sufficient_stat * theta_new).array() + log_weights.array();
    const double shift = detail::largest(eta) - 5.0;
    probabilities.resize(eta.size());
    // Summed in support order so that results do not depend on how a
    // vectorised reduction would group the terms.
    double sum = 0.0;
    for (Eigen::Index i = 0; i < eta.size(); ++i) {
        probabilities(i) = std::exp(eta(i) - shift);
        sum += probabilities(i);
    }
    probabilities /= sum;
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
// support order.
double DiscreteFamily::tail_mass(double x, double tie_weight, bool below) const {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < probabilities.size(); ++i) {
        const double t = sufficient_stat(i);
        if (below ? (x > t) : (x < t)) {
            sum += probabilities(i);
        } else if (t == x) {
            sum += tie_weight * probabilities(i);
        }
    }
    return sum;
}

double DiscreteFamily::cdf(double theta_new, double x, double tie_weight) {
    set_theta(theta_new);
    return tail_mass(x, tie_weight, true);
}

double DiscreteFamily::ccdf(double theta_new, double x, double tie_weight) {
    set_theta(theta_new);
    return tail_mass(x, tie_weight, false);
}

double DiscreteFamily::E(double theta_new, const ScalarFunction& h) {
    set_theta(theta_new);
    double sum = 0.0;
    for (Eigen::Index i = 0; i < probabilities.size(); ++i) {
        sum += h(sufficient_stat(i)) * probabilities(i);
    }
    return sum;
}

// Central second moments, E[(h − E h)²] and E[(h1 − E h1)(h2 − E h2)]: the
// centred form avoids the cancellation of E[h²] − (E h)².
double DiscreteFamily::Var(double theta_new, const ScalarFunction& h) {
    const double m = E(theta_new, h);
    return E(theta_new, [h, m](double x) {
        const double d = h(x) - m;
        return d * d;
    });
}

double DiscreteFamily::Cov(double theta_new, const ScalarFunction& h1, const ScalarFunction& h2) {
    const double m1 = E(theta_new, h1);
    const double m2 = E(theta_new, h2);
    return E(theta_new, [h1, h2, m1, m2](double x) { return (h1(x) - m1) * (h2(x) - m2); });
}

// F(θ) = P_θ(T ≤ observed) decreases in θ, so inverting it at 1 − alpha/2
// gives the lower end and at alpha/2 the upper end. The natural bracket is
// the mean ± 20 sd of T at the current θ; equal_tailed_root widens it when the
// root lies outside. Each evaluation of F moves the current θ.
std::pair<double, double> DiscreteFamily::equal_tailed_interval(double observed, double alpha,
                                                                double tol) {
    const double theta0 = theta;
    set_theta(theta0);
    const ScalarFunction identity = [](double x) { return x; };
    const double mean = E(theta0, identity);
    const double sd = std::sqrt(Var(theta0, identity));
    const double lo = mean - 20.0 * sd;
    const double hi = mean + 20.0 * sd;
    const ScalarFunction F = [this, observed](double th) { return cdf(th, observed, 1.0); };
    const double lower = detail::equal_tailed_root(F, 1.0 - alpha / 2.0, lo, hi, tol);
    const double upper = detail::equal_tailed_root(F, alpha / 2.0, lo, hi, tol);
    return {lower, upper};
}

// ---------------------------------------------------- WeightedGaussianFamily

// The grid t_k = centre − half … centre + half (Eigen's equally spaced
// vector), with weights
//   φ((t_k − centre) / sigma) · Π_f max(1e-16, f(t_k)),
// the product taken on the log scale and shifted so that its largest
// logarithm is −10. The floor keeps the logarithms finite where a function
// vanishes or is negative; the shift keeps the exponentials finite whatever
// the scale of the functions (the family normalises the weights anyway).
// Multiplying by exp(η t_k) and normalising gives the reweighted Gaussian
// with mean centre + sigma² · η.
std::shared_ptr<DiscreteFamily> WeightedGaussianFamily::get_family(double center) const {
    if (std::isnan(center)) center = observed;
    const double half = width * sigma;
    const Vector grid = Vector::LinSpaced(n_grid, center - half, center + half);
    const Eigen::Index n = grid.size();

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
        log_weights.array() +=
            r.unaryExpr([](double v) { return std::log(v < 1e-16 ? 1e-16 : v); }).array();
    }
    log_weights.array() -= detail::largest(log_weights) + 10.0;

    Vector w(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const double z = (grid(k) - center) / sigma;
        w(k) = std::exp(-0.5 * z * z) / 2.5066282746310002 * std::exp(log_weights(k));
    }
    return std::make_shared<DiscreteFamily>(grid, w, 0.0);
}

double WeightedGaussianFamily::pvalue(double null_value, const std::string& alternative,
                                      double center) const {
    if (std::isnan(center)) center = null_value;
    const std::shared_ptr<DiscreteFamily> fam = get_family(center);
    const double eta0 = (null_value - center) / (sigma * sigma);
    if (alternative == "less") return fam->cdf(eta0, observed, 1.0);
    if (alternative == "greater") return fam->ccdf(eta0, observed, 0.0);
    if (alternative == "twosided") {
        const double F = fam->cdf(eta0, observed, 1.0);
        return 2.0 * std::min(1.0 - F, F);
    }
    throw std::invalid_argument("alternative should be one of ['twosided', 'greater', 'less']");
}

std::pair<double, double> WeightedGaussianFamily::interval(double center, double level) const {
    if (std::isnan(center)) center = observed;
    const std::shared_ptr<DiscreteFamily> fam = get_family(center);
    const std::pair<double, double> eta = fam->equal_tailed_interval(observed, 1.0 - level, 1e-6);
    return {eta.first * sigma * sigma + center, eta.second * sigma * sigma + center};
}

}  // namespace dorvemat
