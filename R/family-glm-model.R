# What the binomial and Poisson families share beyond their members
# (family-glm.R): the refit on the selected set, the large-sample Gaussian
# model of the statistic, the contrast records of a randomization in the row
# space of the design, and the true values of the targets.

# The unpenalized GLM refit on the selected set E (with intercept, prior
# weights and offset), as glm() computes it, with the refusals a refit can
# need. A maximum-likelihood estimate that is not finite shows as glm()
# shows it: fitted probabilities numerically 0 or 1 (or fitted rates
# numerically 0), within 10 units of rounding, together with scores that do
# not vanish. A strong effect with overlapping classes, or counts of any
# size, has a finite estimate, which IRLS reaches; its convergence is judged
# by the score, standardized by the information, since the relative change of
# the deviance that glm.fit watches stops shrinking at the rounding of a sum
# of large terms. Only the selected columns of X̃ are formed.
#
# The estimate does not change when every prior weight is multiplied by one
# constant, but glm.fit's default start does: it starts from
# μ = (v·y + ½)/(v + 1), within 1/v of 0 or 1 for large weights, and from
# there IRLS can run off to fitted probabilities of 0 or 1 that look like
# separation. It also starts from g(μ), ignoring the offset, so that one
# large offset puts its row far from the start. So IRLS runs on the weights
# divided by their mean, from the intercept-only fit (with the offset), and
# the convergence is judged on that scale; the working weights and the
# information are then those of the weights as given.
likelihood_refit <- function(design, y, E, family, names, weights = rep(1, length(y)),
                             offset = numeric(length(y))) {
  XE <- cbind(1, design$columns(E - 1L))
  relative <- weights / mean(weights)
  irls <- function(start) {
    fit <- tryCatch(suppressWarnings(
      stats::glm.fit(XE, y, weights = relative, start = start, offset = offset, family = family$glm_family,
                     control = stats::glm.control(epsilon = 1e-12, maxit = 100))
    ), error = function(e) NULL)
    if (!is.null(fit) && all(is.finite(fit$coefficients))) fit$coefficients
  }
  start <- c(family$null_intercept(y, relative, offset), numeric(length(E)))
  coefficients <- irls(NULL)
  if (is.null(coefficients)) coefficients <- irls(start)
  # R's family objects clamp the mean a rounding away from its limits (and
  # dμ/dη with it) once |η| > 30, so that a row with a large offset has a
  # working weight of the wrong size and IRLS stops short of the root of the
  # score, or fails. Newton steps with the exact derivatives in η finish it
  # (a few), or make the whole fit from the intercept-only one.
  steps <- 3L
  if (is.null(coefficients)) {
    coefficients <- start
    steps <- 50L
  }
  eta <- drop(XE %*% coefficients) + offset
  for (step in seq_len(steps)) {
    if (!all(is.finite(eta))) break
    d <- family$derivatives(y, eta, relative)
    move <- tryCatch(solve(crossprod(XE, XE * d$weights), -drop(crossprod(XE, d$gradient))),
                     error = function(e) NULL)
    if (is.null(move) || !all(is.finite(move))) break
    coefficients <- coefficients + move
    eta <- drop(XE %*% coefficients) + offset
    if (max(abs(move)) <= 1e-12 * (1 + max(abs(coefficients)))) break
  }
  fit <- list(coefficients = coefficients, linear.predictors = eta)
  mu <- family$linkinv(eta)
  w <- weights * family$variance(mu)
  score <- drop(crossprod(XE, relative * (y - mu)))
  information <- colSums(XE^2 * relative * family$variance(mu))
  converged <- all(is.finite(fit$coefficients)) &&
    all(abs(score) <= 1e-6 * sqrt(information) + 1e-10 * colSums(abs(XE * relative * y)))
  family$refit_check(XE, y, weights, mu, converged, E, names, fit$linear.predictors - offset, offset)
  list(E = E, intercept = unname(fit$coefficients[1]), beta = unname(fit$coefficients[-1]),
       eta = fit$linear.predictors, mu = mu, weights = w, df = length(E) + 1)
}

# The Gaussian model of the statistic, by the large-sample argument for
# ℓ1-penalized likelihoods.
#
# Let (ā, β̄) be the refit on E (β̄ zero off E), μ̄ its means and W = diag(w)
# its working weights. The intercept is a nuisance parameter, profiled out:
# with the design centred in the W metric, X̌ = X̃ − 1·mᵀ, m = X̃ᵀw / Σw, the
# information of the slopes is X̌ᵀWX̌. Near the refit the score of the slopes
# with the intercept at its optimum for β is X̃ᵀ(y − μ(β)) ≈ X̌ᵀ(y − μ̄) −
# X̌ᵀWX̌(β − β̄), so the KKT conditions of the randomized problem,
#
#   X̃ᵀ(μ(β̂) − y) − ω + εβ̂ + s = 0,   s in the subdifferential of Σ pen_j|β_j|,
#
# read, to first order, Qβ̂ − (Z + ω) + s = 0 with
#
#   Q = X̌ᵀWX̌ + εI,   Z = X̌ᵀWX̌β̄ + X̌ᵀ(y − μ̄),
#
# exactly the KKT conditions of the linear model with this Q and Z. The
# selection event is therefore affine in Z + ω. Z_E = X̌_EᵀWX̌_E β̄_E and
# Z_{−E} = X̌_{−E}ᵀWX̌_E β̄_E + X̌_{−E}ᵀ(y − μ̄) are smooth functions of the refit
# and the inactive scores, which are jointly asymptotically Gaussian with
# covariance φ·X̌ᵀWX̌ (Σ, φ the dispersion); ω is independent with covariance
# κ times the null information. The refit contrast Σ_EE⁻¹ e_k on Z_E (see
# target_contrasts()) returns β̄ exactly: the estimate of a selected variable
# is its coefficient in glm(), and a screened-in variable j gets the
# one-step Newton estimate of its coefficient in the refit on E ∪ {j}, which
# is asymptotically equivalent. With prior weights v every residual is
# weighted by v and W = v·V(μ̄); an offset only moves the linear predictor.
# The randomized data are read as Z_noisy = Qβ̂ − G with G the exact gradient
# of the smooth part at the polished solution, so that the linearized KKT
# conditions hold exactly at the observed point and the data lie in their own
# selection event. Inference runs in units of σ = √φ.
#
# The noise statistic of a contrast (see randomized_row_space_constraints())
# is read off the randomization actually drawn, ξ, so that it is exactly
# N(0, a) and independent of the data, as the selective law takes it. In the
# coordinates of ξ the randomized data are Z_noisy − Z = X̃ᵀ(ξ + ρ), with
#
#   ρ = W·X̌(β̂ − β̄) − v∘(μ̂ − μ̄),
#
# the remainder of the linearization between the refit and the randomized
# solution (1ᵀρ = 0 by the two intercepts' score equations). ρ is of second
# order in η̂ − η̄, but it is not small: the penalty shrinks β̂ well away from
# β̄, and for the logit ρ_i ≈ −½·v_i·μ̄_i(1 − μ̄_i)(1 − 2μ̄_i)(η̂_i − η̄_i)², up
# to the multiple of w that makes it sum to zero: of one sign wherever μ̄ is
# on one side of ½. Read through ξ + ρ, as an earlier
# version did, θ̄ = Σ t_i(ξ_i + ρ_i)/r_i carried Σ t_iρ_i/r_i, a systematic
# shift of a fifth of its standard deviation on average on correlated
# logistic designs with n = 300 (up to half of it), which made the selective
# intervals conservative and the null p-values lean towards 1. ρ stays in the
# part of Z_noisy − Z that the inference conditions on (ω − γ̄θ̄), which still
# holds the observed data in their own event.
likelihood_model <- function(problem, sol, refit, kappa) {
  design <- problem$design
  y <- problem$y
  v <- problem$weights
  family <- problem$family
  n <- problem$n
  p <- problem$p
  w <- refit$weights
  # X̌ = X̃ − 1·mᵀ with X̃ = (x − 1cᵀ)·diag(1/s) is (x − 1(c + s∘m)ᵀ)·diag(1/s):
  # the same x, held in place, with the centre moved to the weighted means.
  # Its Gram operators X̌ᵀWX̌ (+ εI) share it.
  centred_at <- function(weights) {
    m <- design$multiply_transpose(weights) / sum(weights)
    recentred_design(design, problem$units$x_center + problem$units$x_scale * m)
  }
  weighted <- centred_at(w)
  Q <- weighted$gram(w, problem$eps)
  Sigma <- weighted$gram(w, 0)
  beta_bar <- numeric(p)
  beta_bar[refit$E] <- refit$beta
  Z <- Sigma$multiply(beta_bar) + weighted$multiply_transpose(v * (y - refit$mu))
  Z_noisy <- Q$multiply(sol$beta) - sol$gradient
  if (identical(family$dispersion, "estimated")) {
    df <- n - refit$df
    if (df < 1) stop("cannot estimate the dispersion: the refit has no residual degrees of freedom", call. = FALSE)
    phi <- sum(v * (y - refit$mu)^2 / family$variance(refit$mu)) / df
    method <- "Pearson estimate of the dispersion"
  } else {
    phi <- 1
    method <- paste0(family$family, " family, dispersion 1")
  }
  # The randomization's variances κ·d_i in units of σ² = φ, and ξ, as drawn,
  # in the same units (as selection_inference passes Z and Z_noisy).
  r <- kappa * problem$null_weights / phi
  constraints <- function(Z, Z_noisy) {
    randomized_row_space_constraints(Z, Z_noisy, weighted, w, r, problem$xi / sqrt(phi))
  }
  list(Q = Q, Sigma = Sigma, Z = Z, Z_noisy = Z_noisy, sigma = sqrt(phi), sigma_method = method,
       refit = refit, score_design = weighted,
       gram_block = function(S) {
         XS <- weighted$columns(S)
         crossprod(XS, XS * w)
       },
       constraints = constraints)
}

# The contrast records of the Gaussian model of (Z, Z_noisy) when the
# randomization ω = X̃ᵀξ, ξ ~ N(0, R) with R = diag(r) and centred so that
# 1ᵀξ = 0, has the singular covariance X̃ᵀ(R − rrᵀ/Σr)X̃ (p ≥ n), where the
# library's generic conjugate-gradient solve of that covariance times c = w
# cannot reach its machine-precision stopping rule. The record is that of
# AffineConstraints: θ̂ = vᵀZ, w = Σv = Cov(Z, θ̂), a noise statistic θ̄ with
# Cov(θ̄, ω) = w and variance a, and Z and ω each split into their regression
# on their statistic plus an independent remainder. Here Σ is the weighted
# Gram matrix X̌ᵀWX̌ with X̌ = X̃ − 1mᵀ, m = X̃ᵀw/Σw, so w = X̃ᵀt with
# t = W·X̌v, which sums to zero. Then θ̄ = Σ t_i ξ_i / r_i has
# Cov(θ̄, X̃ᵀξ) = X̃ᵀ(R − rrᵀ/Σr)R⁻¹t = X̃ᵀt = w and variance a = Σ t_i²/r_i,
# in closed form, with no solve. When X̃ has rank n − 1 (generic for p ≥ n)
# ξ is determined by ω and 1ᵀξ = 0, and θ̄ is the statistic the library
# computes when it converges; otherwise it is still a valid noise statistic.
# `xi` is ξ as drawn (see likelihood_model() for why not the randomized data
# Z_noisy − Z in its coordinates); `weighted` is the design X̌;
# Σv = X̌ᵀ(W·X̌v) reuses the product W·X̌v.
#
# compute_contrasts() makes the records of a block of contrasts at once: the
# products X̌V through the few columns the contrasts touch, and X̌ᵀ(W·X̌V) in
# one pass over x, whatever the number of targets.
randomized_row_space_constraints <- function(Z, Z_noisy, weighted, w, r, xi) {
  omega <- Z_noisy - Z
  records <- function(V, fitted) {
    t <- fitted - outer(w / sum(w), colSums(fitted))
    cov <- weighted$multiply_transpose_block(fitted)
    lapply(seq_len(ncol(V)), function(k) row_space_record(V[, k], t[, k], cov[, k], Z, omega, r, xi))
  }
  list(compute_contrast = function(v) {
    fitted <- w * weighted$multiply(v)
    t <- fitted - w / sum(w) * sum(fitted)
    row_space_record(v, t, weighted$multiply_transpose(fitted), Z, omega, r, xi)
  }, compute_contrasts = function(etas) {
    XV <- contrast_block_products(weighted, etas)
    if (is.null(XV)) return(NULL)
    records(dense_contrasts(etas), w * XV)
  })
}

# The products X̃V of a block of contrasts V (p × k, sparse or dense) through
# the columns they touch, read once for all of them; NULL when they touch
# more than `limit` columns, too many to form (the caller then takes the
# contrasts one by one, with products over x in place).
contrast_block_products <- function(design, etas, limit = 500L) {
  V <- dense_contrasts(etas)
  touched <- which(rowSums(V != 0 | is.na(V)) > 0)
  if (length(touched) > limit) return(NULL)
  if (!length(touched)) return(matrix(0, design$rows(), ncol(V)))
  design$columns(touched - 1L) %*% V[touched, , drop = FALSE]
}

# The record of a contrast v from t (with Σv = X̃ᵀt) and cov = Σv: the noise
# statistic θ̄ = Σ t_i ξ_i / r_i with variance a = Σ t_i²/r_i, the
# estimate vᵀZ with variance b = vᵀΣv, and the regressions of Z and ω on them.
row_space_record <- function(v, t, cov, Z, omega, r, xi) {
  contrast_record(v, cov, sum(t^2 / r), sum(t * xi / r), Z, omega)
}

# The contrast record of θ̂ = vᵀZ with cov = Cov(Z, θ̂) and a noise statistic
# θ̄ of variance a with Cov(θ̄, ω) = cov: the estimate's variance b = vᵀcov
# and the regressions of Z and ω on θ̂ and θ̄. The model's records and the
# sandwich's (robust_model()) differ only in cov, a and θ̄.
contrast_record <- function(v, cov, a, bar_theta, Z, omega) {
  b <- sum(v * cov)
  theta_hat <- sum(v * Z)
  gamma <- cov / b
  bar_gamma <- cov / a
  list(gamma = gamma, bar_gamma = bar_gamma, bar_s = sqrt(a),
       n_o = Z - gamma * theta_hat, bar_n_o = omega - bar_gamma * bar_theta,
       theta_hat = theta_hat, bar_theta = bar_theta, splitting_variance = a + b,
       splitting_estimator = theta_hat - bar_theta, naive_variance = b)
}

# True targets of a likelihood fit for a true mean vector: the coefficients
# of the refit on E (or E ∪ {j} for a screened-in variable j) at the
# population, the root of the refit's score equations Σ v_i x_i (μ_i − m_i(β)) = 0
# with the true means μ in place of y; glm.fit with the quasi family solves
# them for a non-integer "response". On the original scale of x.
#
# A user contrast Σ_k c_k β_k names reported variables; its estimate is
# Σ_k c_k β̂_k with β̂_k the reported coefficients (user_contrasts() divides
# each weight by the column scale s_k, and the report multiplies the
# standardized coefficient by 1/s_k, y having no unit here), so its target
# is the same combination of the true coefficients, Σ_k c_k θ_k.
likelihood_targets <- function(object, mean, x) {
  family <- fit_family(object)
  if (!family$validmu(mean)) arg_error(family$labels$mean)
  model_targets(object, function(cols) {
    fit <- stats::glm.fit(cbind(1, as.matrix(x[, cols, drop = FALSE])), mean, family = family$quasi_family,
                          weights = if (is.null(object$weights)) rep(1, length(mean)) else object$weights,
                          offset = object$offset,
                          control = stats::glm.control(epsilon = 1e-12, maxit = 100))
    unname(fit$coefficients[-1])
  })
}
