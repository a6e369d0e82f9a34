#include "glm_path.h"

#include "solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace dorvemat {

namespace {

// The loss Σ v·[b(η) − yη], its gradient v∘(b'(η) − y) and the working
// weights v·b''(η). The binomial's b(η) = max(η, 0) + log(1 + e^−|η|) and
// b''(η) = e^−|η|/(1 + e^−|η|)² are written so that neither overflows.
struct LossPoint {
    double value = 0.0;
    Vector gradient;
    Vector weights;
};

LossPoint evaluate(PathFamily family, const Vector& y, const Vector& v, const Vector& eta) {
    const Eigen::Index n = eta.size();
    LossPoint out;
    out.gradient.resize(n);
    out.weights.resize(n);
    double value = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double e = eta(i);
        double b, mean, curvature;
        if (family == PathFamily::binomial) {
            const double t = std::exp(-std::abs(e));
            b = std::max(e, 0.0) + std::log1p(t);
            mean = e >= 0 ? 1.0 / (1.0 + t) : t / (1.0 + t);
            curvature = t / ((1.0 + t) * (1.0 + t));
        } else {
            mean = std::exp(e);
            b = mean;
            curvature = mean;
        }
        value += v(i) * (b - y(i) * e);
        out.gradient(i) = v(i) * (mean - y(i));
        out.weights(i) = v(i) * curvature;
    }
    out.value = value;
    return out;
}

// The largest violation of the KKT conditions of the slopes at β, with G the
// gradient of the smooth part (intercept profiled out) and pen the l1
// penalties: a free coordinate needs G_j + pen_j·sign(β_j) = 0; one at zero
// needs −G_j within [−pen_j, pen_j], opened to the side where the box holds
// it; one at its upper (lower) bound needs −G_j ≥ pen_j (≤ −pen_j).
double kkt_violation(const Vector& beta, const Vector& G, const Vector& pen, const Vector& lower,
                     const Vector& upper) {
    double worst = 0.0;
    for (Eigen::Index j = 0; j < beta.size(); ++j) {
        const double b = beta(j);
        double violation;
        if (b == 0.0) {
            const double score = -G(j);
            const double hi = upper(j) <= 0.0 ? std::numeric_limits<double>::infinity() : pen(j);
            const double lo = lower(j) >= 0.0 ? -std::numeric_limits<double>::infinity() : -pen(j);
            violation = std::max(score - hi, lo - score);
        } else if (b >= upper(j)) {
            violation = pen(j) + G(j);
        } else if (b <= lower(j)) {
            violation = pen(j) - G(j);
        } else {
            violation = std::abs(G(j) + pen(j) * (b > 0 ? 1.0 : -1.0));
        }
        if (std::isnan(violation)) return violation;
        worst = std::max(worst, violation);
    }
    return worst;
}

struct PathPoint {
    double a = 0.0;
    Vector beta;
    Vector eta;
    LossPoint loss;
    double objective = 0.0;
};

class PathSolver {
public:
    PathSolver(const Design& design_, const GlmPathProblem& problem_) : design(design_), problem(problem_) {}

    PathPoint at(double a, const Vector& beta, const Vector& pen, const Vector& eps) const {
        PathPoint point;
        point.a = a;
        point.beta = beta;
        point.eta = problem.offset + design.multiply(beta);
        point.eta.array() += a;
        point.loss = evaluate(problem.family, problem.y, problem.v, point.eta);
        point.objective = point.loss.value + pen.dot(beta.cwiseAbs()) + 0.5 * eps.dot(beta.cwiseProduct(beta));
        return point;
    }

    // The solution at penalties (pen, eps) from `point`; false when the
    // loss runs off (no finite solution) or the steps stop short of it.
    bool solve(PathPoint& point, const Vector& pen, const Vector& eps) const {
        const Eigen::Index p = design.cols();
        for (int newton = 0; newton < problem.max_newton; ++newton) {
            const Vector& w = point.loss.weights;
            const double w_sum = w.sum();
            if (!std::isfinite(point.objective) || !(w_sum > 0.0)) return false;
            const Vector fitted = point.eta - problem.offset - Vector::Constant(point.eta.size(), point.a);
            Matrix columns(fitted.size(), 3);
            columns.col(0) = point.loss.gradient;
            columns.col(1) = w;
            columns.col(2) = w.cwiseProduct(fitted);
            const Matrix block = design.multiply_transpose_block(columns);
            const Vector g_beta = block.col(0) + eps.cwiseProduct(point.beta);
            const double g_a = point.loss.gradient.sum();
            const Vector m = block.col(1) / w_sum;
            const double m_beta = m.dot(point.beta);
            // Hβ = X̌ᵀWX̌β + ε∘β with X̌β = Xdβ − (mᵀβ)·1.
            const Vector H_beta = block.col(2) - m_beta * block.col(1) -
                                  m * (w.dot(fitted) - m_beta * w_sum) + eps.cwiseProduct(point.beta);
            const Vector g = g_beta - m * g_a;
            const double scale = std::max({1.0, pen.maxCoeff(), block.col(0).cwiseAbs().maxCoeff()});
            const double kkt = std::max(kkt_violation(point.beta, g, pen, problem.lower, problem.upper), std::abs(g_a));
            if (std::isnan(kkt)) return false;
            if (kkt <= problem.tol * scale) return true;
            const Vector center = design.center() + design.scale().cwiseProduct(m);
            const std::shared_ptr<const Design> centred = design.recentred(center);
            LassoProblem inner;
            inner.z = H_beta - g;
            inner.pen = pen;
            inner.eps = eps;
            inner.lower = problem.lower;
            inner.upper = problem.upper;
            inner.weights = w;
            inner.tol = problem.inner_tol;
            if ((point.beta.array() != 0.0).any()) inner.start = point.beta;
            Vector step_beta;
            try {
                step_beta = lasso_coordinate_descent(*centred, inner).beta - point.beta;
            } catch (const std::runtime_error&) {
                return false;
            }
            const double step_a = -g_a / w_sum - m.dot(step_beta);
            const Vector next = point.beta + step_beta;
            const double decrease = g_a * step_a + g_beta.dot(step_beta) +
                                    pen.dot(next.cwiseAbs() - point.beta.cwiseAbs());
            if (!(decrease < 0.0)) return true;
            // Near the optimum the decrease falls below the rounding of the
            // objective (a sum of n terms), where the sufficient-decrease test
            // cannot see it; the full step is exact to second order there.
            const bool exact = -decrease <= 1e-12 * std::max(1.0, std::abs(point.objective));
            double t = 1.0;
            for (;;) {
                PathPoint trial = at(point.a + t * step_a, point.beta + t * step_beta, pen, eps);
                if (std::isfinite(trial.objective) &&
                    (exact || trial.objective <= point.objective + 0.25 * t * decrease)) {
                    point = std::move(trial);
                    break;
                }
                t /= 2.0;
                if (t < 1e-12) return false;
            }
        }
        return false;
    }

private:
    const Design& design;
    const GlmPathProblem& problem;
};

}  // namespace

GlmPath randomized_glm_path(const Design& design, const GlmPathProblem& problem) {
    const Eigen::Index n = design.rows();
    const Eigen::Index p = design.cols();
    if (problem.y.size() != n || problem.v.size() != n || problem.offset.size() != n) {
        throw std::invalid_argument("y, v and offset must have one entry per row of the design");
    }
    if (problem.pen.size() != p || problem.eps.size() != p || problem.lower.size() != p || problem.upper.size() != p) {
        throw std::invalid_argument("pen, eps, lower and upper must have one entry per column of the design");
    }
    const Eigen::Index nlambda = problem.lambda.size();
    PathSolver solver(design, problem);
    GlmPath path;
    path.intercept = Vector::Zero(nlambda);
    path.beta = Matrix::Zero(p, nlambda);
    path.loss = Vector::Zero(nlambda);
    PathPoint point = solver.at(problem.intercept, Vector::Zero(p), Vector::Zero(p), Vector::Zero(p));
    path.null_loss = point.loss.value;
    Vector ratio = Vector::Zero(nlambda);
    const Eigen::Index min_steps = std::min<Eigen::Index>(nlambda, problem.min_steps);
    for (Eigen::Index k = 0; k < nlambda; ++k) {
        const Vector pen = problem.lambda(k) * problem.pen;
        const Vector eps = problem.lambda(k) * problem.eps;
        if (!(k == 0 && problem.early_end)) {
            point.objective = point.loss.value + pen.dot(point.beta.cwiseAbs()) +
                              0.5 * eps.dot(point.beta.cwiseProduct(point.beta));
            if (!solver.solve(point, pen, eps)) break;
        }
        path.intercept(k) = point.a;
        path.beta.col(k) = point.beta;
        path.loss(k) = point.loss.value;
        path.fitted = k + 1;
        ratio(k) = 1.0 - point.loss.value / path.null_loss;
        if (problem.early_end && k + 1 >= min_steps) {
            if (ratio(k) > problem.max_ratio) break;
            if (k > 0) {
                const bool small = problem.poisson_rule
                                       ? ratio(k) - ratio(k - min_steps + 1) < 10.0 * problem.min_gain * ratio(k)
                                       : ratio(k) - ratio(k - 1) < problem.min_gain;
                if (small) break;
            }
        }
    }
    return path;
}

}  // namespace dorvemat
