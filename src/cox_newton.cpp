#include "cox_newton.h"

#include "solver.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace dorvemat {

double lasso_kkt_violation(const Vector& beta, const Vector& G, const Vector& pen, const Vector& lower,
                           const Vector& upper) {
    double worst = 0.0;
    for (Eigen::Index j = 0; j < beta.size(); ++j) {
        const double b = beta(j), g = G(j);
        if (std::isnan(g)) return std::numeric_limits<double>::quiet_NaN();
        double excess;
        if (b == 0.0) {
            if (std::abs(g) <= pen(j)) continue;
            // The score −g against [−pen, pen], a side opened where 0 is also
            // the bound on that side (the box then holds the coordinate).
            const double hi = upper(j) <= 0.0 ? std::numeric_limits<double>::infinity() : pen(j);
            const double lo = lower(j) >= 0.0 ? -std::numeric_limits<double>::infinity() : -pen(j);
            excess = std::max(-g - hi, lo + g);
        } else if (b >= upper(j)) {
            excess = pen(j) + g;
        } else if (b <= lower(j)) {
            excess = pen(j) - g;
        } else {
            excess = std::abs(g + (b > 0.0 ? pen(j) : -pen(j)));
        }
        if (std::isnan(excess)) return std::numeric_limits<double>::quiet_NaN();
        worst = std::max(worst, excess);
    }
    return worst;
}

namespace {

// The randomized objective F at β, given the partial likelihood at its
// linear predictor.
double objective(const CoxPartialLikelihood& likelihood, const Vector& beta, const CoxNewtonProblem& problem) {
    return likelihood.value() + problem.pen.dot(beta.cwiseAbs()) - problem.omega.dot(beta) +
           problem.eps.dot(beta.cwiseProduct(beta)) / 2.0;
}

// A linear predictor more than 40 units from the offset (a factor e^40 on
// the relative hazard) is beyond any finite effect data can show: the
// descent is running off towards infinity, held only by the ridge.
bool saturated(const Vector& eta, const Vector& offset) { return (eta - offset).cwiseAbs().maxCoeff() > 40.0; }

// What a Newton step reads of the design at β, in one pass over it: Xdᵀ∇L,
// Xdᵀ(w∘Xdβ) and the weighted sums of squares Σ_i w_i·x̃_ij² (the diagonal of
// XdᵀWXd, which the inner solver would otherwise make another pass for).
// For x in memory or in a file each column is centred entry by entry (as
// Design's own products do) and meets the three while it is in cache; a
// general block product would first copy a panel of centred columns, which
// for two vectors costs more than the products themselves.
struct StepProducts {
    Vector gradient;
    Vector curvature;
    Vector square_sums;
};

StepProducts step_products(const Design& design, const Vector& gradient, const Vector& w, const Vector& fitted) {
    const Vector w_fitted = w.cwiseProduct(fitted);
    if (design.is_sparse()) {
        Matrix U(gradient.size(), 2);
        U.col(0) = gradient;
        U.col(1) = w_fitted;
        const Matrix block = design.multiply_transpose_block(U);
        return {block.col(0), block.col(1), design.weighted_square_sums(w)};
    }
    design.require_readable();
    const Eigen::Index p = design.cols();
    StepProducts result{Vector(p), Vector(p), Vector(p)};
    const Vector& center = design.center();
    const Vector& scale = design.scale();
    Vector centred(design.rows());
    design.with_columns([&](auto X) {
        for (Eigen::Index j = 0; j < p; ++j) {
            centred = X(j).array() - center(j);
            const double inverse = 1.0 / scale(j);
            result.gradient(j) = centred.dot(gradient) * inverse;
            result.curvature(j) = centred.dot(w_fitted) * inverse;
            result.square_sums(j) = (centred.array().square() * w.array()).sum() * (inverse * inverse);
        }
    });
    return result;
}

}  // namespace

CoxNewtonResult cox_proximal_newton(const Design& design, const RiskSetsPtr& sets, const CoxNewtonProblem& problem,
                                    CoxNewtonStart start) {
    const std::int64_t n = design.rows(), p = design.cols();
    check_length("offset", problem.offset.size(), n);
    check_length("the risk sets", sets->size(), n);
    for (const Vector* v : std::initializer_list<const Vector*>{&problem.omega, &problem.pen, &problem.eps,
                                                                &problem.lower, &problem.upper, &problem.null_score,
                                                                &start.beta}) {
        check_length("a vector of the coefficients", v->size(), p);
    }
    const double scale = problem.kkt_scale;
    CoxNewtonResult result;
    result.first = start.first;
    result.kkt = start.kkt;
    Vector beta = std::move(start.beta);
    Vector eta = problem.offset + design.multiply(beta);
    auto likelihood = std::make_unique<const CoxPartialLikelihood>(sets, eta);
    double value = objective(*likelihood, beta, problem);
    std::vector<signed char> last_signs, signs(static_cast<std::size_t>(p));
    bool have_last = false;
    const auto finish = [&]() {
        result.beta = std::move(beta);
        result.eta = std::move(eta);
        return result;
    };
    for (int newton = 0; newton < problem.max_newton; ++newton) {
        const Vector& w = likelihood->diagonal();
        if (!(w.sum() > 0.0)) break;
        Vector g, H_beta, square_sums;
        if (result.first) {
            g = -(problem.null_score + problem.omega);
            H_beta = Vector::Zero(p);
            result.first = false;
        } else {
            // Xdβ is the linear predictor less the offset.
            StepProducts products = step_products(design, likelihood->gradient(), w, eta - problem.offset);
            g = products.gradient - problem.omega + problem.eps.cwiseProduct(beta);
            H_beta = products.curvature + problem.eps.cwiseProduct(beta);
            square_sums = std::move(products.square_sums);
        }
        result.kkt = lasso_kkt_violation(beta, g, problem.pen, problem.lower, problem.upper);
        // Derivatives that are no longer numbers: the linear predictor has
        // left the range where the partial likelihood can be computed.
        if (std::isnan(result.kkt)) return finish();
        if (result.kkt <= 1e-10 * scale) break;
        // Once the signs have settled near the optimum, the polish's exact
        // Newton steps on the active set finish faster than more proximal
        // steps on the diagonal of the Hessian (see the header).
        for (Eigen::Index j = 0; j < p; ++j) {
            signs[static_cast<std::size_t>(j)] = static_cast<signed char>((beta(j) > 0.0) - (beta(j) < 0.0));
        }
        result.early = start.settle && result.kkt <= 1e-3 * scale && have_last && signs == last_signs;
        if (result.early) break;
        last_signs = signs;
        have_last = true;

        LassoProblem inner;
        inner.z = H_beta - g;
        inner.pen = problem.pen;
        inner.eps = problem.eps;
        inner.lower = problem.lower;
        inner.upper = problem.upper;
        // Unit weights take the solver's unweighted path.
        if (!(w.array() == 1.0).all()) inner.weights = w;
        inner.square_sums = std::move(square_sums);
        // At β the inner problem's gradient Hβ − z is g itself.
        if (!(beta.array() == 0.0).all()) {
            inner.start = beta;
            inner.start_gradient = g;
        }
        Vector b;
        try {
            b = lasso_coordinate_descent(design, inner).beta;
        } catch (const std::exception&) {
            // Coordinate descent stalls where H is nearly singular along a
            // direction the penalty leaves almost free; the caller takes the
            // steps with its other solvers.
            result.inner_failed = true;
            return finish();
        }
        ++result.iterations;
        const Vector step = b - beta;
        const double decrease = g.dot(step) + problem.pen.dot(b.cwiseAbs() - beta.cwiseAbs());
        if (!(decrease < 0.0)) break;
        // Below the rounding of F Armijo's test cannot see the decrease: the
        // full step is then taken, as it is exact to second order.
        const bool exact = -decrease <= 1e-10 * std::max(1.0, std::abs(value));
        double t = 1.0;
        Vector trial_beta, trial_eta;
        std::unique_ptr<const CoxPartialLikelihood> trial;
        double trial_value = 0.0;
        for (;;) {
            trial_beta = beta + t * step;
            trial_eta = problem.offset + design.multiply(trial_beta);
            trial = std::make_unique<const CoxPartialLikelihood>(sets, trial_eta);
            trial_value = objective(*trial, trial_beta, problem);
            if (std::isfinite(trial_value) && (exact || trial_value <= value + 0.25 * t * decrease)) break;
            t /= 2.0;
            if (t < 1e-12) break;
        }
        if (t < 1e-12) break;
        beta = std::move(trial_beta);
        eta = std::move(trial_eta);
        likelihood = std::move(trial);
        value = trial_value;
        if (saturated(eta, problem.offset)) break;
    }
    return finish();
}

}  // namespace dorvemat
