// Proximal Newton steps for the randomized Cox lasso, all in one call.
//
// The randomized problem is
//
//     minimise  F(β) = L(o + Xdβ) − ωᵀβ + ½ Σ_j ε_j β_j² + Σ_j pen_j |β_j|  over lower ≤ β ≤ upper,
//
// L the negative log partial likelihood (cox.h: Breslow's or Efron's ties,
// strata, entry times), o the offset, Xd the centred and scaled design. At
// the current β, with g = Xdᵀ∇L(η) − ω + ε∘β the gradient of the smooth
// part and w = diag(∇²L(η)) the working weights, the step's slopes b solve
// the weighted lasso
//
//     minimise  ½ bᵀHb − zᵀb + Σ pen_j |b_j|,   H = XdᵀWXd + diag(ε),   z = Hβ − g,
//
// by coordinate descent on the design in place (solver.h), warm started at
// β. Hβ = Xdᵀ(w∘Xdβ) + ε∘β and Xdᵀ∇L share one pass over the design. The
// step is damped until F falls by a quarter of the decrease the model
// predicts, D = gᵀ(b − β) + pen·(|b| − |β|) < 0, so every step is a descent
// step; near the optimum, where D falls below the rounding of F (a sum of n
// terms), the full step is taken. diag(∇²L) is not a bound on Cox's Hessian,
// only an approximation of it, and the steps gain a roughly constant factor
// each (about 6 on the benchmarks' data) where a GLM's exact working weights
// gain quadratically. So the iteration hands over to the caller's exact
// Newton steps on the active set (the polish) as soon as the signs of β are
// the same after two steps and the KKT conditions hold to 1e-3 of their
// scale: from there the polish's Newton steps converge quadratically, and
// should the guessed signs be wrong after all, the polish corrects them or
// fails and the steps go on to the full tolerance (CoxNewtonStart::settle).
//
// Each iteration costs one pass over the design for the gradient, the inner
// solver's passes, and per trial of the line search one product Xdβ over the
// non-zero columns and one O(n) sweep over the risk sets.
#ifndef DORVEMAT_COX_NEWTON_H
#define DORVEMAT_COX_NEWTON_H

#include "cox.h"
#include "design.h"

#include <cstdint>

namespace dorvemat {

struct CoxNewtonProblem {
    Vector offset;      // length n
    Vector omega;       // length p
    Vector pen;         // length p, ≥ 0
    Vector eps;         // length p, ≥ 0
    Vector lower;       // length p, ≤ 0
    Vector upper;       // length p, ≥ 0
    // Xdᵀ(−∇L(o)), the score at β = 0, which the first step reads when it
    // starts from 0 (computed with the randomization's pass over the design).
    Vector null_score;
    // The size of the terms of the KKT conditions, which the tolerances are
    // relative to.
    double kkt_scale = 1.0;
    int max_newton = 100;
};

// Where the steps start: β (inside the box), whether this is the first step
// from β = 0 (its gradient is −(null_score + ω)), whether the steps may stop
// early for the polish once the signs have settled, and the KKT violation
// last known (reported if no step is taken).
struct CoxNewtonStart {
    Vector beta;
    bool first = true;
    bool settle = true;
    double kkt = 0.0;
};

struct CoxNewtonResult {
    Vector beta;
    Vector eta;
    // The largest violation of the KKT conditions at β (NaN when the
    // derivatives are no longer numbers).
    double kkt = 0.0;
    int iterations = 0;
    // Whether the first step's null score is still to be used.
    bool first = true;
    // Stopped at settled signs with kkt ≤ 1e-3·kkt_scale, for the polish.
    bool early = false;
    // The inner solver could not take a step; β is where it failed.
    bool inner_failed = false;
};

// Throws std::invalid_argument for inconsistent lengths.
CoxNewtonResult cox_proximal_newton(const Design& design, const RiskSetsPtr& sets, const CoxNewtonProblem& problem,
                                    CoxNewtonStart start);

// The largest violation of the KKT conditions of the lasso on the box at β,
// given the gradient G of the smooth part: |G_j + pen_j·sign β_j| for a free
// coordinate; for one held at 0, how far −G_j lies outside [−pen_j, pen_j]
// (opened towards a bound at 0); for one at its upper bound, pen_j + G_j;
// at its lower bound, pen_j − G_j; 0 when none is positive, NaN when G has a
// NaN.
double lasso_kkt_violation(const Vector& beta, const Vector& G, const Vector& pen, const Vector& lower,
                           const Vector& upper);

}  // namespace dorvemat

#endif
