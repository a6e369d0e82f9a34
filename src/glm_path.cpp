#include "glm_path.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace dorvemat {

namespace {

// Sums accumulate in extended precision, as R's sum() does, so that the
// objective whose relative change stops the iterations is R's to the last
// digits.
double long_sum(const Vector& v) {
    long double s = 0.0L;
    for (Eigen::Index i = 0; i < v.size(); ++i) s += v(i);
    return static_cast<double>(s);
}

// The canonical link functions as R's binomial() and poisson() compute them:
// the logistic mean with η clamped to ±30 (so that μ stays strictly inside
// (0, 1)) and the exponential mean floored at the machine epsilon.
struct Link {
    GlmPathFamily family;

    double mean(double eta) const {
        if (family == GlmPathFamily::poisson) return std::max(std::exp(eta), DBL_EPSILON);
        const double t = eta < -30.0 ? DBL_EPSILON : (eta > 30.0 ? 1.0 / DBL_EPSILON : std::exp(eta));
        return t / (1.0 + t);
    }
    // dμ/dη.
    double mean_derivative(double eta) const {
        if (family == GlmPathFamily::poisson) return std::max(std::exp(eta), DBL_EPSILON);
        const double e = 1.0 + std::exp(eta);
        return (eta > 30.0 || eta < -30.0) ? DBL_EPSILON : std::exp(eta) / (e * e);
    }
    double variance(double mu) const { return family == GlmPathFamily::poisson ? mu : mu * (1.0 - mu); }
    double link(double mu) const { return family == GlmPathFamily::poisson ? std::log(mu) : std::log(mu / (1.0 - mu)); }
    bool valid_mean(const Vector& mu) const {
        for (Eigen::Index i = 0; i < mu.size(); ++i) {
            if (!std::isfinite(mu(i)) || !(mu(i) > 0.0)) return false;
            if (family == GlmPathFamily::binomial && !(mu(i) < 1.0)) return false;
        }
        return true;
    }
    // The deviance evaluated at y: Σ w·2[b(η) − yη] up to a constant per
    // observation, the binomial's −2w[y log μ + (1 − y) log(1 − μ)] and the
    // Poisson's 2w(μ − y log μ), convex in η for any real y.
    double deviance(const Vector& y, const Vector& mu, const Vector& w) const {
        long double s = 0.0L;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const double d = family == GlmPathFamily::poisson
                                 ? 2.0 * w(i) * (mu(i) - y(i) * std::log(mu(i)))
                                 : -2.0 * w(i) * (y(i) * std::log(mu(i)) + (1.0 - y(i)) * std::log1p(-mu(i)));
            s += d;
        }
        return static_cast<double>(s);
    }
};

struct PassLimit {};

// The warm state of the weighted coordinate descent, carried from one
// working problem to the next along the path: the coefficients, the λ last
// solved, the working residual r = v∘(z − a − X̃β), the weighted column
// sums of squares of the strong set, the strong set, the active set in the
// order its members entered, whether a partial sweep has been made, and the
// count of passes over the columns.
struct WlsState {
    Vector a;
    double aint = 0.0;
    double almc = 0.0;
    Vector r;
    Vector xv;
    Vector g;
    std::vector<int> ia, iy, mm;
    bool iz = false;
    int nino = 0;
    int nlp = 0;
    // v∘x̃_k of the columns that moved, kept with the count of weighted
    // problems solved when it was formed (their memory is reused).
    std::vector<Vector> weighted;
    std::vector<int> weighted_stamp;
    int problems = 0;

    explicit WlsState(Eigen::Index p) : a(Vector::Zero(p)), xv(Vector::Zero(p)), g(Vector::Zero(p)),
                                        ia(p, 0), iy(p, 0), mm(p, 0), weighted(p), weighted_stamp(p, 0) {}
};

// The weighted least-squares problem of one IRLS step,
//
//     minimise  ½ Σ v_i (z_i − a − x̃_iᵀβ)² + λ Σ_j D_j (α|β_j| + (1 − α)β_j²/2)   on the box,
//
// by cyclic coordinate descent with glmnet's strategy: the strong set
// (columns whose |x̃_jᵀr| exceeds α(2λ − λ_prev)D_j) is swept until the
// largest weighted squared change falls below `thresh`, then the sweeps are
// restricted to the active set until they converge, and the KKT conditions
// of the columns outside the strong set are checked; any violator joins the
// strong set and the sweeps resume. Returns false when the passes ran out.
class WeightedLasso {
public:
    WeightedLasso(const Matrix& x, const GlmPathProblem& problem, const Vector& v, double lambda, WlsState& s)
        : x_(x), problem_(problem), v_(v), s_(s), p_(x.cols()),
          l1_(lambda * problem.alpha), l2_(lambda * (1.0 - problem.alpha)), xmz_(v.sum()), lambda_(lambda),
          stamp_(++s.problems) {}

    bool solve() {
        // |x̃_jᵀr| of the columns outside the strong set, which the strong
        // rule screens (glmnet computes it for every column; the strong
        // set's values are never read).
        for (Eigen::Index j = 0; j < p_; ++j) {
            if (problem_.ju[j] && !s_.iy[j]) s_.g(j) = std::abs(s_.r.dot(x_.col(j)));
        }
        for (Eigen::Index j = 0; j < p_; ++j) {
            if (s_.iy[j]) s_.xv(j) = column_variance(j);
        }
        const double tlam = problem_.alpha * (2.0 * lambda_ - s_.almc);
        for (Eigen::Index j = 0; j < p_; ++j) {
            if (s_.iy[j] || !problem_.ju[j]) continue;
            if (s_.g(j) > tlam * problem_.vp(j)) {
                s_.iy[j] = 1;
                s_.xv(j) = column_variance(j);
            }
        }
        try {
            if (s_.iz) partial_sweeps();
            while (true) {
                bool done = false;
                while (true) {
                    if (s_.nlp > problem_.control.maxit) throw PassLimit();
                    bool kkt = false;
                    if (!full_sweep(kkt)) break;
                    if (kkt) {
                        done = true;
                        break;
                    }
                }
                if (done) break;
                partial_sweeps();
            }
        } catch (const PassLimit&) {
            return false;
        }
        s_.almc = lambda_;
        return true;
    }

private:
    double column_variance(Eigen::Index j) const { return x_.col(j).array().square().matrix().dot(v_); }

    // v∘x̃_k, formed once per weighted problem for a column that moves (the
    // same products the residual's update would form at every move).
    const Vector& weighted_column(Eigen::Index k) {
        if (s_.weighted_stamp[k] != stamp_) {
            s_.weighted[k] = x_.col(k).cwiseProduct(v_);
            s_.weighted_stamp[k] = stamp_;
        }
        return s_.weighted[k];
    }

    // One coordinate: the soft-thresholded, box-clipped minimiser of the
    // quadratic in β_j, then the residual and the convergence measure.
    void update(Eigen::Index k, bool full) {
        const double old = s_.a(k);
        const double gk = s_.r.dot(x_.col(k));
        const double u = gk + old * s_.xv(k);
        const double v = std::abs(u) - problem_.vp(k) * l1_;
        double b = 0.0;
        if (v > 0.0) {
            b = std::max(problem_.lower(k), std::min(problem_.upper(k), std::copysign(v, u) / (s_.xv(k) + problem_.vp(k) * l2_)));
        }
        s_.a(k) = b;
        if (b == old) return;
        if (full && !s_.mm[k]) {
            ++s_.nino;
            s_.mm[k] = s_.nino;
            s_.ia[s_.nino - 1] = static_cast<int>(k) + 1;
        }
        const double diff = b - old;
        dlx_ = std::max(s_.xv(k) * diff * diff, dlx_);
        s_.r.noalias() -= diff * weighted_column(k);
    }

    // The unpenalized intercept's exact update, a ← a + Σr/Σv.
    void update_intercept() {
        const double d = s_.r.sum() / xmz_;
        if (d != 0.0) {
            s_.aint += d;
            dlx_ = std::max(xmz_ * d * d, dlx_);
            s_.r.noalias() -= d * v_;
        }
    }

    // A sweep over the strong set; when it converged, `kkt` says whether no
    // column outside the strong set violates its KKT condition.
    bool full_sweep(bool& kkt) {
        ++s_.nlp;
        dlx_ = 0.0;
        for (Eigen::Index k = 0; k < p_; ++k) {
            if (s_.iy[k]) update(k, true);
        }
        update_intercept();
        if (dlx_ < problem_.control.thresh) {
            kkt = check_kkt();
            return true;
        }
        if (s_.nlp > problem_.control.maxit) throw PassLimit();
        return false;
    }

    void partial_sweeps() {
        s_.iz = true;
        while (true) {
            ++s_.nlp;
            dlx_ = 0.0;
            for (int m = 0; m < s_.nino; ++m) update(s_.ia[m] - 1, false);
            update_intercept();
            if (dlx_ < problem_.control.thresh) return;
            if (s_.nlp > problem_.control.maxit) throw PassLimit();
        }
    }

    bool check_kkt() {
        for (Eigen::Index k = 0; k < p_; ++k) {
            if (s_.iy[k] || !problem_.ju[k]) continue;
            s_.g(k) = std::abs(s_.r.dot(x_.col(k)));
        }
        bool updated = false;
        for (Eigen::Index k = 0; k < p_; ++k) {
            if (s_.iy[k] || !problem_.ju[k]) continue;
            if (s_.g(k) > l1_ * problem_.vp(k)) {
                s_.iy[k] = 1;
                updated = true;
                s_.xv(k) = column_variance(k);
            }
        }
        return !updated;
    }

    const Matrix& x_;
    const GlmPathProblem& problem_;
    const Vector& v_;
    WlsState& s_;
    const Eigen::Index p_;
    const double l1_, l2_, xmz_, lambda_;
    double dlx_ = 0.0;
    const int stamp_;
};

// The path's state between its points: the warm state of the coordinate
// descent (absent before the first step of the first λ) and the messages of
// the warnings glmnet gives.
struct PathState {
    std::unique_ptr<WlsState> wls;
    std::vector<std::string> warnings;

    void warn(const std::string& message) {
        if (std::find(warnings.begin(), warnings.end(), message) == warnings.end()) warnings.push_back(message);
    }
};

class PathSolver {
public:
    PathSolver(const Matrix& x, const GlmPathProblem& problem)
        : x_(x), pb_(problem), link_{problem.family}, n_(x.rows()), p_(x.cols()) {}

    // The linear predictor a + X̃β + o, over the non-zero coefficients.
    Vector predictor(const Vector& beta, double a0) const {
        Vector eta = Vector::Zero(n_);
        for (Eigen::Index j = 0; j < p_; ++j) {
            if (beta(j) != 0.0) eta.noalias() += beta(j) * x_.col(j);
        }
        for (Eigen::Index i = 0; i < n_; ++i) eta(i) = (eta(i) + a0) + pb_.offset(i);
        return eta;
    }

    Vector means(const Vector& eta) const {
        Vector mu(n_);
        for (Eigen::Index i = 0; i < n_; ++i) mu(i) = link_.mean(eta(i));
        return mu;
    }

    double penalty(const Vector& beta) const {
        const double alpha = pb_.alpha;
        long double s = 0.0L;
        for (Eigen::Index j = 0; j < p_; ++j) {
            s += pb_.vp(j) * (alpha * std::abs(beta(j)) + (1.0 - alpha) / 2.0 * (beta(j) * beta(j)));
        }
        return static_cast<double>(s);
    }

    // Q = D/2 + λ·penalty, the objective whose relative change stops IRLS.
    double objective(const Vector& mu, const Vector& beta, double lambda) const {
        return link_.deviance(pb_.y, mu, pb_.weights) / 2.0 + lambda * penalty(beta);
    }

    struct Point {
        double a0 = 0.0;
        Vector beta;
        double dev_ratio = 0.0;
    };

    // One λ by IRLS from the state of the previous one: each step solves the
    // weighted lasso of the working response z = η − o + (y − μ)/μ'(η) with
    // weights w·μ'(η)²/V(μ); a step whose objective is not finite, whose
    // means leave the family's domain, or whose objective rises by more than
    // 1e-7 is halved towards the previous iterate. The point reported is the
    // last weighted lasso's solution, the next λ starts from the (possibly
    // halved) iterate, as glmnet's path does. False when the passes ran out.
    bool fit(double lambda, PathState& state, Point& out) {
        const GlmPathControl& control = pb_.control;
        Vector coefold, eta, mu;
        double intold;
        if (!state.wls) {
            mu = pb_.mu_start;
            coefold = Vector::Zero(p_);
            eta.resize(n_);
            for (Eigen::Index i = 0; i < n_; ++i) eta(i) = link_.link(mu(i));
            intold = eta(0) - pb_.offset(0);
        } else {
            coefold = state.wls->a;
            intold = state.wls->aint;
            eta = predictor(coefold, intold);
            mu = means(eta);
        }
        if (!link_.valid_mean(mu)) throw std::runtime_error("cannot find valid starting values: please specify some");
        double obj_old = objective(mu, coefold, lambda);
        bool converged = false, boundary = false;
        Vector start, z(n_), w(n_);
        double start_int = 0.0;
        for (int iter = 1; iter <= control.mxitnr; ++iter) {
            Vector mu_eta(n_);
            for (Eigen::Index i = 0; i < n_; ++i) {
                const double var = link_.variance(mu(i));
                if (std::isnan(var)) throw std::runtime_error("NAs in V(mu)");
                if (var == 0.0) throw std::runtime_error("0s in V(mu)");
                mu_eta(i) = link_.mean_derivative(eta(i));
                if (std::isnan(mu_eta(i))) throw std::runtime_error("NAs in d(mu)/d(eta)");
            }
            for (Eigen::Index i = 0; i < n_; ++i) {
                z(i) = (eta(i) - pb_.offset(i)) + (pb_.y(i) - mu(i)) / mu_eta(i);
                w(i) = (pb_.weights(i) * (mu_eta(i) * mu_eta(i))) / link_.variance(mu(i));
            }
            if (state.wls) {
                for (Eigen::Index i = 0; i < n_; ++i) state.wls->r(i) = w(i) * ((z(i) - eta(i)) + pb_.offset(i));
            } else {
                state.wls = std::make_unique<WlsState>(p_);
                state.wls->r = w.cwiseProduct(z);
            }
            WeightedLasso wls(x_, pb_, w, lambda, *state.wls);
            if (!wls.solve()) return false;
            out.a0 = state.wls->aint;
            out.beta = state.wls->a;
            start = state.wls->a;
            start_int = state.wls->aint;
            eta = predictor(start, start_int);
            mu = means(eta);
            double obj = objective(mu, start, lambda);
            boundary = false;
            bool halved = false;
            auto halve = [&]() {
                start = (start + coefold) / 2.0;
                start_int = (start_int + intold) / 2.0;
                eta = predictor(start, start_int);
                mu = means(eta);
            };
            if (!std::isfinite(obj) || obj > control.big) {
                state.warn("Infinite objective function!");
                state.warn("step size truncated due to divergence");
                int ii = 1;
                while (!std::isfinite(obj) || obj > control.big) {
                    if (ii > control.mxitnr) throw std::runtime_error("inner loop 1; cannot correct step size");
                    ++ii;
                    halve();
                    obj = objective(mu, start, lambda);
                }
                boundary = halved = true;
            }
            if (!link_.valid_mean(mu)) {
                state.warn("Invalid eta/mu!");
                state.warn("step size truncated: out of bounds");
                int ii = 1;
                while (!link_.valid_mean(mu)) {
                    if (ii > control.mxitnr) throw std::runtime_error("inner loop 2; cannot correct step size");
                    ++ii;
                    halve();
                }
                boundary = halved = true;
                obj = objective(mu, start, lambda);
            }
            if (obj > obj_old + 1e-7) {
                int ii = 1;
                while (obj > obj_old + 1e-7) {
                    if (ii > control.mxitnr) throw std::runtime_error("inner loop 3; cannot correct step size");
                    ++ii;
                    halve();
                    obj = objective(mu, start, lambda);
                }
                halved = true;
            }
            if (halved) {
                state.wls->a = start;
                state.wls->aint = start_int;
            }
            if (std::abs(obj - obj_old) / (0.1 + std::abs(obj)) < control.epsnr) {
                converged = true;
                break;
            }
            coefold = start;
            intold = start_int;
            obj_old = obj;
        }
        if (!converged) state.warn("glmnet.fit: algorithm did not converge");
        if (boundary) state.warn("glmnet.fit: algorithm stopped at boundary value");
        out.dev_ratio = 1.0 - link_.deviance(pb_.y, mu, pb_.weights) / pb_.null_deviance;
        return true;
    }

    GlmPathResult run() {
        const GlmPathControl& control = pb_.control;
        const Eigen::Index nlam = pb_.lambda.size();
        GlmPathResult out;
        out.a0 = Vector::Zero(nlam);
        out.beta = Matrix::Zero(p_, nlam);
        out.dev_ratio = Vector::Zero(nlam);
        const int mnl = static_cast<int>(std::min<Eigen::Index>(nlam, control.mnlam));
        PathState state;
        Eigen::Index fitted = 0;
        for (Eigen::Index k = 0; k < nlam; ++k) {
            // The first point is the null model's, solved at a λ no
            // coefficient can enter at; it is reported at λ_max.
            const double lambda = k == 0 ? control.big : pb_.lambda(k);
            Point point;
            if (!fit(lambda, state, point)) {
                out.failed_at = static_cast<int>(k) + 1;
                break;
            }
            out.a0(k) = point.a0;
            out.beta.col(k) = point.beta;
            out.dev_ratio(k) = point.dev_ratio;
            fitted = k + 1;
            // The early end: the fraction of the null deviance explained
            // passes devmax, or gains too little.
            if (k + 1 >= mnl) {
                const Vector& r = out.dev_ratio;
                if (r(k) > control.devmax) break;
                if (k > 0) {
                    if (pb_.family == GlmPathFamily::poisson) {
                        if (r(k) - r(k - mnl + 1) < 10.0 * control.fdev * r(k)) break;
                    } else if (r(k) - r(k - 1) < control.fdev) {
                        break;
                    }
                }
            }
        }
        out.lambda = pb_.lambda.head(fitted);
        out.a0.conservativeResize(fitted);
        out.beta.conservativeResize(p_, fitted);
        out.dev_ratio.conservativeResize(fitted);
        out.warnings = state.warnings;
        return out;
    }

private:
    const Matrix& x_;
    const GlmPathProblem& pb_;
    const Link link_;
    const Eigen::Index n_, p_;
};

}  // namespace

void glm_path_moments(const double* x, std::int64_t nrow, std::int64_t ncol, const std::vector<int>& rows,
                      const Vector& weights, Vector& mean, Vector& variance) {
    const Vector w = weights / long_sum(weights);
    mean.resize(ncol);
    variance.resize(ncol);
    const std::size_t m = rows.size();
    for (std::int64_t j = 0; j < ncol; ++j) {
        const double* col = x + j * nrow;
        double s = 0.0;
        for (std::size_t i = 0; i < m; ++i) s += w(i) * col[rows[i]];
        double v = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double d = col[rows[i]] - s;
            v += w(i) * (d * d);
        }
        mean(j) = s;
        variance(j) = v < 10.0 * DBL_EPSILON ? 0.0 : v;
    }
}

Matrix glm_path_design(const double* x, std::int64_t nrow, std::int64_t ncol, const std::vector<int>& rows,
                       const Vector& mean, const Vector& scale) {
    const Eigen::Index m = static_cast<Eigen::Index>(rows.size());
    Matrix out(m, ncol);
    for (std::int64_t j = 0; j < ncol; ++j) {
        const double* col = x + j * nrow;
        double* dest = out.col(j).data();
        for (Eigen::Index i = 0; i < m; ++i) dest[i] = (col[rows[i]] - mean(j)) / scale(j);
    }
    return out;
}

double glm_path_lambda_max(const Matrix& x, const GlmPathProblem& problem, const Vector& mu) {
    const Link link{problem.family};
    const Eigen::Index n = x.rows();
    Vector rv(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double eta = link.link(mu(i));
        rv(i) = (problem.y(i) - mu(i)) / link.variance(mu(i)) * link.mean_derivative(eta) * problem.weights(i);
    }
    // The scores summed in the order of the rows, so that λ_max, and with it
    // every λ of the grid, is glmnet's to the last digit.
    double g_max = -INFINITY;
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        const double vp = problem.vp(j) > 0.0 ? problem.vp(j) : 1.0;
        const double* col = x.col(j).data();
        double score = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) score += col[i] * rv(i);
        const double g = std::abs(score) * problem.ju[j] / vp;
        g_max = std::max(g_max, g);
    }
    return g_max / std::max(problem.alpha, 0.001);
}

Vector glm_path_grid(double lambda_max, int n, double ratio) {
    const double from = std::log(lambda_max), to = std::log(lambda_max * ratio);
    if (!std::isfinite(from) || !std::isfinite(to)) throw std::runtime_error("'from' must be a finite number");
    Vector log_lambda(n);
    if (from == to) {
        log_lambda.setConstant(from);
    } else {
        const int n1 = n - 1;
        const double by = (to - from) / n1;
        log_lambda(0) = from;
        for (int i = 1; i < n1; ++i) log_lambda(i) = from + i * by;
        log_lambda(n1) = to;
    }
    // The C library's exp, as R's: Eigen's vectorized one differs in the last bit.
    Vector lambda(n);
    for (int i = 0; i < n; ++i) lambda(i) = std::exp(log_lambda(i));
    return lambda;
}

GlmPathResult glm_path(const Matrix& x, const GlmPathProblem& problem) {
    PathSolver solver(x, problem);
    return solver.run();
}

}  // namespace dorvemat
