# Response families of selective_lasso().
#
# A family is one object that carries what differs between families, and
# nothing else; the stages of workflow-stages.R (randomize, solve, polish,
# model) and the event and inference are shared. Like R's `stats::family`
# objects (and glmnet's use of them) a family carries its inverse link,
# dμ/dη, variance and negative log-likelihood, from which the working
# weights and the proximal Newton steps follow; here it also checks the
# response, puts the data in the units the fit computes in, gives the
# intercept-only fit that the randomization is scaled at, refits on the
# selected variables (glm.fit) and simulates responses for design_check().
#
# gaussian: identity link, unit variance: one Newton step is exact, the refit
#           is least squares, σ² (estimated or given) plays the dispersion.
# binomial: logit link, μ = 1/(1 + e^−η), working weights μ(1 − μ), dispersion 1.
# poisson:  log link, μ = e^η, working weights μ, dispersion 1 or estimated by
#           Pearson's statistic (as quasipoisson does).
# cox:      survival times (right-censored or (start, stop], strata), the
#           negative log partial likelihood with Efron's or Breslow's ties,
#           no intercept (the partial likelihood does not change when a
#           constant is added to η), dispersion 1; its Hessian in η is not
#           diagonal (see src/cox.h and cox_model()).
#
# Every family gives, through `derivatives(y, eta, weights)`, the gradient
# of its negative log-likelihood in η and the working weights the proximal
# Newton steps use: the exact diagonal Hessian v·μ'(η) of a GLM, the
# diagonal of the Cox Hessian (as glmnet's coxnet uses it), whose line
# search still makes every step a descent step; a family whose Hessian is
# not diagonal also gives it as an n × n operator (`hessian`), which the
# polish and the model use exactly. `intercept` says whether the model has
# one, which the stages profile out.

response_family <- function(family, dispersion, ties = NULL) {
  family <- family_name(family)
  if (!is.character(family) || length(family) != 1 || is.na(family) ||
      !family %in% c("gaussian", "binomial", "poisson", "cox")) {
    arg_error("`family` must be \"gaussian\", \"binomial\", \"poisson\" or \"cox\"")
  }
  if (family != "poisson" && !is.null(dispersion)) {
    arg_error("`dispersion` is used only with family = \"poisson\"",
              if (family == "gaussian") " (for a linear model give `sigma`)" else
                paste0(" (the ", family, " dispersion is 1)"))
  }
  if (family != "cox" && !is.null(ties)) arg_error("`ties` is used only with family = \"cox\"")
  switch(family,
    gaussian = gaussian_family(),
    binomial = binomial_family(),
    poisson = poisson_family(check_dispersion(dispersion)),
    cox = if (is.null(ties)) cox_family() else cox_family(ties)
  )
}

# R's family objects, as glm() and glmnet take them (binomial(), poisson(),
# gaussian(), or the functions themselves), name the family they stand for.
# The randomized problem and its inference are written for the canonical
# link, where the working weights are the variances and the score of the
# slopes is Xᵀ(y − μ); a family object with another link is refused by name.
family_name <- function(family) {
  if (is.function(family)) family <- tryCatch(family(), error = function(e) NULL)
  if (!inherits(family, "family")) return(family)
  canonical <- c(gaussian = "identity", binomial = "logit", poisson = "log")
  if (!family$family %in% names(canonical)) {
    arg_error("`family` ", family$family, "() is not supported: use gaussian(), binomial() or poisson()",
              if (family$family == "quasipoisson") " (for overdispersed counts, poisson() with `dispersion = \"estimated\"`)")
  }
  if (family$link != canonical[[family$family]]) {
    arg_error("`family` ", family$family, "(link = \"", family$link, "\") is not supported: the fit needs ",
              "the canonical link, ", family$family, "(link = \"", canonical[[family$family]], "\")")
  }
  family$family
}

check_dispersion <- function(dispersion) {
  if (is.null(dispersion)) return(1)
  if (identical(dispersion, "estimated")) return("estimated")
  if (is.numeric(dispersion) && length(dispersion) == 1 && !is.na(dispersion) && dispersion == 1) return(1)
  arg_error("`dispersion` must be 1 (the Poisson variance, the default) or \"estimated\" ",
            "(Pearson's estimate, for overdispersed counts)")
}

gaussian_family <- function() {
  list(
    name = "gaussian",
    likelihood = FALSE,
    intercept = TRUE,
    # The identity link with unit variance: the working weights are the prior
    # weights and the loss is half the weighted residual sum of squares.
    identity = TRUE,
    linkinv = function(eta) eta,
    mu_eta = function(eta) rep(1, length(eta)),
    nll = function(y, eta, weights) sum(weights * (y - eta)^2) / 2,
    derivatives = function(y, eta, weights) list(gradient = weights * (eta - y), weights = weights, mu = eta),
    null_intercept = function(y, weights, offset) sum(weights * (y - offset)) / sum(weights),
    simulate = function(mean, noise_sd, weights = NULL, observed = NULL) {
      simulate_response("gaussian", mean, noise_sd, weights)
    },
    check_y = function(y, n) {
      y <- check_response(y, n)
      if (length(unique(y)) == 2) {
        warning("`y` takes only two values: a linear model is being fitted to a binary ",
                "outcome; for a binary outcome use family = \"binomial\"", call. = FALSE)
      }
      y
    },
    # An offset is a known part of the mean: the linear model is fitted to
    # y minus the offset.
    units = function(x, y, standardize, names, weights = NULL, offset = NULL, moments = NULL) {
      units <- data_units(x, if (is.null(offset)) y else y - offset, standardize, names, weights, moments)
      units$offset <- if (is.null(offset)) numeric(length(y)) else offset
      units
    }
  )
}

# The parts the binomial and Poisson families share: canonical links, so the
# working weights are the variances and the score of the slopes is Xᵀ(y − μ).
likelihood_family <- function(name, linkinv, link, variance, nll, mu_eta, glm_family, quasi_family,
                              check_y, dispersion) {
  list(
    name = name, likelihood = TRUE, identity = FALSE, intercept = TRUE, linkinv = linkinv, link = link,
    variance = variance,
    simulate = function(mean, noise_sd = NULL, weights = NULL, observed = NULL) simulate_response(name, mean),
    nll = nll, mu_eta = mu_eta, glm_family = glm_family, quasi_family = quasi_family,
    check_y = check_y, dispersion = dispersion, units = likelihood_units,
    # The gradient in η, v∘(μ − y), and the Hessian's diagonal v·μ'(η).
    derivatives = function(y, eta, weights) {
      mu <- linkinv(eta)
      list(gradient = weights * (mu - y), weights = weights * mu_eta(eta), mu = mu)
    },
    # The intercept-only fit: the root of Σ v(μ(o + a) − y) = 0.
    null_intercept = function(y, weights, offset) {
      if (all(offset == 0)) return(link(sum(weights * y) / sum(weights)))
      fit <- stats::glm.fit(rep(1, length(y)), y, weights = weights, offset = offset,
                            family = quasi_family, control = stats::glm.control(epsilon = 1e-12, maxit = 100))
      unname(fit$coefficients)
    }
  )
}

binomial_family <- function() {
  likelihood_family(
    name = "binomial",
    linkinv = stats::plogis,
    link = stats::qlogis,
    variance = function(mu) mu * (1 - mu),
    # Σ v·(log(1 + e^η) − yη), computed without overflow for large |η|.
    nll = function(y, eta, weights) sum(weights * (pmax(eta, 0) + log1p(exp(-abs(eta))) - y * eta)),
    # dμ/dη = μ(1 − μ), computed from η so that it underflows to 0 only
    # where μ is within rounding of 0 or 1.
    mu_eta = function(eta) exp(-abs(eta)) / (1 + exp(-abs(eta)))^2,
    glm_family = stats::binomial(),
    quasi_family = stats::quasibinomial(),
    check_y = binomial_response,
    dispersion = 1
  )
}

poisson_family <- function(dispersion) {
  likelihood_family(
    name = "poisson",
    linkinv = exp,
    link = log,
    variance = function(mu) mu,
    nll = function(y, eta, weights) sum(weights * (exp(eta) - y * eta)),
    mu_eta = exp,
    glm_family = stats::poisson(),
    quasi_family = stats::quasipoisson(),
    check_y = poisson_response,
    dispersion = dispersion
  )
}

# 0/1 numbers, a logical or a two-level factor (the second level is the
# event, as in glm).
binomial_response <- function(y, n) {
  expected <- "for family = \"binomial\" `y` must be 0/1 numbers, TRUE/FALSE or a factor with two levels"
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (is.factor(y)) {
    if (nlevels(y) != 2) {
      arg_error(expected, "; it is a factor with ", nlevels(y), " levels")
    }
    levels <- levels(y)
    y <- as.numeric(y == levels[2])
  } else if (is.logical(y)) {
    y <- as.numeric(y)
  } else if (!is.numeric(y) || !is.null(dim(y))) {
    arg_error(expected, "; it is ", class(y)[1])
  }
  if (length(y) != n) arg_error("`y` has length ", length(y), " but `x` has ", n, " rows")
  if (anyNA(y)) arg_error("`y` contains NA (first at position ", which(is.na(y))[1], ")")
  bad <- which(!y %in% c(0, 1))
  if (length(bad)) {
    arg_error(expected, "; it has the value ", format(y[bad[1]]), " at position ", bad[1])
  }
  if (all(y == y[1])) {
    arg_error("`y` has only one class (every value is ", y[1], "): there is nothing to classify")
  }
  as.numeric(y)
}

poisson_response <- function(y, n) {
  expected <- "for family = \"poisson\" `y` must be counts (non-negative whole numbers)"
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (!is.numeric(y) || !is.null(dim(y))) arg_error(expected, "; it is ", class(y)[1])
  if (length(y) != n) arg_error("`y` has length ", length(y), " but `x` has ", n, " rows")
  if (anyNA(y)) arg_error("`y` contains NA or NaN (first at position ", which(is.na(y))[1], ")")
  bad <- which(!is.finite(y) | y < 0 | y != round(y))
  if (length(bad)) {
    arg_error(expected, "; it has the value ", format(y[bad[1]]), " at position ", bad[1])
  }
  if (all(y == 0)) arg_error("`y` is zero for every observation: there is no count to model")
  if (all(y == y[1])) arg_error("`y` is constant: there is nothing to explain")
  as.numeric(y)
}

# Standardized units for a likelihood family: the columns of x as for the
# linear model, y unchanged (it is not centred or scaled: the intercept is
# fitted, and the likelihood has no unit of y). The negative log-likelihood
# has no unit either, so λ converts only through the common column scale
# when `standardize = FALSE`. The design X̃ is the one held by data_units
# over x in place, dense or sparse; it is never formed.
likelihood_units <- function(x, y, standardize, names, weights = NULL, offset = NULL, moments = NULL) {
  units <- data_units(x, y, standardize, names, weights, moments)
  units$offset <- if (is.null(offset)) numeric(length(y)) else offset
  units$penalty_unit <- units$penalty_unit / units$y_scale
  units$y <- y
  units$y_center <- 0
  units$y_scale <- 1
  units
}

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
likelihood_refit <- function(design, y, E, family, names, weights = rep(1, length(y)),
                             offset = numeric(length(y))) {
  check_identifiable(design, E - 1L, integer(0), names)
  XE <- cbind(1, design$columns(E - 1L))
  fit <- suppressWarnings(
    stats::glm.fit(XE, y, weights = weights, offset = offset, family = family$glm_family,
                   control = stats::glm.control(epsilon = 1e-12, maxit = 100))
  )
  mu <- fit$fitted.values
  w <- weights * family$variance(mu)
  score <- drop(crossprod(XE, weights * (y - mu)))
  information <- colSums(XE^2 * w)
  converged <- all(is.finite(fit$coefficients)) &&
    all(abs(score) <= 1e-6 * sqrt(information) + 1e-10 * colSums(abs(XE * weights * y)))
  limit <- 10 * .Machine$double.eps
  if (family$name == "binomial") {
    single <- E[vapply(seq_along(E), function(k) {
      x1 <- XE[y == 1 & weights > 0, k + 1]
      x0 <- XE[y == 0 & weights > 0, k + 1]
      max(x0) <= min(x1) || max(x1) <= min(x0)
    }, logical(1))]
    if (length(single)) {
      stop("the selected variable(s) ", paste(format_columns(names, single), collapse = ", "),
           " separate the classes of `y` (every case lies on one side of a cut-off), so the ",
           "refit has no finite coefficient; remove the variable(s) from `x` or model them ",
           "otherwise", call. = FALSE)
    }
    if (!converged || any(mu < limit | mu > 1 - limit)) {
      stop("the selected variables ", paste(format_columns(names, E), collapse = ", "),
           " together separate the classes of `y` (the refit gives fitted probabilities ",
           "numerically 0 or 1), so the refit has no finite coefficients; use a larger `lambda` ",
           "or fewer variables", call. = FALSE)
    }
  } else if (!converged || any(mu < limit)) {
    stop("the refit of the Poisson model on the selected variables ",
         paste(format_columns(names, E), collapse = ", "),
         " does not converge (fitted means run to zero where the counts are zero), so its ",
         "coefficients are not finite; use a larger `lambda` or fewer variables", call. = FALSE)
  }
  list(E = E, intercept = unname(fit$coefficients[1]), beta = unname(fit$coefficients[-1]),
       mu = mu, weights = w, df = length(E) + 1)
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
  n <- design$rows()
  p <- design$cols()
  w <- refit$weights
  # X̌ = X̃ − 1·mᵀ with X̃ = (x − 1cᵀ)·diag(1/s) is (x − 1(c + s∘m)ᵀ)·diag(1/s):
  # the same x, held in place, with the centre moved to the weighted means.
  # Its Gram operators X̌ᵀWX̌ (+ εI) share it.
  centred_at <- function(weights) {
    m <- design$multiply_transpose(weights) / sum(weights)
    new(DesignCpp, problem$x, design$center() + design$scale() * m, design$scale())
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
    method <- paste0(family$name, " family, dispersion 1")
  }
  # The randomization's variances κ·d_i in units of σ² = φ, and ξ, as drawn,
  # in the same units (as selection_inference passes Z and Z_noisy).
  r <- kappa * problem$null_weights / phi
  constraints <- function(Z, Z_noisy) {
    randomized_row_space_constraints(Z, Z_noisy, weighted, w, r, problem$xi / sqrt(phi))
  }
  list(Q = Q, Sigma = Sigma, Z = Z, Z_noisy = Z_noisy, sigma = sqrt(phi), sigma_method = method,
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
randomized_row_space_constraints <- function(Z, Z_noisy, weighted, w, r, xi) {
  omega <- Z_noisy - Z
  list(compute_contrast = function(v) {
    fitted <- w * weighted$multiply(v)
    t <- fitted - w / sum(w) * sum(fitted)
    row_space_record(v, t, weighted$multiply_transpose(fitted), Z, omega, r, xi)
  })
}

# The record of a contrast v from t (with Σv = X̃ᵀt) and cov = Σv: the noise
# statistic θ̄ = Σ t_i ξ_i / r_i with variance a = Σ t_i²/r_i, the
# estimate vᵀZ with variance b = vᵀΣv, and the regressions of Z and ω on them.
row_space_record <- function(v, t, cov, Z, omega, r, xi) {
  b <- sum(v * cov)
  a <- sum(t^2 / r)
  theta_hat <- sum(v * Z)
  bar_theta <- sum(t * xi / r)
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
  if (object$family == "binomial" && any(mean <= 0 | mean >= 1)) {
    arg_error("`mean` must be probabilities strictly between 0 and 1 for a binomial fit")
  }
  if (object$family == "poisson" && any(mean <= 0)) {
    arg_error("`mean` must be positive for a Poisson fit")
  }
  family <- if (object$family == "binomial") stats::quasibinomial() else stats::quasipoisson()
  model_targets(object, function(cols) {
    fit <- stats::glm.fit(cbind(1, as.matrix(x[, cols, drop = FALSE])), mean, family = family,
                          weights = if (is.null(object$weights)) rep(1, length(mean)) else object$weights,
                          offset = object$offset,
                          control = stats::glm.control(epsilon = 1e-12, maxit = 100))
    unname(fit$coefficients[-1])
  })
}

# The targets of a fit from its family's population coefficients of the
# model on a set of columns (`coefficients(cols)`): those of the selected
# set, each screened-in variable's in the model on the set plus itself, and
# the user contrasts of these.
model_targets <- function(object, coefficients) {
  type <- object$table$type
  E <- object$variables[type == "selected"]
  out <- numeric(length(type))
  if (length(E)) out[type == "selected"] <- coefficients(E)
  for (k in which(type == "screened")) {
    out[k] <- coefficients(c(E, object$variables[k]))[length(E) + 1]
  }
  out[type == "contrast"] <- contrast_targets(object, out)
  stats::setNames(out, object$table$variable)
}

# The true values of the user contrasts of a fit from those of its
# variables' rows: Σ_k c_k θ_k over the reported variables the contrast
# names, matched to the rows by name as user_contrasts() matches them.
contrast_targets <- function(object, targets) {
  rows <- which(object$table$type == "contrast")
  if (!length(rows)) return(numeric(0))
  weights <- object$contrasts
  if (is.null(weights)) {
    arg_error("`object` does not record the weights of its contrasts (it was made by an earlier ",
              "version of dorvemat); refit it to compute their targets")
  }
  variables <- object$table$type != "contrast"
  reported <- object$table$variable[variables]
  targets <- targets[variables]
  vapply(object$table$variable[rows], function(label) {
    w <- weights[[label]]
    sum(w * targets[match(names(w), reported)])
  }, numeric(1), USE.NAMES = FALSE)
}
