#include "glm_path.h"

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


// The weighted lasso of one Newton step in the slopes b,
//
//     minimise ½ bᵀHb − zᵀb + Σ_j pen_j|b_j| on the box,  H = X̌ᵀWX̌ + diag(eps),
//
// from b = β, where its gradient is G (the profiled gradient of the loss).
// Coordinate descent with glmnet's naive updates on the columns of X̌ that
// the strong set keeps, copied once per step (they change with W's centre):
// with u = X̌(b − β), the gradient of coordinate j is G_j + x̌_jᵀWu + eps_j(b_j − β_j)
// at O(n) (Wu is what is kept), and the exact minimiser in b_j alone is
//
//     b_j ← clip(S(q_j·b_j − ∂_j, pen_j)/q_j, lower_j, upper_j),  q_j = x̌_jᵀWx̌_j + eps_j.
//
// The strong set starts from the non-zero coordinates and those whose
// gradient is near their penalty; after it converges the gradient of every
// other coordinate is checked from one product X̌ᵀWu and the violators are
// added. Converged when no update changes a gradient by more than `accuracy`.
// Returns false when a direction is unbounded (q_j = 0 without a penalty).
constexpr int max_passes = 100;
constexpr int max_rounds = 100;

bool inner_lasso(const Design& centred, const Vector& w, const Vector& G, const Vector& beta, const Vector& pen,
                 const Vector& eps, const Vector& lower, const Vector& upper, double accuracy, Vector& b) {
    const Eigen::Index n = centred.rows();
    const Eigen::Index p = centred.cols();
    b = beta;
    Vector u = Vector::Zero(n);  // held as W·u, which every gradient reads
    IndexList strong;
    std::vector<bool> in_strong(static_cast<std::size_t>(p), false);
    for (Eigen::Index j = 0; j < p; ++j) {
        if (beta(j) != 0.0 || pen(j) == 0.0 || std::abs(G(j)) >= 0.8 * pen(j)) {
            strong.push_back(static_cast<int>(j));
            in_strong[static_cast<std::size_t>(j)] = true;
        }
    }
    Matrix columns;
    Vector q;
    std::size_t have = 0;
    for (int round = 0; round < max_rounds; ++round) {
        if (have < strong.size()) {
            const IndexList added(strong.begin() + static_cast<std::ptrdiff_t>(have), strong.end());
            const Matrix more = centred.columns(added);
            Matrix grown(n, static_cast<Eigen::Index>(strong.size()));
            if (have > 0) grown.leftCols(static_cast<Eigen::Index>(have)) = columns;
            grown.rightCols(more.cols()) = more;
            columns = std::move(grown);
            Vector q_grown(static_cast<Eigen::Index>(strong.size()));
            if (have > 0) q_grown.head(static_cast<Eigen::Index>(have)) = q;
            for (Eigen::Index a = static_cast<Eigen::Index>(have); a < q_grown.size(); ++a) {
                q_grown(a) = columns.col(a).cwiseAbs2().dot(w) + eps(strong[static_cast<std::size_t>(a)]);
            }
            q = std::move(q_grown);
            have = strong.size();
        }
        const Eigen::Index k = static_cast<Eigen::Index>(strong.size());
        // One pass over the coordinates `which` (positions in the strong
        // set); returns the largest change of a gradient it made.
        auto pass = [&](const std::vector<Eigen::Index>& which) -> double {
            double largest = 0.0;
            for (const Eigen::Index a : which) {
                const int j = strong[static_cast<std::size_t>(a)];
                if (!(q(a) > 0.0)) {
                    if (pen(j) == 0.0) return std::numeric_limits<double>::infinity();
                    continue;
                }
                const double gradient = G(j) + columns.col(a).dot(u) + eps(j) * (b(j) - beta(j));
                const double r = q(a) * b(j) - gradient;
                const double shrunk = r > pen(j) ? r - pen(j) : (r < -pen(j) ? r + pen(j) : 0.0);
                const double updated = std::clamp(shrunk / q(a), lower(j), upper(j));
                const double delta = updated - b(j);
                if (delta == 0.0) continue;
                b(j) = updated;
                u.array() += delta * columns.col(a).array() * w.array();
                largest = std::max(largest, q(a) * std::abs(delta));
            }
            return largest;
        };
        std::vector<Eigen::Index> all(static_cast<std::size_t>(k));
        for (Eigen::Index a = 0; a < k; ++a) all[static_cast<std::size_t>(a)] = a;
        // The passes are capped: where rounding keeps the updates above the
        // accuracy asked (coefficients running off on nearly separated data),
        // the step taken so far is still a descent direction, and the line
        // search and the Newton steps' own test decide what it is worth.
        int passes = 0;
        while (passes < max_passes) {
            const double moved = pass(all);
            ++passes;
            if (!std::isfinite(moved)) return false;
            if (moved <= accuracy) break;
            std::vector<Eigen::Index> active;
            for (Eigen::Index a = 0; a < k; ++a) {
                if (b(strong[static_cast<std::size_t>(a)]) != 0.0) active.push_back(a);
            }
            while (passes < max_passes) {
                const double settled = pass(active);
                ++passes;
                if (!std::isfinite(settled)) return false;
                if (settled <= accuracy) break;
            }
        }
        // The other coordinates, from one product over the whole design.
        const Vector full = G + centred.multiply_transpose(u) + eps.cwiseProduct(b - beta);
        bool violated = false;
        for (Eigen::Index j = 0; j < p; ++j) {
            if (in_strong[static_cast<std::size_t>(j)]) continue;
            if ((-full(j) > pen(j) && upper(j) > 0.0) || (full(j) > pen(j) && lower(j) < 0.0)) {
                strong.push_back(static_cast<int>(j));
                in_strong[static_cast<std::size_t>(j)] = true;
                violated = true;
            }
        }
        if (!violated) return true;
    }
    return false;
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
    // loss runs off (no finite solution) or the steps stop short of it. Steps
    // that rounding stops (no descent left, or an inner solve short of its
    // accuracy) end at a point whose KKT violation is within 1e-6 of the size
    // of its terms, which is taken, as the fit's own solver takes it.
    bool solve(PathPoint& point, const Vector& pen, const Vector& eps) const {
        double kkt = std::numeric_limits<double>::infinity();
        double scale = 1.0;
        const auto near = [&]() { return kkt <= 1e-6 * scale; };
        for (int newton = 0; newton < problem.max_newton; ++newton) {
            const Vector& w = point.loss.weights;
            const double w_sum = w.sum();
            if (!std::isfinite(point.objective) || !(w_sum > 0.0)) return false;
            Matrix columns(point.eta.size(), 2);
            columns.col(0) = point.loss.gradient;
            columns.col(1) = w;
            const Matrix block = design.multiply_transpose_block(columns);
            const Vector g_beta = block.col(0) + eps.cwiseProduct(point.beta);
            const double g_a = point.loss.gradient.sum();
            const Vector m = block.col(1) / w_sum;
            const Vector g = g_beta - m * g_a;
            scale = std::max({1.0, pen.maxCoeff(), block.col(0).cwiseAbs().maxCoeff()});
            kkt = std::max(kkt_violation(point.beta, g, pen, problem.lower, problem.upper), std::abs(g_a));
            if (std::isnan(kkt)) return false;
            if (kkt <= problem.tol * scale) return true;
            const Vector center = design.center() + design.scale().cwiseProduct(m);
            const std::shared_ptr<const Design> centred = design.recentred(center);
            Vector next_beta;
            if (!inner_lasso(*centred, w, g, point.beta, pen, eps, problem.lower, problem.upper,
                             std::max(problem.inner_tol * problem.tol * scale, 1e-3 * kkt), next_beta)) {
                return near();
            }
            const Vector step_beta = next_beta - point.beta;
            const double step_a = -g_a / w_sum - m.dot(step_beta);
            const Vector next = point.beta + step_beta;
            const double decrease = g_a * step_a + g_beta.dot(step_beta) +
                                    pen.dot(next.cwiseAbs() - point.beta.cwiseAbs());
            if (!(decrease < 0.0)) return near();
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
                if (t < 1e-12) return near();
            }
        }
        return near();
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
