// Coordinate descent for the randomized lasso on a shared design.
//
// Solves
//
//     minimise  ½·βᵀQβ − zᵀβ + Σ_j pen_j·|β_j|   subject to  lower ≤ β ≤ upper,
//     Q = Xdᵀ·W·Xd + diag(ε),
//
// with Xd the implicitly centred and scaled design, W = diag(w) row
// weights (all 1 unless given) and ε ≥ 0 a ridge per coordinate (a constant
// one for the lasso; the elastic net adds its quadratic penalty
// λ_j·(1 − α)·β_j²/2 to it, so that its l2 part is a ridge on the diagonal of
// Q and its l1 part is pen), reading X in place: no copy of X, no Gram
// matrix; the memory above X is O(n + p). With weights the problem is the
// inner step of a proximal Newton method for a likelihood: W the working
// weights, and Xd centred in the W metric so that the intercept is profiled
// out.
//
// The algorithm is glmnet's with "naive" updates. The fit u = Xd·β is kept
// up to date; the partial derivative of the smooth part is
//
//     ∂_j = x̃_jᵀW·u + ε_j·β_j − z_j,
//
// and, with q_jj = x̃_jᵀW·x̃_j + ε_j the diagonal of Q, the exact minimiser of the
// objective in β_j alone is
//
//     β_j ← clip(S(q_jj·β_j − ∂_j, pen_j) / q_jj, lower_j, upper_j),
//
// S the soft-thresholding operator (clipping is exact because the objective
// is convex in β_j and lower_j ≤ 0 ≤ upper_j); then u += Δ·x̃_j. A dense column
// costs O(n) per coordinate, centred entry by entry. For a sparse X the fit is
// held as u = v + o·1 with v updated only on the stored rows of a column and
// the centring folded into the scalar offset o, so that both the inner product
// and the update cost O(nnz of the column).
//
// Warm starts: the penalty vector is scaled by a decreasing multiplier from
// the value at which the first coefficient leaves zero down to 1. At each
// multiplier coordinate descent cycles over a working set (the non-zero
// coordinates and those whose optimality condition fails at the current
// point: a pass over all of them, then passes over the non-zero ones until
// they settle, and again); then the optimality conditions of every other
// coordinate are checked from one product Xdᵀu and the violators added. A
// sparse column's unweighted sums come from the design, which keeps them
// with the diagonal of Q, so that an unweighted fit makes no pass of its
// own beyond those products.
#ifndef DORVEMAT_SOLVER_H
#define DORVEMAT_SOLVER_H

#include "design.h"

#include <cstdint>

namespace dorvemat {

struct LassoSolution {
    Vector beta;
    // Coordinate passes, over all the coordinates being cycled or over the
    // non-zero ones, summed over the warm-start path; the optimality checks
    // of the other coordinates count as passes too.
    std::int64_t passes = 0;
};

struct LassoProblem {
    Vector z;      // length p
    Vector pen;    // length p, non-negative and finite
    Vector eps;    // length p, non-negative and finite: the ridge of each coordinate
    Vector lower;  // length p, ≤ 0, may be −∞
    Vector upper;  // length p, ≥ 0, may be +∞
    // Converged when no coordinate moves by more than Δ with
    // q_jj·Δ² > tol·max_j z_j²/q_jj (the largest decrease a single coordinate
    // could give from zero, which makes tol scale-free).
    double tol = 1e-18;
    std::int64_t max_passes = 100000;
    // Row weights w ≥ 0 (length n), or empty for unit weights.
    Vector weights;
    // A starting point (length p, inside the box), or empty for β = 0. A
    // start is taken to be near the solution: it is solved at the final
    // penalty at once, without the warm-start path.
    Vector start;
    // What a caller may already hold from its own pass over X, each saving
    // the solver a pass (empty when not given): the weighted column sums of
    // squares Σ_i w_i·x̃_ij², the diagonal of XdᵀWXd (length p), and the
    // gradient Q·start − z of the smooth part at the start (length p; given
    // only with a start).
    Vector square_sums;
    Vector start_gradient;
};

// Throws std::invalid_argument for inconsistent lengths or bounds, and
// std::runtime_error when the passes run out or the objective is unbounded
// below (ε_j = 0 with a zero-penalty direction of Q's null space, say).
LassoSolution lasso_coordinate_descent(const Design& design, const LassoProblem& problem);

}  // namespace dorvemat

#endif
