// The Gaussian model of a randomized selection and the conditioning on one
// target.
//
// Z ~ N(μ, Σ) is observed; the selection was made on Z_noisy = Z + ω with
// randomization noise ω ~ N(0, Q) independent of Z, where Q is the operator
// Q_noise or, when none is given, scalar_noise · Σ. A scalar target with
// estimator θ̂ splits the data into a part along θ̂, a part along the noise
// statistic bar_θ = cᵀω (c = Q⁻¹·Cov(Z, θ̂)) and two nuisance remainders that
// are independent of both:
//
//     Z_noisy = gamma·θ̂ + n_o + bar_gamma·bar_θ + bar_n_o.
//
// A selection event {A·Z_noisy ≤ b} with the nuisance parts held fixed and θ̂
// set to t is then an interval for bar_θ, and its probability, a difference of
// two normal distribution values, is the selection weight of t.
#ifndef DORVEMAT_CONSTRAINTS_H
#define DORVEMAT_CONSTRAINTS_H

#include "operators.h"

#include <limits>
#include <utility>
#include <vector>

namespace dorvemat {

// Limits (lower, upper) of an interval: (−∞, +∞) when nothing constrains it,
// (NaN, NaN) when nothing satisfies the constraints.
using Interval = std::pair<double, double>;

// The decomposition of one target's estimator. A plain record: it owns its
// vectors, refers to no model, and its fields are read and assigned from R;
// the interval and the weight functions read the fields current at call time.
class AffineConstraintsContrast {
public:
    // Interval of bar_θ allowed by {A·Z_noisy ≤ b} when θ̂ = t. A has the
    // record's length as column count and b has A's row count; mismatches are
    // rejected before any product is formed.
    Interval get_interval(double t, const LinearOperator& A, const Vector& b) const;
    Interval get_interval(double t, const Matrix& A, const Vector& b) const;

    // t ↦ P(A·Z_noisy ≤ b | θ̂ = t, nuisance parts) for each entry of a vector
    // of t values. The function keeps a share of A (or its own copy of a
    // matrix A), a copy of b and the current bar_s, and reads this record's
    // gamma, bar_gamma, n_o and bar_n_o when it runs, so a later assignment of
    // those fields is seen. It refers to the record without owning it: the
    // record must outlive the function.
    WeightFunction get_weight(OperatorPtr A, Vector b) const;
    WeightFunction get_weight(const Matrix& A, Vector b) const;

    Vector gamma;                       // Cov(Z, θ̂) / Var(θ̂)
    Vector c;                           // Q⁻¹·Cov(Z, θ̂); bar_θ = cᵀω
    Vector bar_gamma;                   // Cov(Z, θ̂) / bar_s²: regression of ω on bar_θ
    double bar_s = 0.0;                 // standard deviation of bar_θ
    Vector n_o;                         // Z − gamma·θ̂
    Vector bar_n_o;                     // ω − bar_gamma·bar_θ
    double theta_hat = 0.0;             // value of θ̂
    double bar_theta = 0.0;             // value of bar_θ
    double splitting_variance = 0.0;    // Var(θ̂) + Var(bar_θ)
    double splitting_estimator = 0.0;   // θ̂ − bar_θ, uncorrelated with Z_noisy
    double naive_variance = 0.0;        // Var(θ̂)

private:
    // Throws std::invalid_argument, naming both sizes, unless the vectors the
    // interval reads agree in length with each other, with A's columns, and A's
    // rows with b.
    void check_event(const LinearOperator& A, const Vector& b) const;
};

// The Gaussian model: Z with covariance Sigma, Z_noisy = Z + ω with ω of
// covariance Q_noise, or scalar_noise · Sigma when Q_noise is empty. The sizes
// are checked at construction (Z and Z_noisy of one length n, Sigma and
// Q_noise n × n); symmetry and definiteness are the caller's promise.
class AffineConstraints {
public:
    AffineConstraints(Vector Z, Vector Z_noisy, OperatorPtr Sigma, OperatorPtr Q_noise,
                      double scalar_noise);
    AffineConstraints(Vector Z, Vector Z_noisy, Matrix Sigma, Matrix Q_noise, double scalar_noise);

    // x with Q_noise·x = r; requires Q_noise.
    Vector solve_noise(const Vector& r) const;
    // Q⁻¹·Sigma·v for the noise covariance Q.
    Vector solve_contrast(const Vector& v) const;

    // The decomposition for θ̂ = vᵀZ.
    AffineConstraintsContrast compute_contrast(const Vector& v) const;
    // The same, with w = Sigma·v already computed (for a block of contrasts,
    // say). Without `remainders` the vectors n_o, bar_gamma and bar_n_o are
    // left empty, for a caller that reads only the statistics and gamma.
    AffineConstraintsContrast contrast_with_covariance(const Vector& v, const Vector& w,
                                                       bool remainders = true) const;
    // The decomposition for an estimator given by its value, its variance and
    // its covariance score_cov with Z; needs Q_noise.
    AffineConstraintsContrast compute_covariance_contrast(double theta_hat, double variance,
                                                          const Vector& score_cov) const;

    const Vector Z;
    const Vector Z_noisy;
    const OperatorPtr Sigma;
    const OperatorPtr Q_noise;
    const double scalar_noise;

private:
    void check_sizes() const;
    double sigma_scale() const;
    // Whether b = vᵀΣv, for a contrast v with ‖v‖² = v_squared_norm, is a
    // variance rather than rounding (see sigma_scale).
    bool has_variance(double b, double v_squared_norm) const;

    mutable double cached_sigma_scale = std::numeric_limits<double>::quiet_NaN();
    // trace(Σ) when Σ is known positive semi-definite, +∞ otherwise; NaN
    // until first asked.
    mutable double cached_trace = std::numeric_limits<double>::quiet_NaN();
};

// The event {A·z ≤ b} along one contrast whose noise direction is a multiple
// of its data direction, γ̄ = r·γ (true of every contrast record: both are
// multiples of Cov(Z, θ̂)). With θ̂ = t and the noise statistic θ̄ free, row i
// reads θ̄·e_i ≤ slack_i − t·slope_i with
//
//   slope = A·γ,  e = r·slope,  slack = b − A·Z_noisy + slope·(θ̂_obs + r·θ̄_obs),
//
// (A·Z_noisy is shared by all targets of one event). Every row with e_i ≠ 0
// then bounds θ̄ by a line of the same slope 1/r in t, so each side reduces to
// its tightest offset: θ̄ ≤ upper − t/r over the rows with e_i > tol, and
// θ̄ ≥ lower − t/r over those with e_i < −tol. Rows with |e_i| ≤ tol (or a
// NaN e_i) are flat: they do not involve θ̄ and empty the event where
// slack_i − t·slope_i < 0; they are returned as lines (alpha = slack_i,
// beta = slope_i). NaN offsets are ignored.
struct ContrastEventLines {
    double upper = std::numeric_limits<double>::infinity();
    double lower = -std::numeric_limits<double>::infinity();
    bool has_upper = false;
    bool has_lower = false;
    double beta = 0.0;
    Vector flat_alpha;
    Vector flat_beta;
};

ContrastEventLines contrast_event_lines(const LinearOperator& A, const Vector& b, const Vector& A_z_noisy,
                                        const Vector& gamma, double offset, double ratio, double tol);

// The lines of a block of contrasts, one for each column of Γ with its
// offset and ratio: A·Γ is one block product, one pass over the data behind
// A for the whole block, where a product per contrast would make as many.
std::vector<ContrastEventLines> contrast_event_lines(const LinearOperator& A, const Vector& b,
                                                     const Vector& A_z_noisy, const Matrix& Gamma,
                                                     const Vector& offsets, const Vector& ratios, double tol);

// The same reduction given slope = A·γ.
ContrastEventLines contrast_event_lines(const Eigen::Ref<const Vector>& slope, const Vector& b,
                                        const Vector& A_z_noisy, double offset, double ratio, double tol);

// Everything the inference of one target θ = ηᵀE[Z] reads from its contrast
// record and the event {A·z ≤ b}: the estimate, its variance, the noise
// statistic's sd s̄ and the event's lines in t. The record itself (five
// vectors of the length of Z) is not kept.
struct TargetEvent {
    double theta_hat = 0.0;
    double naive_variance = 0.0;
    double bar_s = 0.0;
    ContrastEventLines lines;
};

// The targets of one event and the joint covariance ηⱼᵀΣηₖ of their
// estimates, ignoring the selection.
struct TargetEvents {
    std::vector<TargetEvent> targets;
    Matrix covariance;
};

// The targets given as the columns of etas, all of one event. The products
// with Σ and with A, which are what a target costs when Z is long, are made
// for a block of targets at a time, so the targets of a block share each
// pass over the data behind the operators. The contrasts are sparse: a
// target of a selected model lives on that model's variables, so on a wide
// design the p × targets matrix is almost all zeros, and the joint
// covariance ηⱼᵀ(Σηₖ) reads only the stored entries. Sizes are checked before
// any product: etas has Z's length as its row count, A that many columns and
// b's length as its row count, and A_z_noisy b's length.
TargetEvents target_events(const AffineConstraints& model, const Eigen::Map<const SparseMatrix>& etas,
                           const LinearOperator& A, const Vector& b, const Vector& A_z_noisy);

// The closed-form selection weight of a one-dimensional event: the probability
// that slope·x + ε, ε ~ N(0, noise_sd²), falls in [lower, upper], that is
// Φ((upper − slope·x)/noise_sd) − Φ((lower − slope·x)/noise_sd).
class TruncatedGaussian {
public:
    // Refuses a negative or NaN noise_sd and NaN limits or slope. Limits in
    // reverse order are accepted and give the empty event, weight 0.
    TruncatedGaussian(double mu, double sigma, double noise_sd, double lower, double upper,
                      double observed, double slope);

    Vector weight(const Vector& x) const;

    // mu, sigma and observed are kept as given; the weight reads only
    // noise_sd, lower, upper and slope.
    const double mu;
    const double sigma;
    const double noise_sd;
    const double lower;
    const double upper;
    const double observed;
    const double slope;
};

}  // namespace dorvemat

#endif
