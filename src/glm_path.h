// The lasso path of a binomial or Poisson likelihood for a response that is
// not one of the family (a randomized copy y' of y, which may be negative or
// above 1), computed as glmnet computes the path of a GLM given as a family
// object: iteratively reweighted least squares at each λ, each weighted
// least-squares problem by coordinate descent, warm started along λ.
//
// In the standardized design X̃ (columns centred at their weighted means and,
// when asked, scaled to unit weighted standard deviation), with the prior
// weights w normalised to sum 1, the point of the path at λ minimises
//
//     Q(a, β) = D(a + X̃β + o)/2 + λ·Σ_j D_j·(α|β_j| + (1 − α)β_j²/2)
//
// over lower_j ≤ β_j ≤ upper_j, D(η) = Σ w_i·d(y'_i, μ_i) the deviance of the
// family evaluated at y' (d = 2[b(η) − y'η] up to a constant per observation)
// and D_j the penalty factors scaled to sum to p. The iterates, and not only
// the optimum, are glmnet's: the same working response and weights, the
// same step halving when the objective runs off, increases or leaves the
// family's domain, the same stopping rules (relative change of Q below epsnr,
// at most mxitnr steps) and the same warm state of the coordinate descent
// (active set, strong set, passes) carried from one step and one λ to the
// next. A cross-validated λ chosen on these paths is then the one chosen on
// glmnet's, including where the randomized loss runs off at small λ and the
// paths end early or stop short of the optimum.
#ifndef DORVEMAT_GLM_PATH_H
#define DORVEMAT_GLM_PATH_H

#include "operators.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dorvemat {

enum class GlmPathFamily { binomial, poisson };

// glmnet's control constants (glmnet.control()) and the thresholds of the
// coordinate descent (glmnet()'s thresh and maxit).
struct GlmPathControl {
    double big = 9.9e35;
    double devmax = 0.999;
    double fdev = 1e-5;
    double epsnr = 1e-6;
    int mnlam = 5;
    int mxitnr = 25;
    double thresh = 1e-7;
    int maxit = 100000;
};

struct GlmPathProblem {
    GlmPathFamily family = GlmPathFamily::binomial;
    Vector y;             // the response of the rows (y')
    Vector weights;       // prior weights of the rows, normalised to sum 1
    Vector offset;        // zero when there is none
    double alpha = 1.0;
    Vector vp;            // penalty factors, scaled to sum to p
    std::vector<int> ju;  // 1 for a column that may enter, 0 for an excluded one
    Vector lower, upper;  // bounds in the standardized units (±big for none)
    Vector lambda;        // the grid (decreasing), its first λ solved at `big`
    Vector mu_start;      // the fitted means the first λ starts from
    double null_deviance = 1.0;  // the deviance of the null model, D_null
    GlmPathControl control;
};

struct GlmPathResult {
    Vector lambda;       // the λ fitted (a prefix of the problem's)
    Vector a0;           // intercepts in the standardized design
    Matrix beta;         // p × λ, coefficients of the standardized design
    Vector dev_ratio;    // 1 − D/D_null at each λ
    std::vector<std::string> warnings;  // glmnet's warnings, each once
    int failed_at = 0;   // the λ (from 1) whose coordinate descent ran out of passes, 0 if none
};

// The weighted means and variances of the columns of x over `rows` (0-based),
// with weights w normalised to sum 1: m_j = Σ w_i x_ij, v_j = Σ w_i (x_ij − m_j)²,
// a variance below 10 machine epsilons read as 0 (a constant column).
void glm_path_moments(const double* x, std::int64_t nrow, std::int64_t ncol, const std::vector<int>& rows,
                      const Vector& weights, Vector& mean, Vector& variance);

// The standardized design of the rows: (x_ij − m_j)/s_j.
Matrix glm_path_design(const double* x, std::int64_t nrow, std::int64_t ncol, const std::vector<int>& rows,
                       const Vector& mean, const Vector& scale);

// λ_max of the path's grid: the largest |x̃_jᵀr|/D_j over the columns that
// may enter, r = w∘(y − μ)·μ'(η)/V(μ) the score of the start, divided by
// max(α, 0.001).
double glm_path_lambda_max(const Matrix& x, const GlmPathProblem& problem, const Vector& mu);

// glmnet's grid: `n` values from λ_max down to λ_max·ratio, equally spaced
// in log λ.
Vector glm_path_grid(double lambda_max, int n, double ratio);

// The path over problem.lambda, ended early once the fraction of the null
// deviance explained passes devmax or gains too little (for the Poisson
// family, over the last mnlam λ); throws std::runtime_error with glmnet's
// message where glmnet stops with an error.
GlmPathResult glm_path(const Matrix& x, const GlmPathProblem& problem);

}  // namespace dorvemat

#endif
