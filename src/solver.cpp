#include "solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorvemat {

namespace {

// The fit u = Xd·β over the columns of the design, and the weighted inner
// products x̃_jᵀW·u that coordinate descent needs (W = diag(w), w = 1 when
// no weights are given). Dense (in memory, or a mapped file whose columns
// the design reads in place, decoding bytes): u itself, and
// x̃_jᵀW·u = Σ_i (x_ij − c_j)·w_i·u_i / s_j with the centring applied entry by
// entry. Sparse: u = v + o·1 and
//
//     x̃_jᵀW·u = (Σ_i w_i·x_ij·v_i + o·Σ_i w_i·x_ij − c_j·(wᵀv + o·Σw)) / s_j,
//     u += Δ·x̃_j  ⇔  v += (Δ/s_j)·x_j,  o −= Δ·c_j/s_j,
//
// with the weighted column sums Σ_i w_i·x_ij computed once and wᵀv kept up
// to date, so that both the inner product and the update cost O(nnz of the
// column).
class Fit {
public:
    Fit(const Design& design_, const Vector& weights_)
        : design(design_),
          sparse(design_.sparse_view()),
          center(design_.center()),
          inverse_scale(design_.scale().cwiseInverse()),
          weighted(weights_.size() > 0),
          w(weighted ? weights_ : Vector::Ones(design_.rows())),
          weight_sum(w.sum()),
          v(Vector::Zero(design_.rows())) {
        if (sparse != nullptr && !weighted) {
            // Unweighted, these are the column sums of X, which the design
            // keeps from the pass that gives the diagonal of Q.
            column_sums = &design.column_sums();
        } else if (sparse != nullptr) {
            weighted_column_sums.resize(design.cols());
            const int* start = sparse->outerIndexPtr();
            const int* row = sparse->innerIndexPtr();
            const double* value = sparse->valuePtr();
            for (Eigen::Index j = 0; j < design.cols(); ++j) {
                double sum = 0.0;
                for (int k = start[j]; k < start[j + 1]; ++k) sum += w(row[k]) * value[k];
                weighted_column_sums(j) = sum;
            }
            column_sums = &weighted_column_sums;
        }
    }

    double inner(Eigen::Index j) const {
        if (sparse == nullptr) {
            return design.with_columns([&](auto X) {
                if (!weighted) return ((X(j).array() - center(j)) * v.array()).sum() * inverse_scale(j);
                return ((X(j).array() - center(j)) * w.array() * v.array()).sum() * inverse_scale(j);
            });
        }
        double sum = 0.0;
        if (weighted) {
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) sum += it.value() * w(it.index()) * v(it.index());
        } else {
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) sum += it.value() * v(it.index());
        }
        return (sum + offset * (*column_sums)(j) - center(j) * (wv_sum + weight_sum * offset)) * inverse_scale(j);
    }

    void add(Eigen::Index j, double delta) {
        const double step = delta * inverse_scale(j);
        if (sparse == nullptr) {
            design.with_columns([&](auto X) { v.array() += step * (X(j).array() - center(j)); });
            return;
        }
        for (SparseView::InnerIterator it(*sparse, j); it; ++it) v(it.index()) += step * it.value();
        wv_sum += step * (*column_sums)(j);
        offset -= step * center(j);
    }

    // X̃_AᵀW·X̃_A for a few columns A of a design not sparse: one inner
    // product per pair, each column centred entry by entry as inner() does.
    Matrix gram_block(const std::vector<Eigen::Index>& columns) const {
        const Eigen::Index k = static_cast<Eigen::Index>(columns.size());
        Matrix gram(k, k);
        design.with_columns([&](auto X) {
            Vector weighted_column(design.rows());
            for (Eigen::Index a = 0; a < k; ++a) {
                const Eigen::Index j = columns[static_cast<std::size_t>(a)];
                weighted_column = (X(j).array() - center(j)) * w.array() * inverse_scale(j);
                for (Eigen::Index b = 0; b <= a; ++b) {
                    const Eigen::Index l = columns[static_cast<std::size_t>(b)];
                    gram(a, b) = ((X(l).array() - center(l)) * weighted_column.array()).sum() * inverse_scale(l);
                    gram(b, a) = gram(a, b);
                }
            }
        });
        return gram;
    }

    // XdᵀW·u, one pass over X.
    Vector transpose_product() const {
        Vector u = sparse == nullptr ? v : Vector(v.array() + offset);
        if (weighted) u.array() *= w.array();
        return design.multiply_transpose(u);
    }

    const Vector& weights() const { return w; }
    bool is_sparse() const { return sparse != nullptr; }

private:
    const Design& design;
    const SparseView* sparse;
    const Vector& center;
    const Vector inverse_scale;
    const bool weighted;
    const Vector w;
    const double weight_sum;
    // Σᵢ wᵢ·x_ij: the design's own column sums when unweighted.
    Vector weighted_column_sums;
    const Vector* column_sums = nullptr;
    Vector v;
    double offset = 0.0;
    double wv_sum = 0.0;

public:
    // column_sums may point into this object.
    Fit(const Fit&) = delete;
    Fit& operator=(const Fit&) = delete;
};

class Solver {
public:
    Solver(const Design& design, const LassoProblem& problem_)
        : problem(problem_),
          p(design.cols()),
          fit(design, problem_.weights),
          q((problem_.square_sums.size() > 0 ? problem_.square_sums : design.weighted_square_sums(fit.weights()))
                .array() +
            problem_.eps.array()),
          beta(Vector::Zero(design.cols())),
          gradient(-problem_.z),
          in_working_set(static_cast<std::size_t>(design.cols()), false) {
        double scale = 0.0;
        for (Eigen::Index j = 0; j < p; ++j) {
            if (q(j) > 0.0) scale = std::max(scale, problem.z(j) * problem.z(j) / q(j));
        }
        threshold = problem.tol * scale;
        if (problem.start.size() > 0) {
            for (Eigen::Index j = 0; j < p; ++j) {
                if (problem.start(j) == 0.0) continue;
                beta(j) = problem.start(j);
                fit.add(j, beta(j));
            }
            gradient = problem.start_gradient.size() > 0
                           ? problem.start_gradient
                           : Vector(fit.transpose_product() + problem.eps.cwiseProduct(beta) - problem.z);
        }
    }

    LassoSolution solve() {
        const std::vector<double> path =
            problem.start.size() > 0 ? std::vector<double>{1.0} : multipliers();
        for (const double multiplier : path) solve_at(multiplier);
        return LassoSolution{beta, passes};
    }

private:
    // The multiplier above which every penalised coefficient stays at zero
    // (from β = 0, where ∂ = −z), then a geometric sequence down to 1,
    // without that first point, whose solution is β = 0 with the gradient
    // −z already known. The path only provides warm starts: each point is
    // solved to convergence.
    std::vector<double> multipliers() const {
        double largest = 0.0;
        for (Eigen::Index j = 0; j < p; ++j) {
            if (problem.pen(j) == 0.0) continue;
            const double up = problem.upper(j) > 0.0 ? std::max(problem.z(j), 0.0) : 0.0;
            const double down = problem.lower(j) < 0.0 ? std::max(-problem.z(j), 0.0) : 0.0;
            largest = std::max(largest, std::max(up, down) / problem.pen(j));
        }
        if (!(largest > 1.0)) return {1.0};
        const int steps = static_cast<int>(
            std::min(max_path_points - 1.0, std::ceil(std::log(largest) / std::log(1.0 / path_ratio))));
        std::vector<double> path;
        for (int k = 1; k < steps; ++k) path.push_back(std::exp(std::log(largest) * (1.0 - double(k) / steps)));
        path.push_back(1.0);
        return path;
    }

    // Whether coordinate j, held where it is, violates its optimality
    // condition at multiplier m given the gradient: a coordinate at zero
    // (or at a bound) moves exactly when |∂_j| exceeds its penalty towards
    // a side its box allows.
    bool violates(Eigen::Index j, double multiplier) const {
        const double penalty = problem.pen(j) * multiplier;
        return (-gradient(j) > penalty && problem.upper(j) > 0.0) || (gradient(j) > penalty && problem.lower(j) < 0.0);
    }

    void add_to_working_set(Eigen::Index j) {
        in_working_set[static_cast<std::size_t>(j)] = true;
        working.push_back(j);
    }

    // A working set: the non-zero and the unpenalised coordinates and those
    // whose optimality condition the current gradient violates, the ones
    // that a pass over every coordinate would move from where they stand
    // (others only once these have moved). Coordinate descent
    // cycles over it; then one product Xdᵀu gives the gradient of every
    // coordinate, the violators join the set, and again until there are
    // none. A coordinate outside the set costs nothing but its share of that
    // product, where a strong rule that keeps many near their threshold
    // costs a read of each of their columns per pass.
    void solve_at(double multiplier) {
        working.clear();
        for (Eigen::Index j = 0; j < p; ++j) {
            in_working_set[static_cast<std::size_t>(j)] = false;
            if (beta(j) != 0.0 || problem.pen(j) == 0.0 || violates(j, multiplier)) add_to_working_set(j);
        }
        while (true) {
            converge(working, multiplier);
            gradient = fit.transpose_product() + problem.eps.cwiseProduct(beta) - problem.z;
            count_pass();
            bool violated = false;
            for (Eigen::Index j = 0; j < p; ++j) {
                if (in_working_set[static_cast<std::size_t>(j)] || !violates(j, multiplier)) continue;
                add_to_working_set(j);
                violated = true;
            }
            if (!violated) return;
        }
    }

    // Passes over all of `set`, each followed by passes over its non-zero
    // coordinates until they settle, until a pass over all of `set` moves no
    // coordinate by more than the threshold.
    void converge(const std::vector<Eigen::Index>& set, double multiplier) {
        std::vector<Eigen::Index> active;
        while (true) {
            if (pass(set, multiplier) <= threshold) return;
            active.clear();
            for (const Eigen::Index j : set) {
                if (beta(j) != 0.0) active.push_back(j);
            }
            settle(active, multiplier);
        }
    }

    // Passes over the active coordinates until none moves by more than the
    // threshold. A pass costs O(n) per coordinate, and on correlated columns
    // (the groups an elastic net selects together) the active coordinates
    // can take many passes to settle. Within the active set A the inner
    // products move only with A's coefficients,
    //
    //     x̃_jᵀW·u  changes by  Δ·(X̃_AᵀWX̃_A)_{jk}  when β_k changes by Δ,
    //
    // so after a few plain passes (k/4 of them, at least 2: together about
    // the cost of forming the k×k block) the rest are run on that block at
    // O(k) per coordinate, and the fit u takes the net change of each
    // coefficient once at the end. The updates are the same; only the
    // rounding of the inner products differs.
    void settle(const std::vector<Eigen::Index>& active, double multiplier) {
        const std::size_t plain = std::max<std::size_t>(2, active.size() / 4);
        for (std::size_t k = 0; k < plain; ++k) {
            if (pass(active, multiplier) <= threshold) return;
        }
        if (fit.is_sparse() || active.size() > max_block) {
            while (pass(active, multiplier) > threshold) {
            }
            return;
        }
        settle_on_block(active, multiplier);
    }

    void settle_on_block(const std::vector<Eigen::Index>& active, double multiplier) {
        const Eigen::Index k = static_cast<Eigen::Index>(active.size());
        const Matrix gram = fit.gram_block(active);
        Vector inner(k);
        Vector start(k);
        for (Eigen::Index a = 0; a < k; ++a) {
            inner(a) = fit.inner(active[a]);
            start(a) = beta(active[a]);
        }
        double largest = 0.0;
        do {
            count_pass();
            largest = 0.0;
            for (Eigen::Index a = 0; a < k; ++a) {
                const Eigen::Index j = active[a];
                const double old = beta(j);
                const double updated = minimiser_at(j, multiplier, inner(a));
                if (updated == old) continue;
                if (!std::isfinite(updated)) throw_unbounded();
                const double delta = updated - old;
                beta(j) = updated;
                inner.noalias() += delta * gram.col(a);
                largest = std::max(largest, q(j) * delta * delta);
            }
            if (!std::isfinite(largest)) throw_unbounded();
        } while (largest > threshold);
        for (Eigen::Index a = 0; a < k; ++a) {
            const double delta = beta(active[a]) - start(a);
            if (delta != 0.0) fit.add(active[a], delta);
        }
    }

    // One coordinate update of every member of `set`; returns max q_jj·Δ_j².
    double pass(const std::vector<Eigen::Index>& set, double multiplier) {
        count_pass();
        double largest = 0.0;
        for (const Eigen::Index j : set) {
            const double old = beta(j);
            const double updated = minimiser(j, multiplier);
            if (updated == old) continue;
            if (!std::isfinite(updated)) throw_unbounded();
            const double delta = updated - old;
            beta(j) = updated;
            fit.add(j, delta);
            largest = std::max(largest, q(j) * delta * delta);
        }
        if (!std::isfinite(largest)) throw_unbounded();
        return largest;
    }

    // The coefficients ran off to infinity: with eps = 0, a direction that
    // leaves the fit unchanged, is unpenalised enough and unbounded lowers the
    // objective without end.
    [[noreturn]] static void throw_unbounded() {
        throw std::runtime_error("the lasso objective is unbounded below: with eps = 0 some unpenalised or "
                                 "unbounded direction does not change the fit; give eps > 0, positive pen or "
                                 "finite lower and upper");
    }

    double minimiser(Eigen::Index j, double multiplier) const { return minimiser_at(j, multiplier, fit.inner(j)); }

    // The minimiser in β_j alone given x̃_jᵀW·u.
    double minimiser_at(Eigen::Index j, double multiplier, double inner) const {
        const double penalty = problem.pen(j) * multiplier;
        const double derivative = inner + problem.eps(j) * beta(j) - problem.z(j);
        if (q(j) == 0.0) {
            // Column j is constant after centring and eps = 0: the objective
            // is linear in β_j and its minimum is at a bound, or at 0.
            double target = 0.0;
            if (-derivative > penalty) target = problem.upper(j);
            if (derivative > penalty) target = problem.lower(j);
            if (std::isinf(target)) {
                throw std::runtime_error("the lasso objective is unbounded below: column " + std::to_string(j + 1) +
                                         " of the design is constant after centring, eps = 0 and |z| exceeds its "
                                         "penalty there; give eps > 0, a larger pen or finite lower and upper");
            }
            return target;
        }
        const double r = q(j) * beta(j) - derivative;
        const double shrunk = r > penalty ? r - penalty : (r < -penalty ? r + penalty : 0.0);
        return std::clamp(shrunk / q(j), problem.lower(j), problem.upper(j));
    }

    void count_pass() {
        if (++passes > problem.max_passes) {
            throw std::runtime_error("coordinate descent did not converge within max_passes = " +
                                     std::to_string(problem.max_passes) +
                                     " passes; raise max_passes, or tol, or give eps > 0 if Q is singular");
        }
    }

    static constexpr double path_ratio = 0.5;
    static constexpr double max_path_points = 12.0;
    // The largest active set settled on its Gram block (k² numbers).
    static constexpr std::size_t max_block = 256;

    const LassoProblem& problem;
    const Eigen::Index p;
    Fit fit;
    const Vector q;
    Vector beta;
    Vector gradient;
    std::vector<bool> in_working_set;
    std::vector<Eigen::Index> working;
    double threshold = 0.0;
    std::int64_t passes = 0;
};

}  // namespace

LassoSolution lasso_coordinate_descent(const Design& design, const LassoProblem& problem) {
    const std::int64_t p = design.cols();
    check_length("z", problem.z.size(), p);
    check_length("pen", problem.pen.size(), p);
    check_length("eps", problem.eps.size(), p);
    check_length("lower", problem.lower.size(), p);
    check_length("upper", problem.upper.size(), p);
    if (!(problem.tol >= 0.0) || !std::isfinite(problem.tol)) {
        throw std::invalid_argument("tol must be non-negative and finite");
    }
    if (problem.max_passes < 1) throw std::invalid_argument("max_passes must be at least 1");
    if (!problem.z.allFinite()) throw std::invalid_argument("z must be finite");
    if (problem.weights.size() > 0) {
        check_length("weights", problem.weights.size(), design.rows());
        if (!(problem.weights.array() >= 0.0).all() || !problem.weights.allFinite()) {
            throw std::invalid_argument("weights must be non-negative and finite");
        }
    }
    if (problem.square_sums.size() > 0) {
        check_length("square_sums", problem.square_sums.size(), p);
        if (!(problem.square_sums.array() >= 0.0).all() || !problem.square_sums.allFinite()) {
            throw std::invalid_argument("square_sums must be non-negative and finite");
        }
    }
    if (problem.start_gradient.size() > 0) {
        if (problem.start.size() == 0) throw std::invalid_argument("start_gradient needs a start");
        check_length("start_gradient", problem.start_gradient.size(), p);
        if (!problem.start_gradient.allFinite()) throw std::invalid_argument("start_gradient must be finite");
    }
    if (problem.start.size() > 0) {
        check_length("start", problem.start.size(), p);
        if (!problem.start.allFinite()) throw std::invalid_argument("start must be finite");
        if ((problem.start.array() < problem.lower.array()).any() ||
            (problem.start.array() > problem.upper.array()).any()) {
            throw std::invalid_argument("start must lie within lower and upper");
        }
    }
    for (Eigen::Index j = 0; j < p; ++j) {
        if (!(problem.pen(j) >= 0.0) || !std::isfinite(problem.pen(j))) {
            throw std::invalid_argument("pen must be non-negative and finite");
        }
        if (!(problem.eps(j) >= 0.0) || !std::isfinite(problem.eps(j))) {
            throw std::invalid_argument("eps must be non-negative and finite");
        }
        if (!(problem.lower(j) <= 0.0) || !(problem.upper(j) >= 0.0)) {
            throw std::invalid_argument("lower must be ≤ 0 and upper ≥ 0");
        }
    }
    design.require_readable();
    return Solver(design, problem).solve();
}

}  // namespace dorvemat
