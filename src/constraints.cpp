#include "constraints.h"

#include <Eigen/IterativeLinearSolvers>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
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

    explicit NoiseOperatorAdapter(const LinearOperator& op) : op(op) {}

    Eigen::Index rows() const { return op.rows(); }
    Eigen::Index cols() const { return op.cols(); }

    template <typename Rhs>
    Eigen::Product<NoiseOperatorAdapter, Rhs, Eigen::AliasFreeProduct> operator*(
        const Eigen::MatrixBase<Rhs>& x) const {
        return Eigen::Product<NoiseOperatorAdapter, Rhs, Eigen::AliasFreeProduct>(*this, x.derived());
    }

    const LinearOperator& op;
};

}  // namespace detail
}  // namespace dorvemat

namespace Eigen {
namespace internal {

// dst += alpha · Q_noise·p, the only product the conjugate-gradient iteration
// asks for (alpha is 1 there).
template <typename Rhs>
struct generic_product_impl<dorvemat::detail::NoiseOperatorAdapter, Rhs, SparseShape, DenseShape,
                            GemvProduct>
    : generic_product_impl_base<dorvemat::detail::NoiseOperatorAdapter, Rhs,
                                generic_product_impl<dorvemat::detail::NoiseOperatorAdapter, Rhs>> {
    using Scalar = typename Product<dorvemat::detail::NoiseOperatorAdapter, Rhs>::Scalar;

    template <typename Dest>
    static void scaleAndAddTo(Dest& dst, const dorvemat::detail::NoiseOperatorAdapter& lhs,
                              const Rhs& rhs, const Scalar& alpha) {
        dst.noalias() += alpha * lhs.op.multiply(rhs);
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
Vector AffineConstraints::solve_noise(const Vector& r) const {
    if (!Q_noise) throw std::invalid_argument("solve_noise needs Q_noise");
    check_same_length("r", r, "Z", Z);
    // The empty system has the empty solution; Eigen's QR cannot factorise a
    // 0 x 0 matrix (it takes the largest of no column norms).
    if (r.size() == 0) return Vector();
    if (const auto* dense = dynamic_cast<const DenseOperator*>(Q_noise.get())) {
        return Eigen::ColPivHouseholderQR<Matrix>(dense->matrix).solve(r);
    }
    const detail::NoiseOperatorAdapter Q(*Q_noise);
    Eigen::ConjugateGradient<detail::NoiseOperatorAdapter, Eigen::Lower | Eigen::Upper,
                             Eigen::IdentityPreconditioner>
        cg;
    cg.compute(Q);
    Vector x = cg.solve(r);
    if (cg.info() != Eigen::Success) {
        throw std::runtime_error("Conjugate Gradient did not converge in solve_contrast");
    }
    return x;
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

// θ̂ = vᵀZ with w = Cov(Z, θ̂) = Sigma·v and b = Var(θ̂) = vᵀw. The noise
// statistic bar_θ = cᵀω with c = Q⁻¹w has variance a = wᵀc and the same
// covariance w with Z_noisy as θ̂, so θ̂ − bar_θ is uncorrelated with Z_noisy
// and has variance a + b. Each of Z and ω is split into its regression on its
// statistic plus a remainder independent of it.
AffineConstraintsContrast AffineConstraints::compute_contrast(const Vector& v) const {
    check_same_length("v", v, "Z", Z);
    AffineConstraintsContrast r;
    const Vector w = Sigma->multiply(v);
    const double b = v.dot(w);
    r.gamma = w / b;
    r.c = Q_noise ? solve_noise(w) : solve_contrast(v);
    const double a = w.dot(r.c);
    r.bar_s = std::sqrt(a);
    r.bar_gamma = w / a;
    r.theta_hat = v.dot(Z);
    r.n_o = Z - r.gamma * r.theta_hat;
    const Vector omega = Z_noisy - Z;
    r.bar_theta = r.c.dot(omega);
    r.bar_n_o = omega - r.bar_gamma * r.bar_theta;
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

Vector TruncatedGaussian::weight(const Vector& x) const {
    return x.unaryExpr([this](double xi) {
        const double m = xi * slope;
        return normal_cdf((upper - m) / noise_sd) - normal_cdf((lower - m) / noise_sd);
    });
}

}  // namespace dorvemat
