#include "cox_path.h"

#include "cox_newton.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

namespace dorvemat {

namespace {

// The KKT tolerance of every λ, relative to max(1, λ·max π), and what a
// solve that rounding stops short of it still delivers (as the per-λ steps
// of cox_newton.h: their caller takes a point within 1e-9).
constexpr double kTolerance = 1e-10;
constexpr double kAccepted = 1e-9;
constexpr int kMaxSweeps = 10000;

// The KKT violation of one coordinate held at 0 whose gradient is g (the
// zero case of lasso_kkt_violation()): how far −g lies outside [−pen, pen],
// a side opened where 0 is also the bound on that side.
double violation_at_zero(double g, double pen, double lower, double upper) {
    if (std::abs(g) <= pen) return 0.0;
    const double hi = upper <= 0.0 ? std::numeric_limits<double>::infinity() : pen;
    const double lo = lower >= 0.0 ? -std::numeric_limits<double>::infinity() : -pen;
    return std::max(-g - hi, lo + g);
}

// The lasso on a quadratic model with matrix Q and gradient g at β,
//
//     minimise  ½ (b − β)ᵀQ(b − β) + gᵀ(b − β) + pen·|b|  over lower ≤ b ≤ upper,
//
// by cyclic coordinate descent from b = β. The model's gradient r = Q(b − β)
// + g is kept up to date (a column of Q per change), so a coordinate's
// minimiser is the soft-thresholded Q_jj·b_j − r_j over Q_jj, clamped to the
// box. Sweeps until the model's own KKT violation is at most tol; false when
// that does not happen within kMaxSweeps (Q nearly singular along a
// direction the penalty leaves free) or a number is lost.
bool quadratic_lasso(const Matrix& Q, const Vector& g, const Vector& pen, const Vector& lower, const Vector& upper,
                     double tol, Vector& b) {
    const Eigen::Index m = b.size();
    Vector r = g;
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        for (Eigen::Index j = 0; j < m; ++j) {
            const double q = Q(j, j);
            if (!(q > 0.0)) continue;
            const double u = q * b(j) - r(j);
            double next = u > pen(j) ? (u - pen(j)) / q : (u < -pen(j) ? (u + pen(j)) / q : 0.0);
            next = std::min(std::max(next, lower(j)), upper(j));
            const double change = next - b(j);
            if (change != 0.0) {
                r.noalias() += Q.col(j) * change;
                b(j) = next;
            }
        }
        const double kkt = lasso_kkt_violation(b, r, pen, lower, upper);
        if (std::isnan(kkt)) return false;
        if (kkt <= tol) return true;
    }
    return false;
}

// The entries of v at the positions S.
Vector gather(const Vector& v, const IndexList& S) {
    Vector out(static_cast<Eigen::Index>(S.size()));
    for (std::size_t c = 0; c < S.size(); ++c) out(static_cast<Eigen::Index>(c)) = v(S[c]);
    return out;
}

// The state of the path between λ: the solution β, its linear predictor
// and partial likelihood, the working set S with its columns of Xd (n×|S|,
// in the order of S), and the gradient G of the smooth part over all columns
// at the last solution, which the strong rule of the next λ reads.
//
// The steps' curvature C = XSᵀ·∇²L(η_c)·XS (the ridge is added per λ) is
// kept with the partial likelihood at η_c it was formed at, and reused while
// the steps it makes converge fast: along the path η moves little from one
// λ to the next, and a step on a curvature from a nearby point still cuts
// the KKT violation by orders of magnitude, at the cost of one product with
// XS instead of |S|² n. It is formed anew at the current point when a step
// on it had to be damped or gained too little for its cost (stale()).
// Columns joining S extend it at the same η_c, so that C stays one positive
// semi-definite matrix.
struct PathState {
    Vector beta;
    Vector eta;
    std::shared_ptr<const CoxPartialLikelihood> likelihood;
    IndexList S;
    std::vector<char> in_S;
    Matrix XS;
    Vector G;
    Matrix C;
    std::shared_ptr<const CoxPartialLikelihood> curvature_at;
};

// ∇²L(η_c) applied to the columns of XS from `first` on.
Matrix hessian_columns(const PathState& state, Eigen::Index first) {
    const Eigen::Index n = state.XS.rows(), m = state.XS.cols();
    Matrix HX(n, m - first);
    for (Eigen::Index c = first; c < m; ++c) HX.col(c - first) = state.curvature_at->hessian_multiply(state.XS.col(c));
    return HX;
}

// C formed at the current point: one triangle of XSᵀ·(∇²L·XS), mirrored.
void form_curvature(PathState& state) {
    state.curvature_at = state.likelihood;
    const Matrix HX = hessian_columns(state, 0);
    const Eigen::Index m = HX.cols();
    state.C.resize(m, m);
    state.C.triangularView<Eigen::Lower>() = state.XS.transpose() * HX;
    state.C.triangularView<Eigen::StrictlyUpper>() = state.C.transpose();
}

// Whether to form C anew, given the KKT violation now and before the last
// step on it (0 after a damped step). A step on the kept C costs a few
// products with XS and an evaluation of L; forming C costs |S| products of
// ∇²L and n|S|² (blocked, so at several times the speed of the products
// with XS), measured at about |S|/30 steps. At the rate r the last step
// gained, the steps still needed to reach tol are log(kkt/tol)/log(1/r); C
// is formed anew when that exceeds the three steps fresh curvature would
// need by more than a formation costs, and by 10 steps in any case.
bool stale(double kkt, double last_kkt, double tol, Eigen::Index m) {
    const double rate = kkt / last_kkt;
    if (!(rate < 0.5)) return true;
    const double steps = std::log(kkt / tol) / -std::log(rate);
    return steps > 3.0 + std::min(10.0, static_cast<double>(m) / 30.0);
}

void join(PathState& state, const Design& design, const IndexList& columns) {
    if (columns.empty()) return;
    const Eigen::Index m = state.XS.cols(), k = static_cast<Eigen::Index>(columns.size());
    state.XS.conservativeResize(Eigen::NoChange, m + k);
    state.XS.rightCols(k) = design.columns(columns);
    for (int j : columns) {
        state.S.push_back(j);
        state.in_S[static_cast<std::size_t>(j)] = 1;
    }
    if (!state.curvature_at) return;
    // The new rows and columns of C at η_c: XSᵀ·∇²L(η_c)·X_new.
    const Matrix HX = hessian_columns(state, m);
    const Matrix border = state.XS.transpose() * HX;
    state.C.conservativeResize(m + k, m + k);
    state.C.rightCols(k) = border;
    state.C.bottomLeftCorner(k, m) = border.topRows(m).transpose();
}

enum class PointStatus { solved, failed };

// One λ from the state's solution at the previous one (see the header):
// exact proximal Newton steps on S, then the KKT check over all columns,
// S enlarged by the violators until none is left.
PointStatus solve_point(PathState& state, const Design& design, const RiskSetsPtr& sets, const Vector& omega,
                        const CoxPathProblem& problem, const Vector& pen, const Vector& eps) {
    const Eigen::Index p = design.cols();
    const double scale = std::max(1.0, pen.maxCoeff());
    const double tol = kTolerance * scale;
    int newton = 0;
    for (;;) {
        const Eigen::Index m = static_cast<Eigen::Index>(state.S.size());
        const Vector penS = gather(pen, state.S), epsS = gather(eps, state.S), omegaS = gather(omega, state.S),
                     lowerS = gather(problem.lower, state.S), upperS = gather(problem.upper, state.S);
        Vector bS = gather(state.beta, state.S);
        bool stalled = false;
        // The violation before the last step, which judges the curvature.
        double last_kkt = std::numeric_limits<double>::infinity();
        for (;;) {
            const Vector gS = state.XS.transpose() * state.likelihood->gradient() - omegaS + epsS.cwiseProduct(bS);
            const double kkt = lasso_kkt_violation(bS, gS, penS, lowerS, upperS);
            if (std::isnan(kkt)) return PointStatus::failed;
            if (kkt <= tol) break;
            if (newton >= problem.max_newton) {
                stalled = true;
                break;
            }
            ++newton;
            if (!state.curvature_at || stale(kkt, last_kkt, tol, m)) form_curvature(state);
            last_kkt = kkt;
            Matrix Q = state.C;
            Q.diagonal() += epsS;
            Vector b = bS;
            if (!quadratic_lasso(Q, gS, penS, lowerS, upperS, std::max(0.1 * tol, 1e-3 * kkt), b)) {
                return PointStatus::failed;
            }
            const Vector step = b - bS;
            const double decrease = gS.dot(step) + penS.dot(b.cwiseAbs() - bS.cwiseAbs());
            if (!(decrease < 0.0)) {
                stalled = true;
                break;
            }
            const auto objective = [&](const CoxPartialLikelihood& likelihood, const Vector& x) {
                return likelihood.value() - omegaS.dot(x) + epsS.dot(x.cwiseProduct(x)) / 2.0 + penS.dot(x.cwiseAbs());
            };
            const double value = objective(*state.likelihood, bS);
            // Below the rounding of F Armijo's test cannot see the decrease:
            // the full step is then taken, as it is exact to second order.
            const bool exact = -decrease <= 1e-10 * std::max(1.0, std::abs(value));
            double t = 1.0;
            for (;;) {
                Vector trial_b = bS + t * step;
                Vector trial_eta = problem.offset + state.XS * trial_b;
                std::shared_ptr<const CoxPartialLikelihood> trial = std::make_shared<const CoxPartialLikelihood>(sets, trial_eta);
                const double trial_value = objective(*trial, trial_b);
                if (std::isfinite(trial_value) && (exact || trial_value <= value + 0.25 * t * decrease)) {
                    bS = std::move(trial_b);
                    state.eta = std::move(trial_eta);
                    state.likelihood = std::move(trial);
                    break;
                }
                // A damped step: the curvature no longer describes F here.
                last_kkt = 0.0;
                t /= 2.0;
                if (t < 1e-12) break;
            }
            if (t < 1e-12) {
                stalled = true;
                break;
            }
            for (Eigen::Index c = 0; c < m; ++c) state.beta(state.S[static_cast<std::size_t>(c)]) = bS(c);
            // A linear predictor more than 40 units from the offset (a
            // factor e^40 on the relative hazard) is running off to
            // infinity, held only by the ridge.
            if ((state.eta - problem.offset).cwiseAbs().maxCoeff() > 40.0) return PointStatus::failed;
        }
        state.G = design.multiply_transpose(state.likelihood->gradient()) - omega + eps.cwiseProduct(state.beta);
        const double kkt = lasso_kkt_violation(state.beta, state.G, pen, problem.lower, problem.upper);
        if (std::isnan(kkt)) return PointStatus::failed;
        if (kkt <= tol) return PointStatus::solved;
        IndexList violators;
        for (Eigen::Index j = 0; j < p; ++j) {
            if (!state.in_S[static_cast<std::size_t>(j)] &&
                violation_at_zero(state.G(j), pen(j), problem.lower(j), problem.upper(j)) > tol) {
                violators.push_back(static_cast<int>(j));
            }
        }
        // Short of the tolerance on S (rounding, or the steps ran out) with
        // no column to add: the point stands if it is within what the
        // per-λ steps accept.
        if (stalled || violators.empty()) {
            return kkt <= kAccepted * scale ? PointStatus::solved : PointStatus::failed;
        }
        join(state, design, violators);
    }
}

}  // namespace

CoxPathResult cox_lasso_path(const Design& design, const RiskSetsPtr& sets, const CoxPathProblem& problem) {
    const std::int64_t n = design.rows(), p = design.cols();
    check_length("offset", problem.offset.size(), n);
    check_length("the linear term", problem.linear.size(), n);
    check_length("the risk sets", sets->size(), n);
    for (const Vector* v : std::initializer_list<const Vector*>{&problem.pen, &problem.eps, &problem.lower,
                                                                &problem.upper}) {
        check_length("a vector of the coefficients", v->size(), p);
    }
    const Eigen::Index nlambda = problem.lambda.size();
    const Vector omega = design.multiply_transpose(problem.linear);

    PathState state;
    state.beta = Vector::Zero(p);
    state.eta = problem.offset;
    state.likelihood = std::make_shared<const CoxPartialLikelihood>(sets, state.eta);
    state.in_S.assign(static_cast<std::size_t>(p), 0);
    state.XS = Matrix(n, 0);
    state.G = design.multiply_transpose(state.likelihood->gradient()) - omega;

    CoxPathResult result;
    result.beta = Matrix::Zero(p, nlambda);
    result.loss = Vector::Zero(nlambda);
    result.null_loss = state.likelihood->value() - problem.linear.dot(state.eta);

    // Unpenalized columns are in every working set.
    IndexList free_columns;
    for (Eigen::Index j = 0; j < p; ++j) {
        if (problem.pen(j) == 0.0) free_columns.push_back(static_cast<int>(j));
    }
    join(state, design, free_columns);

    const Eigen::Index rules_from = std::min<Eigen::Index>(nlambda, problem.min_lambdas);
    double last_ratio = 0.0;
    for (Eigen::Index k = 0; k < nlambda; ++k) {
        const double lambda = problem.lambda(k);
        double loss = result.null_loss;
        if (!(k == 0 && problem.own_grid)) {
            // Sequential strong rule from the gradient at the previous λ.
            const double previous = k > 0 ? problem.lambda(k - 1) : lambda;
            IndexList strong;
            for (Eigen::Index j = 0; j < p; ++j) {
                if (!state.in_S[static_cast<std::size_t>(j)] &&
                    std::abs(state.G(j)) >= problem.pen(j) * (2.0 * lambda - previous)) {
                    strong.push_back(static_cast<int>(j));
                }
            }
            join(state, design, strong);
            const Vector pen = lambda * problem.pen, eps = lambda * problem.eps;
            if (solve_point(state, design, sets, omega, problem, pen, eps) == PointStatus::failed) {
                result.failed = true;
                break;
            }
            loss = state.likelihood->value() - problem.linear.dot(state.eta);
            if (!std::isfinite(loss)) {
                result.failed = true;
                break;
            }
        }
        result.beta.col(k) = state.beta;
        result.loss(k) = loss;
        result.fitted = static_cast<int>(k + 1);
        const double ratio = 1.0 - loss / result.null_loss;
        if (problem.own_grid && k + 1 >= rules_from) {
            if (ratio > problem.max_ratio) break;
            if (k > 0 && ratio - last_ratio < problem.min_gain) break;
        }
        last_ratio = ratio;
    }
    result.beta.conservativeResize(Eigen::NoChange, result.fitted);
    result.loss.conservativeResize(result.fitted);
    return result;
}

}  // namespace dorvemat
