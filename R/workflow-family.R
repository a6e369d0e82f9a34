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
# when `standardize = FALSE`. The design X̃ is the one held by data_units
# over x in place, dense or sparse; it is never formed.
likelihood_units <- function(x, y, standardize, names) {
  units <- data_units(x, y, standardize, names)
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
  design <- units$design
  y <- units$y
  n <- design$rows()
  p <- design$cols()
  unit <- units$penalty_unit
  if (!is.null(settings$sigma)) {
    arg_error("`sigma` is used only with family = \"gaussian\"",
              if (family$name == "poisson") "; for overdispersed counts use `dispersion = \"estimated\"`")
  }
  if (!is.null(settings$tau)) arg_error("`tau` is used only with family = \"gaussian\"; use `kappa`")
  if (settings$solver == "operator") {
    arg_error("`solver = \"", settings$solver, "\"` is used only with family = \"gaussian\"")
  }
  # Column sums of squares of X̃: n·sd_j²/s_j², known without a pass over x.
  col_ss <- n * (units$x_sd / units$x_scale)^2
  eps <- settings$ridge * mean(col_ss)
  kappa <- settings$kappa
  w0 <- family$variance(mean(y))
  xi <- stats::rnorm(n, sd = sqrt(kappa * w0))
  xi <- xi - mean(xi)
  omega <- design$multiply_transpose(xi)
  # Under the global null the randomized scores X̃ᵀ(y − ȳ) + ω have variance
  # (1 + κ)·w₀·‖x̃_j‖²; the default λ is the level a pure-noise score rarely
  # exceeds, as for the linear model.
  score_sd <- sqrt((1 + kappa) * w0 * mean(col_ss))
  lambda <- if (!is.null(settings$lambda)) settings$lambda / unit else
    sqrt(2 * log(max(p, 2))) * score_sd / n
  D <- settings$penalty_factor
  bound_unit <- units$x_scale
  problem <- list(design = design, x = units$x, y = y, family = family, xi = xi, omega = omega,
                  lambda = lambda, penalty_factor = D, pen = n * lambda * D, eps = eps,
                  lower = settings$lower * bound_unit, upper = settings$upper * bound_unit)
  sol <- solve_likelihood_lasso(problem)
  refit <- likelihood_refit(design, y, which(sol$beta != 0), family, units$names)
  model <- likelihood_model(problem, sol, refit, kappa, w0)
  list(problem = problem, sol = sol, model = model, lambda = lambda, sigma = model$sigma,
       sigma_method = model$sigma_method, solver = "glmnet")
}

# Objective of the randomized problem at (a, β). The product X̃β reads only
# the columns of the non-zero coefficients.
likelihood_objective <- function(problem, a, beta) {
  eta <- a + problem$design$multiply(beta)
  problem$family$nll(problem$y, eta) + sum(problem$pen * abs(beta)) -
    sum(problem$omega * beta) + problem$eps / 2 * sum(beta^2)
}

# The smooth part of the randomized objective, NLL − ωᵀβ + (ε/2)‖β‖², and
# its gradient in the slopes, ∇ = X̃ᵀ(μ − y) − ω + εβ: one pass over x.
likelihood_gradient <- function(problem, a, beta) {
  mu <- problem$family$linkinv(a + problem$design$multiply(beta))
  list(mu = mu, slopes = problem$design$multiply_transpose(mu - problem$y) - problem$omega +
         problem$eps * beta, intercept = sum(mu - problem$y))
}

# The randomized problem is solved on a working set of columns S and
# checked on all of them. The solution is sparse, and it is the solution of
# the full problem exactly when every coordinate outside S satisfies its
# KKT condition at 0 (the objective is strictly convex for ε > 0): −∇_j in
# [−pen_j, pen_j], one-sided where a bound is 0. Violators join S and the
# working problem is solved again from the current point; S only grows, so
# this ends. S starts with the unpenalized columns and those whose score at
# the intercept-only fit, −∇_j(a₀, 0) = X̃ᵀ(y − ȳ) + ω, is at least
# `start_ratio` (three quarters) of its penalty. Each pass over all of x is
# then a gradient, and glmnet sees only the n × |S| columns of the working
# set (kept sparse for a sparse x). The first-order solution goes to the
# Newton polish, which makes the KKT conditions exact on all columns.
solve_likelihood_lasso <- function(problem, max_outer = 100L, tol = 1e-7, start_ratio = 0.75) {
  design <- problem$design
  y <- problem$y
  family <- problem$family
  p <- design$cols()
  pen <- problem$pen
  a <- family$link(mean(y))
  beta <- numeric(p)
  score <- -likelihood_gradient(problem, a, beta)$slopes
  ratio <- ifelse(pen == 0, Inf, abs(score) / pen)
  working <- ratio >= start_ratio
  hi <- ifelse(problem$upper > 0, pen, Inf)
  lo <- ifelse(problem$lower < 0, -pen, -Inf)
  steps <- 0L
  repeat {
    S <- which(working)
    fit <- solve_working_set(problem, S, a, beta[S], max_outer, tol)
    steps <- steps + fit$iterations
    a <- fit$intercept
    beta[] <- 0
    beta[S] <- fit$beta
    score <- -likelihood_gradient(problem, a, beta)$slopes
    violated <- !working & (score > hi | score < lo)
    if (!any(violated)) break
    working <- working | violated
  }
  polished <- polish_likelihood_lasso(problem, a, beta)
  polished$iterations <- steps
  polished
}

# Proximal Newton (IRLS) for the randomized problem on the columns S (the
# other slopes held at 0), from (a, β_S). At the current point, with
# η = a + X̃_S β_S, μ = μ(η) and working weights w = μ'(η) (canonical link),
# the second-order model of NLL is ½ Σ w_i (z_i − η_i)² with the working
# response z = η + (y − μ)/w. The linear term −ω_Sᵀβ_S = −ξᵀX̃_S β_S (ξ has
# mean zero, so it does not touch the intercept) is absorbed by shifting the
# working response to z + ξ/w. Each step is therefore a weighted lasso,
# solved by glmnet(family = "gaussian", weights = w): glmnet rescales the
# weights to sum to n and the penalty factors to sum to the number of
# columns k, and minimises
# ½ Σ w_i (…)² / W + λ_g Σ D'_j [(1 − α)/2 β_j² + α |β_j|] with W = Σ w and
# D' = D·k/Σ_S D, which is 1/W times ours (up to the ridge, which it weights
# by D_j: the polish makes it exact) when λ_g = (nλ + ε)·(Σ_S D/k)/W and
# α = nλ/(nλ + ε). A step that does not decrease the objective is halved.
# glmnet needs two columns and a positive sum of penalty factors; a working
# set of one column, or of unpenalized ones only, is given a column of zeros
# with penalty factor 1 in addition, whose coefficient is 0 (it cannot
# change the fit) and is dropped. With no column the solution is the
# intercept-only fit, a = link(ȳ) (canonical link: Σ(μ − y) = 0).
#
# glmnet is given the columns of X̃_S, or for a sparse x the columns of x
# itself, scaled and kept sparse: M = x_S·diag(1/s_S). Then
# X̃_S β = Mβ − 1·(hᵀβ) with h = c_S/s_S, so the intercept a_g that glmnet
# fits with M is a − hᵀβ, and a = a_g + hᵀβ (the working response and the
# weights do not depend on how the intercept is parametrised).
solve_working_set <- function(problem, S, a, beta, max_outer, tol) {
  y <- problem$y
  family <- problem$family
  if (!length(S)) return(list(intercept = family$link(mean(y)), beta = numeric(0), iterations = 0L))
  design <- problem$design
  n <- length(y)
  lambda <- problem$lambda
  eps <- problem$eps
  D <- problem$penalty_factor[S]
  pen <- problem$pen[S]
  omega <- problem$omega[S]
  lower <- problem$lower[S]
  upper <- problem$upper[S]
  pad <- as.numeric(length(S) == 1 || all(D == 0))
  if (design$is_sparse() && !pad) {
    scale <- design$scale()[S]
    glmnet_x <- problem$x[, S, drop = FALSE]
    glmnet_x@x <- glmnet_x@x / rep(scale, diff(glmnet_x@p))
    h <- design$center()[S] / scale
    fitted <- function(beta) as.numeric(glmnet_x %*% beta) - sum(h * beta)
  } else {
    XS <- design$columns(S - 1L)
    glmnet_x <- if (pad) cbind(XS, 0) else XS
    h <- numeric(length(S))
    fitted <- function(beta) drop(XS %*% beta)
  }
  glmnet_D <- c(D, rep(1, pad))
  glmnet_lower <- c(lower, rep(-Inf, pad))
  glmnet_upper <- c(upper, rep(Inf, pad))
  objective <- function(a, beta) {
    family$nll(y, a + fitted(beta)) + sum(pen * abs(beta)) - sum(omega * beta) + eps / 2 * sum(beta^2)
  }
  value <- objective(a, beta)
  alpha <- n * lambda / (n * lambda + eps)
  factor_scale <- sum(glmnet_D) / length(glmnet_D)
  for (outer in seq_len(max_outer)) {
    eta <- a + fitted(beta)
    mu <- family$linkinv(eta)
    w <- pmax(family$variance(mu), 1e-10)
    z <- eta + (y - mu + problem$xi) / w
    fit <- glmnet::glmnet(glmnet_x, z, family = "gaussian", weights = w, alpha = alpha,
                          lambda = (n * lambda + eps) * factor_scale / sum(w), intercept = TRUE,
                          standardize = FALSE, penalty.factor = glmnet_D,
                          lower.limits = glmnet_lower, upper.limits = glmnet_upper,
                          thresh = 1e-12, maxit = 1e6)
    beta_new <- as.numeric(fit$beta[, 1])[seq_along(S)]
    a_new <- unname(fit$a0[1]) + sum(h * beta_new)
    value_new <- objective(a_new, beta_new)
    step <- 1
    while (!(value_new <= value + 1e-12 * abs(value)) && step > 1e-6) {
      step <- step / 2
      a_try <- a + step * (a_new - a)
      beta_try <- beta + step * (beta_new - beta)
      value_try <- objective(a_try, beta_try)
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
  list(intercept = a, beta = beta, iterations = outer)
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
# to rounding accuracy. The Newton steps read only the free columns (the
# held coordinates enter η as a fixed offset); the full gradient, one pass
# over x, then checks the held coordinates against their subgradient
# intervals and the guess is updated (update_lasso_status).
polish_likelihood_lasso <- function(problem, a, beta, zero_tol = 1e-8, max_rounds = 50L) {
  design <- problem$design
  y <- problem$y
  family <- problem$family
  pen <- problem$pen
  omega <- problem$omega
  lower <- problem$lower
  upper <- problem$upper
  eps <- problem$eps
  beta[abs(beta) <= zero_tol] <- 0
  beta <- pmin(pmax(beta, lower), upper)
  status <- coordinate_status(beta, lower, upper)
  scale <- max(1, abs(omega), pen)
  for (round in seq_len(max_rounds)) {
    free <- status$free
    # The free coordinates start from their values of the last round (0 or
    # the bound for those just freed).
    b <- beta[free]
    beta <- held_coefficients(status, lower, upper, length(beta))
    # The held coordinates: a fixed part of η and of the objective (those at
    # 0 add nothing to it).
    offset <- design$multiply(beta)
    at_bound <- sort(c(status$lower, status$upper))
    b_bound <- beta[at_bound]
    held_value <- sum(pen[at_bound] * abs(b_bound) - omega[at_bound] * b_bound + eps / 2 * b_bound^2)
    XF <- cbind(1, design$columns(free - 1L))
    pen_F <- pen[free]
    sgn_F <- status$sgn
    omega_F <- omega[free]
    eta_of <- function(a, b) offset + drop(XF %*% c(a, b))
    # The objective on the face where the free coordinates keep their signs.
    face_value <- function(a, b) {
      family$nll(y, eta_of(a, b)) + sum((pen_F * sgn_F - omega_F) * b) + eps / 2 * sum(b^2) + held_value
    }
    best <- Inf
    for (newton in seq_len(100)) {
      mu <- family$linkinv(eta_of(a, b))
      r <- drop(crossprod(XF, mu - y)) + c(0, pen_F * sgn_F - omega_F + eps * b)
      size <- max(abs(r))
      if (size <= 1e-13 * scale || size >= best) break
      best <- size
      w <- family$variance(mu)
      H <- crossprod(XF, XF * w)
      if (length(free)) diag(H)[-1] <- diag(H)[-1] + eps
      step <- -solve(H, r)
      value <- face_value(a, b)
      t <- 1
      repeat {
        b_try <- b + t * step[-1]
        a_try <- a + t * step[1]
        if (face_value(a_try, b_try) <= value + 1e-10 * max(1, abs(value)) || t < 1e-8) break
        t <- t / 2
      }
      a <- a_try
      b <- b_try
    }
    beta[free] <- b
    grad <- likelihood_gradient(problem, a, beta)
    G <- grad$slopes
    status_new <- update_lasso_status(status, beta, G, pen, lower, upper, 1e-9 * scale)
    if (is.null(status_new)) {
      return(list(beta = beta, intercept = unname(a), mu = grad$mu, gradient = G, rounds = round,
                  kkt = max(kkt_violation(beta, G, pen, lower, upper), abs(grad$intercept))))
    }
    status <- status_new
  }
  stop("the penalized likelihood solution could not be polished to KKT accuracy in ", max_rounds,
       " rounds; try a larger `ridge`", call. = FALSE)
}

# The unpenalized GLM refit on the selected set E (with intercept), as glm()
# computes it, with the refusals a refit can need: a selected variable (or a
# combination of them) that separates the classes of a binary outcome, or a
# fit whose means run to zero, has no finite maximum-likelihood estimate.
# Only the selected columns of X̃ are formed.
likelihood_refit <- function(design, y, E, family, names) {
  check_identifiable(design, E - 1L, integer(0), names)
  XE <- design$columns(E - 1L)
  warned <- character(0)
  fit <- withCallingHandlers(
    stats::glm.fit(cbind(1, XE), y, family = family$glm_family,
                   control = stats::glm.control(epsilon = 1e-12, maxit = 100)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  mu <- fit$fitted.values
  if (family$name == "binomial") {
    single <- E[vapply(seq_along(E), function(k) {
      x1 <- XE[y == 1, k]
      x0 <- XE[y == 0, k]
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
  design <- problem$design
  y <- problem$y
  family <- problem$family
  n <- design$rows()
  p <- design$cols()
  w <- refit$weights
  # X̌ = X̃ − 1·mᵀ with X̃ = (x − 1cᵀ)·diag(1/s) is (x − 1(c + s∘m)ᵀ)·diag(1/s):
  # the same x, held in place, with the centre moved to the weighted means.
  # Its Gram operators X̌ᵀWX̌ (+ εI) share it.
  m <- design$multiply_transpose(w) / sum(w)
  weighted <- new(DesignCpp, problem$x, design$center() + design$scale() * m, design$scale())
  Q <- weighted$gram(w, problem$eps)
  Sigma <- weighted$gram(w, 0)
  beta_bar <- numeric(p)
  beta_bar[refit$E] <- refit$beta
  Z <- Q$multiply(beta_bar) + weighted$multiply_transpose(y - refit$mu)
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
  fitted_change <- weighted$multiply(sol$beta - beta_bar)
  xi_obs <- centre_w(w * fitted_change) - (sol$mu - y - problem$xi) + centre_w(refit$mu - y)
  constraints <- function(Z, Z_noisy) {
    if (p < n) {
      # s·X̃ᵀX̃, the covariance of ω in units of σ.
      noise <- design$gram(scale, 0)
      return(new(AffineConstraints, Z, Z_noisy, Sigma, noise))
    }
    # In units of σ = √φ, as selection_inference passes Z and Z_noisy.
    randomized_row_space_constraints(Z, Z_noisy, weighted, w, scale, xi_obs / sqrt(phi))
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
# `weighted` is the design X̌; Σv = X̌ᵀ(W·X̌v) reuses the product W·X̌v.
randomized_row_space_constraints <- function(Z, Z_noisy, weighted, w, s, xi_obs) {
  omega <- Z_noisy - Z
  list(compute_contrast = function(v) {
    fitted <- w * weighted$multiply(v)
    t <- fitted - w / sum(w) * sum(fitted)
    cov <- weighted$multiply_transpose(fitted)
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
  type <- object$table$type
  E <- object$variables[type == "selected"]
  coefficients <- function(cols) {
    fit <- stats::glm.fit(cbind(1, as.matrix(x[, cols, drop = FALSE])), mean, family = family,
                          control = stats::glm.control(epsilon = 1e-12, maxit = 100))
    unname(fit$coefficients[-1])
  }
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
