# Response families of selective_lasso().
#
# A family supplies what differs between a linear model and a generalised
# linear model; the workflow (check, put in standardized units, randomize,
# solve, polish, build the event, infer each target, report) is shared. Like
# R's `stats::family` objects (and glmnet's use of them) a family carries its
# inverse link, variance function and working weights; here it also checks
# the response, puts the data in the units the fit computes in, and produces
# the stage of the fit that the event and the inference read: the polished
# randomized solution together with the Gaussian model of the statistic Z
# (its operator Q, covariance Σ, randomization covariance and the observed
# Z and Z + ω).
#
# gaussian: the linear model of workflow.R (σ estimated or given).
# binomial: logit link, μ = 1/(1 + e^−η), working weights μ(1 − μ), dispersion 1.
# poisson:  log link, μ = e^η, working weights μ, dispersion 1 or estimated by
#           Pearson's statistic (as quasipoisson does).

response_family <- function(family, dispersion) {
  if (!is.character(family) || length(family) != 1 || is.na(family) ||
      !family %in% c("gaussian", "binomial", "poisson")) {
    arg_error("`family` must be \"gaussian\", \"binomial\" or \"poisson\"")
  }
  if (family != "poisson" && !is.null(dispersion)) {
    arg_error("`dispersion` is used only with family = \"poisson\"",
              if (family == "gaussian") " (for a linear model give `sigma`)" else
                " (the binomial dispersion is 1)")
  }
  switch(family,
    gaussian = gaussian_family(),
    binomial = binomial_family(),
    poisson = poisson_family(check_dispersion(dispersion))
  )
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
    check_y = function(y, n) {
      y <- check_response(y, n)
      if (length(unique(y)) == 2) {
        warning("`y` takes only two values: a linear model is being fitted to a binary ",
                "outcome; for a binary outcome use family = \"binomial\"", call. = FALSE)
      }
      y
    },
    units = data_units
  )
}

# The parts the binomial and Poisson families share: canonical links, so the
# working weights are the variances and the score of the slopes is Xᵀ(y − μ).
likelihood_family <- function(name, linkinv, link, variance, nll, glm_family, quasi_family,
                              check_y, dispersion) {
  list(
    name = name, likelihood = TRUE, linkinv = linkinv, link = link, variance = variance,
    nll = nll, glm_family = glm_family, quasi_family = quasi_family, check_y = check_y,
    dispersion = dispersion, units = likelihood_units
  )
}

binomial_family <- function() {
  likelihood_family(
    name = "binomial",
    linkinv = stats::plogis,
    link = stats::qlogis,
    variance = function(mu) mu * (1 - mu),
    # Σ log(1 + e^η) − yη, computed without overflow for large |η|.
    nll = function(y, eta) sum(pmax(eta, 0) + log1p(exp(-abs(eta))) - y * eta),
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
    nll = function(y, eta) sum(exp(eta) - y * eta),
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
# when `standardize = FALSE`.
likelihood_units <- function(x, y, standardize, names) {
  units <- data_units(x, y, standardize, names)
  # The likelihood workflow reweights the design at every Newton step and
  # works on the n x p matrix of X̃.
  units$X <- units$design$columns(seq_len(ncol(x)) - 1L)
  units$penalty_unit <- units$penalty_unit / units$y_scale
  units$y <- y
  units$y_center <- 0
  units$y_scale <- 1
  units
}

# The randomized ℓ1-penalized likelihood fit and the Gaussian model of its
# statistic, in standardized units.
#
# The randomized problem over an unpenalized intercept a and the slopes β is
#
#   minimise  NLL(a, β) + Σ_j pen_j |β_j| − ωᵀβ + (ε/2)‖β‖²  on the box,
#
# pen_j = n·λ·D_j (glmnet's scale: its objective is NLL/n + λ Σ D_j |β_j|).
# ω = X̃ᵀξ with ξ ~ N(0, κ·w₀·I) centred to mean zero, w₀ the working weight
# of the intercept-only model (constant across observations), so
# Cov(ω) = κ·w₀·X̃ᵀX̃ = κ·X̃ᵀW₀X̃: κ times the Fisher information of the slopes
# under the global null, as in the linear model.
likelihood_stage <- function(units, settings) {
  family <- settings$family
  X <- units$X
  y <- units$y
  n <- nrow(X)
  p <- ncol(X)
  unit <- units$penalty_unit
  if (!is.null(settings$sigma)) {
    arg_error("`sigma` is used only with family = \"gaussian\"",
              if (family$name == "poisson") "; for overdispersed counts use `dispersion = \"estimated\"`")
  }
  if (!is.null(settings$tau)) arg_error("`tau` is used only with family = \"gaussian\"; use `kappa`")
  if (settings$solver == "operator") {
    arg_error("`solver = \"", settings$solver, "\"` is used only with family = \"gaussian\"")
  }
  col_ss <- colSums(X^2)
  eps <- settings$ridge * mean(col_ss)
  kappa <- settings$kappa
  w0 <- family$variance(mean(y))
  xi <- stats::rnorm(n, sd = sqrt(kappa * w0))
  xi <- xi - mean(xi)
  omega <- drop(crossprod(X, xi))
  # Under the global null the randomized scores X̃ᵀ(y − ȳ) + ω have variance
  # (1 + κ)·w₀·‖x̃_j‖²; the default λ is the level a pure-noise score rarely
  # exceeds, as for the linear model.
  score_sd <- sqrt((1 + kappa) * w0 * mean(col_ss))
  lambda <- if (!is.null(settings$lambda)) settings$lambda / unit else
    sqrt(2 * log(max(p, 2))) * score_sd / n
  D <- settings$penalty_factor
  bound_unit <- units$x_scale
  problem <- list(X = X, y = y, family = family, xi = xi, omega = omega, lambda = lambda,
                  penalty_factor = D, pen = n * lambda * D, eps = eps,
                  lower = settings$lower * bound_unit, upper = settings$upper * bound_unit)
  sol <- solve_likelihood_lasso(problem)
  refit <- likelihood_refit(X, y, which(sol$beta != 0), family, units$names)
  model <- likelihood_model(problem, sol, refit, kappa, w0)
  problem$design <- new(DesignCpp, X, rep(0, p), rep(1, p))
  list(problem = problem, sol = sol, model = model, lambda = lambda, sigma = model$sigma,
       sigma_method = model$sigma_method, solver = "glmnet")
}

# Objective of the randomized problem at (a, β).
likelihood_objective <- function(problem, a, beta) {
  eta <- a + drop(problem$X %*% beta)
  problem$family$nll(problem$y, eta) + sum(problem$pen * abs(beta)) -
    sum(problem$omega * beta) + problem$eps / 2 * sum(beta^2)
}

# Proximal Newton (IRLS) for the randomized problem. At the current (a, β),
# with η = a + X̃β, μ = μ(η) and working weights w = μ'(η) (canonical link),
# the second-order model of NLL is ½ Σ w_i (z_i − η_i)² with the working
# response z = η + (y − μ)/w. The linear term −ωᵀβ = −ξᵀX̃β (ξ has mean zero,
# so it does not touch the intercept) is absorbed by shifting the working
# response to z + ξ/w. Each step is therefore a weighted lasso, solved by
# glmnet(family = "gaussian", weights = w): glmnet rescales the weights to sum
# to n and minimises ½ Σ w_i (…)² / S + λ_g [(1 − α)/2 ‖β‖² + α Σ D_j |β_j|]
# with S = Σ w, which is 1/S times ours when λ_g = (nλ + ε)/S and
# α = nλ/(nλ + ε). A step that does not decrease the objective is halved.
# The first-order solution then goes to the Newton polish.
solve_likelihood_lasso <- function(problem, max_outer = 100L, tol = 1e-7) {
  X <- problem$X
  y <- problem$y
  family <- problem$family
  n <- nrow(X)
  p <- ncol(X)
  lambda <- problem$lambda
  eps <- problem$eps
  a <- family$link(mean(y))
  beta <- numeric(p)
  value <- likelihood_objective(problem, a, beta)
  alpha <- n * lambda / (n * lambda + eps)
  for (outer in seq_len(max_outer)) {
    eta <- a + drop(X %*% beta)
    mu <- family$linkinv(eta)
    w <- pmax(family$variance(mu), 1e-10)
    z <- eta + (y - mu + problem$xi) / w
    fit <- glmnet::glmnet(X, z, family = "gaussian", weights = w, alpha = alpha,
                          lambda = (n * lambda + eps) / sum(w), intercept = TRUE,
                          standardize = FALSE, penalty.factor = problem$penalty_factor,
                          lower.limits = problem$lower, upper.limits = problem$upper,
                          thresh = 1e-12, maxit = 1e6)
    a_new <- unname(fit$a0[1])
    beta_new <- as.numeric(fit$beta[, 1])
    value_new <- likelihood_objective(problem, a_new, beta_new)
    step <- 1
    while (!(value_new <= value + 1e-12 * abs(value)) && step > 1e-6) {
      step <- step / 2
      a_try <- a + step * (a_new - a)
      beta_try <- beta + step * (beta_new - beta)
      value_try <- likelihood_objective(problem, a_try, beta_try)
      if (value_try <= value_new || !is.finite(value_new)) {
        a_new <- a_try
        beta_new <- beta_try
        value_new <- value_try
      }
    }
    change <- max(abs(c(a_new - a, beta_new - beta)))
    size <- max(1, abs(c(a_new, beta_new)))
    a <- a_new
    beta <- beta_new
    value <- value_new
    if (change <= tol * size) break
  }
  polished <- polish_likelihood_lasso(problem, a, beta)
  polished$iterations <- outer
  polished
}

# The smooth part of the randomized objective, NLL − ωᵀβ + (ε/2)‖β‖², and
# its gradient in the slopes, ∇ = X̃ᵀ(μ − y) − ω + εβ.
likelihood_gradient <- function(problem, a, beta) {
  mu <- problem$family$linkinv(a + drop(problem$X %*% beta))
  list(mu = mu, slopes = drop(crossprod(problem$X, mu - problem$y)) - problem$omega +
         problem$eps * beta, intercept = sum(mu - problem$y))
}

# Exact KKT polish of the randomized likelihood problem, as polish_lasso does
# for the linear model: for a guessed status of every coordinate (free with
# a fixed sign, or held at 0 or at a bound) the stationarity equations of the
# free coordinates and the intercept,
#
#   Σ (μ − y) = 0,   [X̃ᵀ(μ − y)]_j − ω_j + εβ_j + pen_j·sign_j = 0  (j free),
#
# are the gradient of a smooth strictly convex function of (a, β_F), solved by
# damped Newton steps with Hessian [1 X̃_F]ᵀ W [1 X̃_F] + ε on the slopes,
# to rounding accuracy. The held coordinates are then checked against their
# subgradient intervals and the guess is updated (update_lasso_status).
polish_likelihood_lasso <- function(problem, a, beta, zero_tol = 1e-8, max_rounds = 50L) {
  X <- problem$X
  y <- problem$y
  family <- problem$family
  pen <- problem$pen
  lower <- problem$lower
  upper <- problem$upper
  eps <- problem$eps
  p <- ncol(X)
  beta[abs(beta) <= zero_tol] <- 0
  beta <- pmin(pmax(beta, lower), upper)
  status <- coordinate_status(beta, lower, upper)
  sgn <- sign(beta)
  scale <- max(1, abs(problem$omega), pen)
  for (round in seq_len(max_rounds)) {
    free <- which(status == "free")
    held <- status != "free"
    beta[held] <- 0
    beta[status == "lower"] <- lower[status == "lower"]
    beta[status == "upper"] <- upper[status == "upper"]
    face_value <- function(a, beta) {
      likelihood_objective(problem, a, beta) - sum(pen[free] * (abs(beta[free]) - sgn[free] * beta[free]))
    }
    XF <- cbind(1, X[, free, drop = FALSE])
    best <- Inf
    for (newton in seq_len(100)) {
      grad <- likelihood_gradient(problem, a, beta)
      r <- c(grad$intercept, grad$slopes[free] + pen[free] * sgn[free])
      size <- max(abs(r))
      if (size <= 1e-13 * scale || size >= best) break
      best <- size
      w <- family$variance(grad$mu)
      H <- crossprod(XF, XF * w)
      if (length(free)) diag(H)[-1] <- diag(H)[-1] + eps
      step <- -solve(H, r)
      value <- face_value(a, beta)
      t <- 1
      repeat {
        beta_try <- beta
        beta_try[free] <- beta[free] + t * step[-1]
        a_try <- a + t * step[1]
        if (face_value(a_try, beta_try) <= value + 1e-10 * max(1, abs(value)) || t < 1e-8) break
        t <- t / 2
      }
      a <- a_try
      beta <- beta_try
    }
    grad <- likelihood_gradient(problem, a, beta)
    G <- grad$slopes
    update <- update_lasso_status(status, sgn, beta, -G, pen, lower, upper, 1e-9 * scale)
    if (is.null(update)) {
      return(list(beta = beta, intercept = unname(a), mu = grad$mu, gradient = G, rounds = round,
                  kkt = max(kkt_violation(beta, G, pen, lower, upper), abs(grad$intercept))))
    }
    status <- update$status
    sgn <- update$sgn
  }
  stop("the penalized likelihood solution could not be polished to KKT accuracy in ", max_rounds,
       " rounds; try a larger `ridge`", call. = FALSE)
}

# The unpenalized GLM refit on the selected set E (with intercept), as glm()
# computes it, with the refusals a refit can need: a selected variable (or a
# combination of them) that separates the classes of a binary outcome, or a
# fit whose means run to zero, has no finite maximum-likelihood estimate.
likelihood_refit <- function(X, y, E, family, names) {
  check_identifiable(new(DesignCpp, X, rep(0, ncol(X)), rep(1, ncol(X))), E - 1L, integer(0), names)
  design <- cbind(1, X[, E, drop = FALSE])
  warned <- character(0)
  fit <- withCallingHandlers(
    stats::glm.fit(design, y, family = family$glm_family,
                   control = stats::glm.control(epsilon = 1e-12, maxit = 100)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  mu <- fit$fitted.values
  if (family$name == "binomial") {
    single <- E[vapply(E, function(j) {
      x1 <- X[y == 1, j]
      x0 <- X[y == 0, j]
      max(x0) <= min(x1) || max(x1) <= min(x0)
    }, logical(1))]
    if (length(single)) {
      stop("the selected variable(s) ", paste(format_columns(names, single), collapse = ", "),
           " separate the classes of `y` (every case lies on one side of a cut-off), so the ",
           "refit has no finite coefficient; remove the variable(s) from `x` or model them ",
           "otherwise", call. = FALSE)
    }
    if (!fit$converged || any(mu < 1e-10 | mu > 1 - 1e-10)) {
      stop("the selected variables ", paste(format_columns(names, E), collapse = ", "),
           " together separate the classes of `y` (the refit gives fitted probabilities of 0 ",
           "or 1), so the refit has no finite coefficients; use a larger `lambda` or fewer ",
           "variables", call. = FALSE)
    }
  } else if (!fit$converged || any(mu < 1e-10 * mean(y))) {
    stop("the refit of the Poisson model on the selected variables ",
         paste(format_columns(names, E), collapse = ", "),
         " does not converge (fitted means run to zero where the counts are zero), so its ",
         "coefficients are not finite; use a larger `lambda` or fewer variables", call. = FALSE)
  }
  if (length(warned) && !all(grepl("non-integer", warned))) {
    stop("the refit on the selected variables failed: ", warned[1], call. = FALSE)
  }
  list(E = E, intercept = unname(fit$coefficients[1]), beta = unname(fit$coefficients[-1]),
       mu = mu, weights = family$variance(mu), df = length(E) + 1)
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
#   Q = X̌ᵀWX̌ + εI,   Z = X̌ᵀWX̌β̄ + X̌ᵀ(y − μ̄) (+ εβ̄, see below),
#
# exactly the KKT conditions of the linear model with this Q and Z. The
# selection event is therefore affine in Z + ω. Z_E = Q_EE β̄_E and
# Z_{−E} = Q_{−E,E} β̄_E + X̌_{−E}ᵀ(y − μ̄) are smooth functions of the refit
# and the inactive scores, which are jointly asymptotically Gaussian with
# covariance φ·X̌ᵀWX̌ (Σ, φ the dispersion); ω is independent with covariance
# κ·w₀·X̃ᵀX̃. The εβ̄ term (ε is a millionth of the mean diagonal of X̃ᵀX̃) is
# added so that the refit contrast of the linear model returns β̄ exactly:
# the estimate of a selected variable is its coefficient in glm(), and a
# screened-in variable j gets the one-step Newton estimate of its
# coefficient in the refit on E ∪ {j}, which is asymptotically equivalent.
# The randomized data are read as Z_noisy = Qβ̂ − G with G the exact gradient
# of the smooth part at the polished solution, so that the linearized KKT
# conditions hold exactly at the observed point and the data lie in their own
# selection event. Inference runs in units of σ = √φ.
likelihood_model <- function(problem, sol, refit, kappa, w0) {
  X <- problem$X
  y <- problem$y
  family <- problem$family
  n <- nrow(X)
  p <- ncol(X)
  w <- refit$weights
  Xc <- sweep(X, 2, colSums(X * w) / sum(w))
  Q <- new(LinearOp, Xc, w, rep(problem$eps, p))
  Sigma <- new(LinearOp, Xc, w, rep(0, p))
  beta_bar <- numeric(p)
  beta_bar[refit$E] <- refit$beta
  Z <- Q$multiply(beta_bar) + drop(crossprod(Xc, y - refit$mu))
  Z_noisy <- Q$multiply(sol$beta) - sol$gradient
  if (identical(family$dispersion, "estimated")) {
    df <- n - refit$df
    if (df < 1) stop("cannot estimate the dispersion: the refit has no residual degrees of freedom", call. = FALSE)
    phi <- sum((y - refit$mu)^2 / family$variance(refit$mu)) / df
    method <- "Pearson estimate of the dispersion"
  } else {
    phi <- 1
    method <- paste0(family$name, " family, dispersion 1")
  }
  scale <- kappa * w0 / phi
  # ξ_obs: the randomized data in the coordinates of ξ, Z_noisy − Z = X̃ᵀξ_obs
  # up to the εβ̄ term of Z (see randomized_row_space_constraints).
  centre_w <- function(u) u - w / sum(w) * sum(u)
  fitted_change <- drop(Xc %*% (sol$beta - beta_bar))
  xi_obs <- centre_w(w * fitted_change) - (sol$mu - y - problem$xi) + centre_w(refit$mu - y)
  constraints <- function(Z, Z_noisy) {
    if (p < n) {
      noise <- new(LinearOp, X, rep(scale, n), rep(0, p))
      return(new(AffineConstraints, Z, Z_noisy, Sigma, noise))
    }
    # In units of σ = √φ, as selection_inference passes Z and Z_noisy.
    randomized_row_space_constraints(Z, Z_noisy, Sigma, Xc, w, scale, xi_obs / sqrt(phi))
  }
  list(Q = Q, Sigma = Sigma, Z = Z, Z_noisy = Z_noisy, sigma = sqrt(phi), sigma_method = method,
       constraints = constraints)
}

# The contrast records of the Gaussian model of (Z, Z_noisy) when the
# randomization ω = X̃ᵀξ, ξ ~ N(0, s·I) centred, has the singular covariance
# s·X̃ᵀX̃ (p ≥ n), where the library's generic conjugate-gradient solve of
# s·X̃ᵀX̃·c = w cannot reach its machine-precision stopping rule. The record
# is that of AffineConstraints: θ̂ = vᵀZ, w = Σv = Cov(Z, θ̂), a noise
# statistic θ̄ with Cov(θ̄, ω) = w and variance a, and Z and ω each split into
# their regression on their statistic plus an independent remainder. Here Σ
# is the weighted Gram matrix X̌ᵀWX̌ with X̌ = X̃ − 1mᵀ, m = X̃ᵀw/Σw, so
# w = X̃ᵀt with t = P·W·X̌v, P the projection u ↦ u − (w/Σw)·1ᵀu; t sums to
# zero. Then θ̄ = tᵀξ/s has Cov(θ̄, X̃ᵀξ) = X̃ᵀt = w and variance a = ‖t‖²/s,
# in closed form, with no solve. When X̃ has rank n − 1 (generic for p ≥ n)
# θ̄ equals cᵀω for the minimum-norm solution c, the statistic the library
# computes when it converges; otherwise it is still a valid noise statistic.
randomized_row_space_constraints <- function(Z, Z_noisy, Sigma, Xc, w, s, xi_obs) {
  omega <- Z_noisy - Z
  list(compute_contrast = function(v) {
    fitted <- w * drop(Xc %*% v)
    t <- fitted - w / sum(w) * sum(fitted)
    cov <- Sigma$multiply(v)
    b <- sum(v * cov)
    a <- sum(t^2) / s
    theta_hat <- sum(v * Z)
    bar_theta <- sum(t * xi_obs) / s
    gamma <- cov / b
    bar_gamma <- cov / a
    list(gamma = gamma, bar_gamma = bar_gamma, bar_s = sqrt(a),
         n_o = Z - gamma * theta_hat, bar_n_o = omega - bar_gamma * bar_theta,
         theta_hat = theta_hat, bar_theta = bar_theta, splitting_variance = a + b,
         splitting_estimator = theta_hat - bar_theta, naive_variance = b)
  })
}

# True targets of a likelihood fit for a true mean vector: the coefficients
# of the refit on E (or E ∪ {j} for a screened-in variable j) at the
# population, the root of the refit's score equations Σ x_i (μ_i − m_i(β)) = 0
# with the true means μ in place of y; glm.fit with the quasi family solves
# them for a non-integer "response". On the original scale of x.
likelihood_targets <- function(object, mean, x) {
  if (object$family == "binomial" && any(mean <= 0 | mean >= 1)) {
    arg_error("`mean` must be probabilities strictly between 0 and 1 for a binomial fit")
  }
  if (object$family == "poisson" && any(mean <= 0)) {
    arg_error("`mean` must be positive for a Poisson fit")
  }
  family <- if (object$family == "binomial") stats::quasibinomial() else stats::quasipoisson()
  type <- object$table$type
  E <- object$variables[type == "selected"]
  coefficients <- function(cols) {
    fit <- stats::glm.fit(cbind(1, x[, cols, drop = FALSE]), mean, family = family,
                          control = stats::glm.control(epsilon = 1e-12, maxit = 100))
    unname(fit$coefficients[-1])
  }
  out <- numeric(length(type))
  if (length(E)) out[type == "selected"] <- coefficients(E)
  for (k in which(type == "screened")) {
    out[k] <- coefficients(c(E, object$variables[k]))[length(E) + 1]
  }
  stats::setNames(out, object$table$variable)
}
