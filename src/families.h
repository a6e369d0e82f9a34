// Conditional families: a one-parameter exponential family on a finite
// support, the bisection that inverts its distribution function, and the
// Gaussian family reweighted by selection-probability functions, discretised
// on a grid.
//
// Callables (the functions h of the moments, the f of the bisection, the
// weight functions) are plain C++ callables; R functions reach them only
// through the module's bindings, so nothing here depends on R.
#ifndef DORVEMAT_FAMILIES_H
#define DORVEMAT_FAMILIES_H

#include "operators.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dorvemat {

using ScalarFunction = std::function<double(double)>;

// Bisection for f(x) = target on the bracket [lo, hi] (ends swapped when
// lo > hi). Without a sign change of f − target at the ends it searches
// nothing and returns the end whose value is closer to the target (hi on a
// tie). A lower end exactly at the target is returned as it is. Otherwise it
// halves the bracket until it is no wider than tol, f hits the target
// exactly at a midpoint (returned at once), or no double lies
// strictly between the ends any more (so every tol ends, including 0,
// negative ones and ones below the spacing of doubles). Returns the midpoint
// of the final bracket.
double bisection_find_root(const ScalarFunction& f, double target, double lo, double hi,
                           double tol);

// The exponential family P_θ(T = t_i) = w_i · exp(θ · t_i) / Z(θ) on the
// support points t_i with base weights w_i. The support is sorted ascending
// (ties by weight) and the weights normalised to sum 1 at construction; atoms
// at equal points stay separate. The probabilities of the current θ are
// cached: every evaluating method moves the current θ to its argument and
// recomputes only when θ changes.
class DiscreteFamily {
public:
    DiscreteFamily(const Vector& sufficient_stat, const Vector& weights, double theta);

    void set_theta(double theta);
    double get_theta() const { return theta; }
    double get_partition() const { return partition; }
    const Vector& get_sufficient_stat() const { return sufficient_stat; }
    const Vector& get_weights() const { return weights; }

    // P_θ(T = t_i) in ascending support order (a copy).
    Vector pdf(double theta);
    // P_θ(T < x) + tie_weight · P_θ(T = x).
    double cdf(double theta, double x, double tie_weight);
    // P_θ(T > x) + tie_weight · P_θ(T = x).
    double ccdf(double theta, double x, double tie_weight);

    double E(double theta, const ScalarFunction& h);
    double Var(double theta, const ScalarFunction& h);
    double Cov(double theta, const ScalarFunction& h1, const ScalarFunction& h2);

    // E, Var and Cov for any callable h: the same sums in the same order,
    // without a call through std::function per support point, for callers
    // that evaluate them many times on a fine grid.
    template <typename H>
    double expectation(double theta_new, const H& h) {
        set_theta(theta_new);
        const double* t = sufficient_stat.data();
        const double* p = probabilities.data();
        double sum = 0.0;
        for (Eigen::Index i = 0; i < probabilities.size(); ++i) sum += h(t[i]) * p[i];
        return sum;
    }
    // Central second moments, E[(h − E h)²] and E[(h1 − E h1)(h2 − E h2)]:
    // the centred form avoids the cancellation of E[h²] − (E h)².
    template <typename H>
    double variance(double theta_new, const H& h) {
        const double m = expectation(theta_new, h);
        return expectation(theta_new, [&h, m](double x) {
            const double d = h(x) - m;
            return d * d;
        });
    }
    template <typename H1, typename H2>
    double covariance(double theta_new, const H1& h1, const H2& h2) {
        const double m1 = expectation(theta_new, h1);
        const double m2 = expectation(theta_new, h2);
        return expectation(theta_new, [&h1, &h2, m1, m2](double x) { return (h1(x) - m1) * (h2(x) - m2); });
    }

    // Equal-tailed (1 − alpha) interval for θ given an observed T: the roots
    // of P_θ(T ≤ observed) = 1 − alpha/2 (lower) and = alpha/2 (upper).
    std::pair<double, double> equal_tailed_interval(double observed, double alpha, double tol);

private:
    // On an equally spaced support the exponentials of a tilt factor by
    // blocks (see update_partition); what does not depend on θ is kept here.
    struct UniformTilt {
        double step = 0.0;           // spacing Δ of the support
        Eigen::Index block = 0;      // points per block; 0 when the support is not equally spaced
        double largest_residual = 0.0;
        Vector residual;             // t_k − t_s − jΔ, t_s the first point of k's block, j = k − s
        Vector relative_weight;      // exp(log w_k − M_b), M_b the block's largest log-weight
        Vector block_top;            // M_b
        std::vector<char> block_exact;  // blocks with weights too far below M_b to factor
        Vector powers;               // exp(θ·jΔ) for the current θ, j < block
    };
    void prepare_uniform_tilt();
    bool tilt_factors(double theta_new);
    void update_partition(double theta);
    double tail_mass(double x, double tie_weight, bool below) const;

    Vector sufficient_stat;
    Vector weights;
    Vector log_weights;
    double theta;
    double partition;
    Vector probabilities;
    UniformTilt tilt;
};

// Inference on the mean μ of T ~ N(μ, sigma²) observed under selection: the
// Gaussian density times the product of the weight functions, discretised on
// n_grid equally spaced points centre ± width · sigma, is a DiscreteFamily
// whose natural parameter η moves the mean, μ = centre + sigma² · η.
// Internally the family lives in standard units z = (t − centre) / sigma with
// natural parameter ζ = sigma · η, so that no result depends on the units of
// T. Immutable: every call builds a fresh grid and family and calls each
// weight function exactly once, on the whole grid.
class WeightedGaussianFamily {
public:
    WeightedGaussianFamily(double observed, double sigma, std::vector<WeightFunction> weight_fns,
                           double width, int n_grid)
        : observed(observed), sigma(sigma), weight_fns(std::move(weight_fns)), width(width),
          n_grid(n_grid) {}

    // The same family from functions that return the logarithms of the
    // weights, log f(t), for callers that compute them on the log scale: the
    // weights need no exponential and logarithm on the way, and a logarithm
    // below log(1e-16) counts as the floor.
    static WeightedGaussianFamily from_log_weights(double observed, double sigma,
                                                   std::vector<WeightFunction> log_weight_fns,
                                                   double width, int n_grid) {
        WeightedGaussianFamily out(observed, sigma, std::move(log_weight_fns), width, n_grid);
        out.log_scale = true;
        return out;
    }

    // The discretised law about center (NaN: about observed), at natural
    // parameter 0, on the standardized grid (t − center) / sigma.
    std::shared_ptr<DiscreteFamily> get_family(double center) const;
    // P-value for μ = null_value against "less", "greater" or "twosided",
    // from the grid about center (NaN: about null_value).
    double pvalue(double null_value, const std::string& alternative, double center) const;
    // Equal-tailed interval for μ at the given level, from the grid about
    // center (NaN: about observed).
    std::pair<double, double> interval(double center, double level) const;
    // The same interval, and in `family` the discretised law it was read
    // from (get_family(center), its parameter left where the search ended;
    // empty when a weight is NaN): a caller who needs both evaluates the
    // weight functions on the grid once.
    std::pair<double, double> interval(double center, double level,
                                       std::shared_ptr<DiscreteFamily>& family) const;

private:
    // The standardized grid about one centre and its family.
    struct StandardGrid {
        double center = 0.0;
        Vector z;
        std::shared_ptr<DiscreteFamily> family;  // empty when a weight is NaN
        // (value − center) / sigma, put on a grid point within rounding.
        double standardize(double value, double sigma) const;
    };
    StandardGrid standard_grid(double center) const;
    bool log_scale = false;  // weight_fns return log f(t)

public:

    const double observed;
    const double sigma;
    const std::vector<WeightFunction> weight_fns;
    const double width;
    const int n_grid;
};

}  // namespace dorvemat

#endif
