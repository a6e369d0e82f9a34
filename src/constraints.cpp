#include "constraints.h"

#include <Eigen/IterativeLinearSolvers>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <string>

namespace dorvemat {
namespace detail {
class NoiseOperatorAdapter;
}  // namespace detail
}  // namespace dorvemat

// Eigen's iterative solvers accept any type that answers the questions a
// sparse matrix answers; the adapter borrows the traits of a sparse matrix of
// doubles and supplies its own matrix-vector product below.
namespace Eigen {
namespace internal {
template <>
struct traits<dorvemat::detail::NoiseOperatorAdapter> : public traits<SparseMatrix<double>> {};
}  // namespace internal
}  // namespace Eigen

namespace dorvemat {
namespace detail {

// The noise covariance as a matrix for Eigen's ConjugateGradient: it knows its
// shape and its product with a vector and nothing else, so Q_noise is never
// formed. It refers to the operator for the duration of one solve only.
class NoiseOperatorAdapter : public Eigen::EigenBase<NoiseOperatorAdapter> {
public:
    using Scalar = double;
    using RealScalar = double;
    using StorageIndex = int;
    enum {
        ColsAtCompileTime = Eigen::Dynamic,
        MaxColsAtCompileTime = Eigen::Dynamic,
        IsRowMajor = false
    };

    NoiseOperatorAdapter(const LinearOperator& op, double factor) : op(op), factor(factor) {}

    Eigen::Index rows() const { return op.rows(); }
    Eigen::Index cols() const { return op.cols(); }

    template <typename Rhs>
    Eigen::Product<NoiseOperatorAdapter, Rhs, Eigen::AliasFreeProduct> operator*(
        const Eigen::MatrixBase<Rhs>& x) const {
        return Eigen::Product<NoiseOperatorAdapter, Rhs, Eigen::AliasFreeProduct>(*this, x.derived());
    }

    const LinearOperator& op;
    const double factor;  // the operator is factor · op
};

}  // namespace detail
}  // namespace dorvemat

namespace Eigen {
namespace internal {

// dst += alpha · factor · Q_noise·p, the only product the conjugate-gradient
// iteration asks for (alpha is 1 there).
template <typename Rhs>
struct generic_product_impl<dorvemat::detail::NoiseOperatorAdapter, Rhs, SparseShape, DenseShape,
                            GemvProduct>
    : generic_product_impl_base<dorvemat::detail::NoiseOperatorAdapter, Rhs,
                                generic_product_impl<dorvemat::detail::NoiseOperatorAdapter, Rhs>> {
    using Scalar = typename Product<dorvemat::detail::NoiseOperatorAdapter, Rhs>::Scalar;

    template <typename Dest>
    static void scaleAndAddTo(Dest& dst, const dorvemat::detail::NoiseOperatorAdapter& lhs,
                              const Rhs& rhs, const Scalar& alpha) {
        dst.noalias() += (alpha * lhs.factor) * lhs.op.multiply(rhs);
    }
};

}  // namespace internal
}  // namespace Eigen

namespace dorvemat {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// Φ(x) = ½·erfc(−x/√2). Through the complementary error function the upper
// tail keeps its relative accuracy and Φ(±∞) is exactly 1 and 0.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / kSqrt2); }

std::string shape(std::int64_t rows, std::int64_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

std::string format_number(double x) {
    // As R prints them, so that a message shows the value the user gave.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    std::ostringstream out;
    out << x;
    return out.str();
}

// Variances vᵀΣv at or below this fraction of Sigma's scale times ‖v‖² count
// as zero (see AffineConstraints::sigma_scale).
constexpr double kNullVariance = 1e-12;

void check_same_length(const char* name, const Vector& v, const char* reference_name,
                       const Vector& reference) {
    if (v.size() != reference.size()) {
        throw std::invalid_argument(std::string(name) + " has length " + std::to_string(v.size()) +
                                    " but " + reference_name + " has length " +
                                    std::to_string(reference.size()));
    }
}

}  // namespace

// ------------------------------------------------------------ the model

AffineConstraints::AffineConstraints(Vector Z, Vector Z_noisy, OperatorPtr Sigma,
                                     OperatorPtr Q_noise, double scalar_noise)
    : Z(std::move(Z)),
      Z_noisy(std::move(Z_noisy)),
      Sigma(std::move(Sigma)),
      Q_noise(std::move(Q_noise)),
      scalar_noise(scalar_noise) {
    check_sizes();
}

AffineConstraints::AffineConstraints(Vector Z, Vector Z_noisy, Matrix Sigma, Matrix Q_noise,
                                     double scalar_noise)
    : AffineConstraints(std::move(Z), std::move(Z_noisy),
                        std::make_shared<const DenseOperator>(std::move(Sigma)),
                        std::make_shared<const DenseOperator>(std::move(Q_noise)), scalar_noise) {}

// Every later product and solve relies on these sizes, and the operators do
// not check the vectors they are given.
void AffineConstraints::check_sizes() const {
    if (!Sigma) throw std::invalid_argument("Sigma is missing");
    check_same_length("Z_noisy", Z_noisy, "Z", Z);
    const std::int64_t n = Z.size();
    if (Sigma->rows() != n || Sigma->cols() != n) {
        throw std::invalid_argument("Sigma is " + shape(Sigma->rows(), Sigma->cols()) +
                                    " but Z has length " + std::to_string(n));
    }
    if (Q_noise && (Q_noise->rows() != n || Q_noise->cols() != n)) {
        throw std::invalid_argument("Q_noise is " + shape(Q_noise->rows(), Q_noise->cols()) +
                                    " but Z has length " + std::to_string(n));
    }
}

// A dense Q_noise is factorised by column-pivoting Householder QR, which
// copes with any square matrix (a singular one yields the basic solution).
// Any other operator is reached only through its products: conjugate
// gradients on the whole symmetric operator, from x = 0, without
// preconditioning, to a relative residual ‖r − Q·x‖/‖r‖ of machine epsilon
// within 2n iterations. Its failure names solve_contrast, the entry through
// which every solve is reached from R.
//
// The iteration's stopping test compares squared norms with a floor at the
// smallest normal double, so in the data's units it would stop at once for a
// right-hand side below about 1e-139 (reporting x = 0), and it cannot converge
// when ‖r‖² or the products of Q overflow: a covariance of scale 1e-200 or
// 1e+200 (legitimate units) breaks it. The system is therefore solved in
// standard units, (Q / q)·y = r / ρ with ρ the largest |rᵢ| and q = ‖Q·r‖/‖r‖
// (a scale of Q along r), and x = y · ρ / q. Every norm the iteration forms is
// then of order 1, and the solution is equivariant under rescaling of Q and r.
Vector AffineConstraints::solve_noise(const Vector& r) const {
    if (!Q_noise) throw std::invalid_argument("solve_noise needs Q_noise");
    check_same_length("r", r, "Z", Z);
    // The empty system has the empty solution; Eigen's QR cannot factorise a
    // 0 x 0 matrix (it takes the largest of no column norms).
    if (r.size() == 0) return Vector();
    if (const auto* dense = dynamic_cast<const DenseOperator*>(Q_noise.get())) {
        return Eigen::ColPivHouseholderQR<Matrix>(dense->matrix).solve(r);
    }
    const double rho = r.cwiseAbs().maxCoeff();
    if (rho == 0.0) return Vector::Zero(r.size());
    const std::runtime_error failure("Conjugate Gradient did not converge in solve_contrast");
    if (!std::isfinite(rho)) throw failure;
    const Vector r_unit = r / rho;
    // stableNorm: the plain norm squares the entries, which underflow or
    // overflow at the scales this is for.
    const double q = Q_noise->multiply(r_unit).stableNorm() / r_unit.norm();
    if (!(q > 0.0 && std::isfinite(q))) throw failure;
    const detail::NoiseOperatorAdapter Q(*Q_noise, 1.0 / q);
    Eigen::ConjugateGradient<detail::NoiseOperatorAdapter, Eigen::Lower | Eigen::Upper,
                             Eigen::IdentityPreconditioner>
        cg;
    cg.compute(Q);
    const Vector y = cg.solve(r_unit);
    if (cg.info() != Eigen::Success) throw failure;
    return y * (rho / q);
}

// Q⁻¹·Sigma·v. Without Q_noise the noise covariance is scalar_noise·Sigma, so
// the product collapses to v / scalar_noise; the divisor is floored at 0.001
// so that a vanishing randomization cannot blow the contrast up.
Vector AffineConstraints::solve_contrast(const Vector& v) const {
    check_same_length("v", v, "Z", Z);
    if (Q_noise) return solve_noise(Sigma->multiply(v));
    if (!(scalar_noise > 0)) {
        throw std::invalid_argument("if Q_noise is None, scalar_noise must be > 0");
    }
    return v / std::max(scalar_noise, 0.001);
}

// A scale of Sigma, ‖Sigma·x‖/‖x‖ for a fixed vector x of irregular
// entries, computed at the first use and kept. It is what a variance vᵀΣv of
// a unit contrast is measured against: rounding in the product alone leaves
// values of order 1e-16 of this scale for a contrast in the null space of
// Sigma, so such a variance is not a variance.
double AffineConstraints::sigma_scale() const {
    if (std::isnan(cached_sigma_scale)) {
        const Eigen::Index n = Z.size();
        Vector x(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            x(i) = std::cos(1.0 + 0.7548776662466927 * static_cast<double>(i));
        }
        const double norm = x.norm();
        cached_sigma_scale = norm > 0.0 ? Sigma->multiply(x).stableNorm() / norm : 0.0;
    }
    return cached_sigma_scale;
}

// b = vᵀΣv against kNullVariance · scale · ‖v‖². For a positive
// semi-definite Σ the scale ‖Σx‖/‖x‖ is at most ‖Σ‖₂ ≤ trace(Σ), so a
// variance above kNullVariance · trace · ‖v‖² passes without the scale,
// whose product with a dense vector is two passes over a design; the scale
// is computed only for a variance below that bound, as for a contrast near
// the null space of Σ.
bool AffineConstraints::has_variance(double b, double v_squared_norm) const {
    if (!std::isfinite(b)) return false;
    if (std::isnan(cached_trace)) {
        const double trace = Sigma->psd_trace();
        cached_trace = std::isfinite(trace) ? trace : std::numeric_limits<double>::infinity();
    }
    if (b > kNullVariance * cached_trace * v_squared_norm) return true;
    return b > kNullVariance * sigma_scale() * v_squared_norm;
}

ContrastEventLines contrast_event_lines(const LinearOperator& A, const Vector& b, const Vector& A_z_noisy,
                                        const Vector& gamma, double offset, double ratio, double tol) {
    check_same_length("b", b, "A_z_noisy", A_z_noisy);
    if (A.cols() != gamma.size() || A.rows() != b.size()) {
        throw std::invalid_argument("A is " + std::to_string(A.rows()) + " x " + std::to_string(A.cols()) +
                                    " but b has length " + std::to_string(b.size()) + " and gamma " +
                                    std::to_string(gamma.size()));
    }
    if (!(ratio > 0.0) || !std::isfinite(ratio)) throw std::invalid_argument("ratio must be positive and finite");
    return contrast_event_lines(A.multiply(gamma), b, A_z_noisy, offset, ratio, tol);
}

std::vector<ContrastEventLines> contrast_event_lines(const LinearOperator& A, const Vector& b,
                                                     const Vector& A_z_noisy, const Matrix& Gamma,
                                                     const Vector& offsets, const Vector& ratios, double tol) {
    check_same_length("b", b, "A_z_noisy", A_z_noisy);
    if (A.cols() != Gamma.rows() || A.rows() != b.size()) {
        throw std::invalid_argument("A is " + std::to_string(A.rows()) + " x " + std::to_string(A.cols()) +
                                    " but b has length " + std::to_string(b.size()) + " and gamma " +
                                    std::to_string(Gamma.rows()) + " rows");
    }
    if (offsets.size() != Gamma.cols() || ratios.size() != Gamma.cols()) {
        throw std::invalid_argument("offset and ratio must have one entry per column of gamma");
    }
    for (Eigen::Index k = 0; k < ratios.size(); ++k) {
        if (!(ratios(k) > 0.0) || !std::isfinite(ratios(k))) {
            throw std::invalid_argument("ratio must be positive and finite");
        }
    }
    const Matrix slopes = A.multiply_block(Gamma);
    std::vector<ContrastEventLines> out;
    out.reserve(static_cast<std::size_t>(Gamma.cols()));
    for (Eigen::Index k = 0; k < Gamma.cols(); ++k) {
        out.push_back(contrast_event_lines(slopes.col(k), b, A_z_noisy, offsets(k), ratios(k), tol));
    }
    return out;
}

ContrastEventLines contrast_event_lines(const Eigen::Ref<const Vector>& slope, const Vector& b,
                                        const Vector& A_z_noisy, double offset, double ratio, double tol) {
    ContrastEventLines out;
    out.beta = 1.0 / ratio;
    std::vector<double> flat_alpha;
    std::vector<double> flat_beta;
    for (Eigen::Index i = 0; i < slope.size(); ++i) {
        const double e = ratio * slope(i);
        const double slack = b(i) - A_z_noisy(i) + slope(i) * offset;
        if (e > tol) {
            const double alpha = slack / e;
            if (!std::isnan(alpha) && (!out.has_upper || alpha < out.upper)) {
                out.upper = alpha;
                out.has_upper = true;
            }
        } else if (e < -tol) {
            const double alpha = slack / e;
            if (!std::isnan(alpha) && (!out.has_lower || alpha > out.lower)) {
                out.lower = alpha;
                out.has_lower = true;
            }
        } else {
            flat_alpha.push_back(slack);
            flat_beta.push_back(slope(i));
        }
    }
    out.flat_alpha = Eigen::Map<const Vector>(flat_alpha.data(), static_cast<Eigen::Index>(flat_alpha.size()));
    out.flat_beta = Eigen::Map<const Vector>(flat_beta.data(), static_cast<Eigen::Index>(flat_beta.size()));
    return out;
}

// γ = w/Var(θ̂) and γ̄ = w/s̄² for w = Σ·η, so γ̄ = r·γ with r = Var(θ̂)/s̄², and
// n_o + n̄_o = Z_noisy − γ·(θ̂ + r·θ̄): one product A·γ gives a target's lines.
// The targets of a block share the passes over the data; each target's record
// is dropped as soon as its numbers are read. The covariance ηⱼᵀΣηₖ takes the
// block's Σ·ηₖ against every η.
//
// A block holds a few matrices of A's rows by its width (Σ·η, γ, A·γ and the
// operators' own intermediates). Matrices of many megabytes are mapped afresh
// by the allocator at each use and handed back to the system when freed, so
// writing them costs a page fault per 4 kB page each time (about 13 µs per
// page on a virtual machine, more than the arithmetic of a product that reads
// a few stored columns). The width is therefore capped so that a block
// matrix stays within 2^18 numbers (2 MB): eight targets at a time while A
// has up to 32768 rows, one at a time from 2^18 rows on. Where every
// product is a full pass over a large design, a wider block would save
// passes; where the products come from the design's kept Gram columns there
// is no pass to share, and the cap costs nothing.
TargetEvents target_events(const AffineConstraints& model, const Eigen::Map<const SparseMatrix>& etas,
                           const LinearOperator& A, const Vector& b, const Vector& A_z_noisy) {
    constexpr std::int64_t block_numbers = std::int64_t{1} << 18;
    const std::int64_t fits = block_numbers / std::max<std::int64_t>(1, A.rows());
    const Eigen::Index block = static_cast<Eigen::Index>(std::max<std::int64_t>(1, std::min<std::int64_t>(8, fits)));
    const std::int64_t n = model.Z.size();
    if (etas.rows() != n) {
        throw std::invalid_argument("etas has " + std::to_string(etas.rows()) + " rows but Z has length " +
                                    std::to_string(n));
    }
    check_same_length("b", b, "A_z_noisy", A_z_noisy);
    if (A.cols() != n || A.rows() != b.size()) {
        throw std::invalid_argument("A is " + shape(A.rows(), A.cols()) + " but Z has length " + std::to_string(n) +
                                    " and b length " + std::to_string(b.size()));
    }
    TargetEvents events;
    std::vector<TargetEvent>& out = events.targets;
    out.resize(static_cast<std::size_t>(etas.cols()));
    events.covariance.resize(etas.cols(), etas.cols());
    for (Eigen::Index start = 0; start < etas.cols(); start += block) {
        const Eigen::Index width = std::min(block, etas.cols() - start);
        // The block's contrasts, dense for the operators' block products.
        const Matrix block_etas = etas.middleCols(start, width);
        const Matrix covariances = model.Sigma->multiply_block(block_etas);
        events.covariance.middleCols(start, width).noalias() = etas.transpose() * covariances;
        Matrix gammas(n, width);
        Vector offsets(width);
        Vector ratios(width);
        for (Eigen::Index k = 0; k < width; ++k) {
            const AffineConstraintsContrast record =
                model.contrast_with_covariance(block_etas.col(k), covariances.col(k), false);
            TargetEvent& target = out[static_cast<std::size_t>(start + k)];
            target.theta_hat = record.theta_hat;
            target.naive_variance = record.naive_variance;
            target.bar_s = record.bar_s;
            ratios(k) = record.naive_variance / (record.bar_s * record.bar_s);
            if (!(ratios(k) > 0.0) || !std::isfinite(ratios(k))) {
                throw std::invalid_argument("ratio must be positive and finite");
            }
            offsets(k) = record.theta_hat + ratios(k) * record.bar_theta;
            gammas.col(k) = record.gamma;
        }
        const Matrix slopes = A.multiply_block(gammas);
        for (Eigen::Index k = 0; k < width; ++k) {
            out[static_cast<std::size_t>(start + k)].lines =
                contrast_event_lines(slopes.col(k), b, A_z_noisy, offsets(k), ratios(k), 1e-10);
        }
    }
    return events;
}

// θ̂ = vᵀZ with w = Cov(Z, θ̂) = Sigma·v and b = Var(θ̂) = vᵀw. A contrast of
// no variance (zero, or in the null space of Sigma) is refused: gamma = w / b
// and everything after it would be NaN or rounding noise amplified without
// bound. The noise
// statistic bar_θ = cᵀω with c = Q⁻¹w has variance a = wᵀc and the same
// covariance w with Z_noisy as θ̂, so θ̂ − bar_θ is uncorrelated with Z_noisy
// and has variance a + b. Each of Z and ω is split into its regression on its
// statistic plus a remainder independent of it.
AffineConstraintsContrast AffineConstraints::compute_contrast(const Vector& v) const {
    check_same_length("v", v, "Z", Z);
    return contrast_with_covariance(v, Sigma->multiply(v));
}

AffineConstraintsContrast AffineConstraints::contrast_with_covariance(const Vector& v, const Vector& w,
                                                                     bool remainders) const {
    check_same_length("v", v, "Z", Z);
    check_same_length("w", w, "Z", Z);
    AffineConstraintsContrast r;
    const double b = v.dot(w);
    // The empty contrast of the empty model is decomposed vacuously.
    const bool empty = v.size() == 0;
    if (!empty && !has_variance(b, v.squaredNorm())) {
        throw std::invalid_argument(
            "v has no variance under Sigma (v'Sigma v = " + format_number(b) +
            "): a zero contrast, or one in the null space of Sigma, estimates nothing");
    }
    r.gamma = w / b;
    r.c = Q_noise ? solve_noise(w) : solve_contrast(v);
    const double a = w.dot(r.c);
    if (!empty && (!(a > 0.0) || !std::isfinite(a))) {
        throw std::invalid_argument("v has no variance under the randomization noise (" +
                                    format_number(a) + "): the noise statistic is undefined");
    }
    r.bar_s = std::sqrt(a);
    r.theta_hat = v.dot(Z);
    r.bar_theta = r.c.dot(Z_noisy - Z);
    if (remainders) {
        r.bar_gamma = w / a;
        r.n_o = Z - r.gamma * r.theta_hat;
        r.bar_n_o = (Z_noisy - Z) - r.bar_gamma * r.bar_theta;
    }
    r.splitting_variance = a + b;
    r.splitting_estimator = r.theta_hat - r.bar_theta;
    r.naive_variance = b;
    return r;
}

// The same decomposition with the estimator described by its value, its
// variance and s = Cov(Z, θ̂) in place of vᵀZ, vᵀΣv and Σv. The noise
// statistic needs Q⁻¹s, which a scalar noise model cannot give without Σ⁻¹.
AffineConstraintsContrast AffineConstraints::compute_covariance_contrast(
    double theta_hat, double variance, const Vector& score_cov) const {
    if (!Q_noise) {
        throw std::invalid_argument(
            "estimands specified by covariance require Q_noise; with scalar_noise, express the "
            "estimand as a contrast");
    }
    if (!(variance > 0)) throw std::invalid_argument("variance must be positive");
    if (score_cov.size() != Z.size()) throw std::invalid_argument("score_cov has the wrong length");
    // The largest entry of an empty vector counts as zero.
    if (score_cov.size() == 0 || score_cov.cwiseAbs().maxCoeff() <= 1e-12) {
        throw std::invalid_argument("score_cov is zero: estimator is independent of the score");
    }
    const Vector& s = score_cov;
    AffineConstraintsContrast r;
    r.c = solve_noise(s);
    const double a = s.dot(r.c);
    r.bar_s = std::sqrt(a);
    r.gamma = s / variance;
    r.bar_gamma = s / a;
    r.theta_hat = theta_hat;
    r.n_o = Z - r.gamma * theta_hat;
    const Vector omega = Z_noisy - Z;
    r.bar_theta = r.c.dot(omega);
    r.bar_n_o = omega - r.bar_gamma * r.bar_theta;
    r.splitting_variance = a + variance;
    r.splitting_estimator = theta_hat - r.bar_theta;
    r.naive_variance = variance;
    return r;
}

// ------------------------------------------------------------ the record

// The fields are assignable from R, so their lengths are checked on every use,
// not only when the record is made.
void AffineConstraintsContrast::check_event(const LinearOperator& A, const Vector& b) const {
    check_same_length("bar_gamma", bar_gamma, "gamma", gamma);
    check_same_length("n_o", n_o, "gamma", gamma);
    check_same_length("bar_n_o", bar_n_o, "gamma", gamma);
    if (A.cols() != gamma.size()) {
        throw std::invalid_argument("A has " + std::to_string(A.cols()) +
                                    " columns but the contrast has length " +
                                    std::to_string(gamma.size()));
    }
    if (A.rows() != b.size()) {
        throw std::invalid_argument("b has length " + std::to_string(b.size()) + " but A has " +
                                    std::to_string(A.rows()) + (A.rows() == 1 ? " row" : " rows"));
    }
}

// With θ̂ = t and the nuisance parts fixed, Z_noisy = s + bar_gamma·bar_θ
// where s = n_o + bar_n_o + gamma·t, so row i of A·Z_noisy ≤ b reads
// eᵢ·bar_θ ≤ rᵢ with e = A·bar_gamma and r = b − A·s. A positive eᵢ bounds
// bar_θ from above, a negative one from below; a row with eᵢ ≈ 0 holds for
// every bar_θ or for none, depending on the sign of its slack rᵢ.
Interval AffineConstraintsContrast::get_interval(double t, const LinearOperator& A,
                                                 const Vector& b) const {
    check_event(A, b);
    constexpr double tolerance = 1e-10;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    const Vector e = A.multiply(bar_gamma);
    const Vector s = (n_o + bar_n_o) + gamma * t;
    const Vector r = b - A.multiply(s);
    if (r.size() < 1) return {-inf, inf};

    double lower = -inf;
    double upper = inf;
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        // fmin/fmax ignore a NaN quotient, so such a row leaves the bound as
        // it was; a NaN eᵢ fails both comparisons and counts as zero.
        if (e(i) > tolerance) {
            upper = std::fmin(r(i) / e(i), upper);
        } else if (e(i) < -tolerance) {
            lower = std::fmax(r(i) / e(i), lower);
        } else if (r(i) < -tolerance) {
            return {nan, nan};
        }
    }
    if (lower > upper) return {nan, nan};
    return {lower, upper};
}

Interval AffineConstraintsContrast::get_interval(double t, const Matrix& A, const Vector& b) const {
    return get_interval(t, DenseOperator(A), b);
}

// bar_θ ~ N(0, bar_s²) independently of θ̂ and of the nuisance parts, so the
// event has probability Φ(U/bar_s) − Φ(L/bar_s) for its interval (L, U), and
// 0 when the interval is empty.
WeightFunction AffineConstraintsContrast::get_weight(OperatorPtr A, Vector b) const {
    if (!A) throw std::invalid_argument("get_weight needs an operator A");
    check_event(*A, b);
    const AffineConstraintsContrast* record = this;
    const double sd = bar_s;
    return [record, A = std::move(A), b = std::move(b), sd](const Vector& t) {
        Vector weights(t.size());
        for (Eigen::Index j = 0; j < t.size(); ++j) {
            const Interval limits = record->get_interval(t(j), *A, b);
            weights(j) = std::isnan(limits.first) || std::isnan(limits.second)
                             ? 0.0
                             : normal_cdf(limits.second / sd) - normal_cdf(limits.first / sd);
        }
        return weights;
    };
}

WeightFunction AffineConstraintsContrast::get_weight(const Matrix& A, Vector b) const {
    return get_weight(std::make_shared<const DenseOperator>(A), std::move(b));
}

// ------------------------------------------------------------ truncated Gaussian

// The weight is a probability of slope·x + ε with ε ~ N(0, noise_sd²): a NaN
// parameter or a negative noise_sd describes no such probability (a negative
// one would turn the difference of the two Φ terms into a negative "weight").
TruncatedGaussian::TruncatedGaussian(double mu, double sigma, double noise_sd, double lower,
                                     double upper, double observed, double slope)
    : mu(mu), sigma(sigma), noise_sd(noise_sd), lower(lower), upper(upper), observed(observed),
      slope(slope) {
    if (!(noise_sd >= 0.0)) {
        throw std::invalid_argument("noise_sd must be non-negative, got " + format_number(noise_sd));
    }
    for (const auto& named : {std::make_pair("lower", lower), std::make_pair("upper", upper),
                              std::make_pair("slope", slope)}) {
        if (std::isnan(named.second)) {
            throw std::invalid_argument(std::string(named.first) + " must not be NaN");
        }
    }
}

// Limits given in reverse order (lower > upper) describe the empty event,
// whose probability is 0, not the negative difference Φ(U) − Φ(L).
Vector TruncatedGaussian::weight(const Vector& x) const {
    return x.unaryExpr([this](double xi) {
        if (lower > upper) return 0.0;
        const double m = xi * slope;
        return normal_cdf((upper - m) / noise_sd) - normal_cdf((lower - m) / noise_sd);
    });
}

}  // namespace dorvemat
