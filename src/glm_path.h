// The warm-started path of a penalized GLM on a randomized response, for
// the cross-validation of λ.
//
// At each λ of a decreasing grid it solves
//
//     minimise  Σ_i v_i·[b(η_i) − y_i·η_i] + λ·Σ_j (p_j·|β_j| + e_j·β_j²/2)
//     over the intercept a and the slopes β within lower ≤ β ≤ upper,
//     η = o + a + Xd·β,
//
// with b the cumulant of the binomial (log(1 + e^η)) or Poisson (e^η)
// family. y is any real vector: b(η) − yη is convex in η for every real y,
// which is what lets the randomized copy y' = y + ξ'/v, outside the
// family's range, be fitted. Each λ starts from the solution at the one
// before it and takes proximal Newton steps: with working weights
// w = v·b''(η) and gradient g = v∘(b'(η) − y), the intercept is profiled
// out of the quadratic model (the design centred in the w metric, a view of
// the same X) and the slopes of the step minimise the weighted lasso
//
//     ½ sᵀHs − zᵀs + Σ_j λp_j|s_j|,  H = X̌ᵀWX̌ + λ·diag(e),  z = Hβ − (X̌ᵀg + λe∘β − m·Σg),
//
// solved by coordinate descent from β on the columns its strong set keeps. The step is halved until the
// objective falls by a quarter of the decrease the model predicts; the
// point is accepted when the KKT conditions hold to tol times the size of
// their terms.
#ifndef DORVEMAT_GLM_PATH_H
#define DORVEMAT_GLM_PATH_H

#include "design.h"

#include <cstdint>

namespace dorvemat {

enum class PathFamily { binomial, poisson };

struct GlmPathProblem {
    PathFamily family = PathFamily::binomial;
    Vector y;       // length n, any real values
    Vector v;       // length n, prior weights > 0
    Vector offset;  // length n
    Vector lambda;  // decreasing
    Vector pen;     // length p: the l1 penalty of each slope per unit of λ
    Vector eps;     // length p: the ridge of each slope per unit of λ
    Vector lower;   // length p, ≤ 0
    Vector upper;   // length p, ≥ 0
    double intercept = 0.0;  // the intercept-only fit's, where the path starts
    // When set, the first λ is the intercept-only fit (the grid starts where
    // every slope is zero) and the path ends early as glmnet's does: from
    // the min_steps-th λ, once the fraction of the null loss explained
    // exceeds max_ratio or grows by less than min_gain a step (with
    // `poisson_rule`, by less than 10·min_gain·ratio over the last min_steps
    // steps).
    bool early_end = false;
    int min_steps = 5;
    double max_ratio = 0.999;
    double min_gain = 1e-5;
    bool poisson_rule = false;
    double tol = 1e-9;
    // The coordinate descent of a step stops when no update moves a gradient
    // by more than inner_tol·tol times the size of the KKT terms, or 1e-3
    // times the step's KKT violation, whichever is larger: far from the
    // solution a loose step costs little and moves as far (an inexact
    // Newton method whose forcing term falls with the violation).
    double inner_tol = 0.01;
    int max_newton = 20;
};

struct GlmPath {
    Vector intercept;  // one per λ fitted
    Matrix beta;       // p × (λ fitted)
    Vector loss;       // Σ v·[b(η) − yη] at each fit
    double null_loss = 0.0;
    std::int64_t fitted = 0;  // the λ fitted: the path stops at one without a solution
};

// Throws std::invalid_argument for inconsistent lengths.
GlmPath randomized_glm_path(const Design& design, const GlmPathProblem& problem);

}  // namespace dorvemat

#endif
