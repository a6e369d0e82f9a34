# The Gaussian model of the statistic Z that the event and the inference
# read, in units of σ (see selection_inference()).
#
# For the linear model it is exact: Z = X̃ᵀVỹ (the randomization's pass gave
# it) with covariance σ²·X̃ᵀVX̃, Q = X̃ᵀVX̃ + εI, Z + ω the randomized data, and
# Cov(ω) = κσ²X̃ᵀVX̃ (or τ²I).
#
# For a likelihood it is the large-sample model at the refit on the selected
# set E. Let (ā, β̄) be the refit (β̄ zero off E), μ̄ its means and W = v·V(μ̄)
# its working weights. The intercept is a nuisance parameter, profiled out:
# with the design centred in the W metric, X̌ = X̃ − 1·mᵀ, m = X̃ᵀw / Σw, the
# information of the slopes is X̌ᵀWX̌. Near the refit the score of the slopes
# with the intercept at its optimum for β is X̃ᵀ(v∘(y − μ(β))) ≈
# X̌ᵀ(v∘(y − μ̄)) − X̌ᵀWX̌(β − β̄), so the KKT conditions of the randomized
# problem,
#
#   X̃ᵀ(v∘(μ(β̂) − y)) − ω + εβ̂ + s = 0,   s in the subdifferential of Σ pen_j|β_j|,
#
# read, to first order, Qβ̂ − (Z + ω) + s = 0 with
#
#   Q = X̌ᵀWX̌ + εI,   Z = X̌ᵀWX̌β̄ + X̌ᵀ(v∘(y − μ̄)),
#
# exactly the KKT conditions of the linear model with this Q and Z. The
# selection event is therefore affine in Z + ω. Z_E = X̌_EᵀWX̌_E β̄_E and
# Z_{−E} = X̌_{−E}ᵀWX̌_E β̄_E + X̌_{−E}ᵀ(v∘(y − μ̄)) are smooth functions of the
# refit and the inactive scores, which are jointly asymptotically Gaussian
# with covariance φ·X̌ᵀWX̌ (Σ, φ the dispersion); ω is independent with
# covariance κ times the null information. The refit contrast Σ_EE⁻¹ e_k on
# Z_E (see target_contrasts()) returns β̄ exactly: the estimate of a selected
# variable is its coefficient in glm(), and a screened-in variable j gets the
# one-step Newton estimate of its coefficient in the refit on E ∪ {j}, which
# is asymptotically equivalent. The randomized data are read as
# Z_noisy = Qβ̂ − G with G the exact gradient of the smooth part at the
# polished solution, so that the linearized KKT conditions hold exactly at
# the observed point and the data lie in their own selection event.
model_stage <- function(problem, sol, randomization, sigma) {
  # The refit's coefficients are identifiable only when the selected columns
  # are linearly independent: checked here once, before any family refits.
  check_identifiable(problem$design, sol$status$E, integer(0), problem$units$names)
  model <- problem$family$model(problem, sol, randomization, sigma)
  # A robust variance replaces the working model's covariances of the
  # estimates (robust.R); the default keeps the model's.
  if (!is.null(problem$variance)) model <- robust_model(problem, model, randomization)
  new_stage("model", model, c("Q", "Sigma", "Z", "Z_noisy", "sigma", "refit", "gram_block", "constraints"))
}
