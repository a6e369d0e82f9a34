// The warm-started path of the randomized Cox lasso over a grid of λ, all
// of it in one call: the cross-validation's fits of the full data and of
// every fold.
//
// At λ the problem is
//
//     minimise  F(β) = L(o + Xdβ) − ωᵀβ + ½ Σ_j λε_j β_j² + Σ_j λπ_j |β_j|  over lower ≤ β ≤ upper,
//
// L the negative log partial likelihood (cox.h), o the offset, Xd the centred
// and scaled design, ω = Xdᵀℓ for the randomization's linear term ℓ in η
// (the randomized loss is Ψ(η) = L(η) − ℓᵀη, and ℓᵀη = ℓᵀo + ωᵀβ), π and ε
// the lasso and ridge penalties per unit of λ. Each λ is solved from the
// solution at the previous one, to the KKT conditions at 1e-10 of
// max(1, λ·max π) over all the columns: a faster route to the optimum the
// per-λ proximal Newton steps (cox_newton.h) reach, not another answer.
//
// Why it is faster. Those steps take the diagonal of the Hessian as the
// curvature and gain a roughly constant factor each, over every column of
// the design. Here:
//
//   working set  the steps run on the columns S that are non-zero at some
//                earlier λ, the unpenalized ones and those the sequential
//                strong rule keeps, |G_j| ≥ π_j(2λ_k − λ_{k−1}) with G the
//                gradient at the previous solution (Tibshirani et al.
//                2012). When the steps have converged on S, one pass over
//                the design gives the gradient of every column; any column
//                outside S that violates its KKT condition joins S and the
//                steps go on.
//   exact steps  on S the step's curvature is the exact Hessian
//                Q = XSᵀ·∇²L·XS + diag(λε_S), formed from |S| products of
//                ∇²L (O(n) each, cox.h) and one n×|S| by |S|×n product, and
//                the step b solves the lasso on the quadratic model,
//
//                    minimise  ½ (b − β)ᵀQ(b − β) + gᵀ(b − β) + λπ·|b|  on the box,
//
//                by coordinate descent on Q (|S|² per sweep, no pass over
//                the data) to a KKT accuracy of 1e-3 of the outer one.
//                Fresh, the steps converge quadratically near the optimum.
//                The Hessian is kept from step to step and from λ to λ and
//                formed anew only when a step on it had to be damped or the
//                steps it saves no longer pay for forming it: on the kept
//                one a step costs two products with XS.
//   line search  the step is damped until F falls by a quarter of the
//                decrease the model predicts, D = gᵀ(b − β) + λπ·(|b| − |β|);
//                below the rounding of F the full step is taken.
//
// The path ends as glmnet's does when `own_grid`: from the min_lambdas-th λ
// on, once the fraction of the null loss explained, 1 − Ψ/Ψ(o), passes
// max_ratio or gains less than min_gain from one λ to the next (the λ that
// ends it is kept). The first λ of an own grid is λ_max, where β = 0 solves
// the problem. When the steps fail at a λ (the linear predictor runs off,
// the inner descent stalls, rounding stops them short of the tolerance) the
// path stops before that λ and says so; the caller's other solvers take it
// from there.
#ifndef DORVEMAT_COX_PATH_H
#define DORVEMAT_COX_PATH_H

#include "cox.h"
#include "design.h"

namespace dorvemat {

struct CoxPathProblem {
    Vector offset;      // o, length n
    Vector linear;      // ℓ, length n
    Vector pen;         // π, length p, ≥ 0
    Vector eps;         // ε, length p, ≥ 0
    Vector lower;       // length p, ≤ 0
    Vector upper;       // length p, ≥ 0
    Vector lambda;      // decreasing, > 0
    bool own_grid = false;
    int min_lambdas = 5;
    double max_ratio = 0.999;
    double min_gain = 1e-5;
    int max_newton = 100;
};

struct CoxPathResult {
    Matrix beta;        // p × fitted, the solutions in the units of Xd
    Vector loss;        // Ψ at each fitted λ
    double null_loss;   // Ψ(o)
    int fitted = 0;     // the λ fitted, from the first
    // The steps failed at λ number `fitted` (0-based); false when the path
    // ran to the end of the grid or ended early by the rules above.
    bool failed = false;
};

// Throws std::invalid_argument for inconsistent lengths.
CoxPathResult cox_lasso_path(const Design& design, const RiskSetsPtr& sets, const CoxPathProblem& problem);

}  // namespace dorvemat

#endif
