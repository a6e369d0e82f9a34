# Binary and count responses: the randomized penalized likelihood, its KKT
# polish, the GLM refit, the checks of y, and selective coverage.

# A binary or count response from a sparse model on n x p Gaussian columns.
glm_data <- function(family, n = 200, p = 20, seed = 1, signal = c(1, -1, 0.6), intercept = 0) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  colnames(X) <- paste0("x", seq_len(p))
  eta <- intercept + drop(X[, seq_along(signal), drop = FALSE] %*% signal)
  mu <- if (family == "binomial") stats::plogis(eta) else exp(eta)
  y <- if (family == "binomial") stats::rbinom(n, 1, mu) else stats::rpois(n, mu)
  list(X = X, y = y, mu = mu)
}

# The randomized problem in standardized units as the workflow builds it.
glm_problem <- function(family, lambda, lower = -Inf, upper = Inf, D = NULL, seed = 1) {
  d <- glm_data(family, seed = seed, signal = if (family == "binomial") c(1, -1, 0.6) else c(0.5, -0.5, 0.3))
  stage_problem(d$X, d$y, lambda, family, seed = seed + 1, lower = lower, upper = upper, D = D,
                standardize = TRUE)
}

test_that("the polished randomized solution satisfies the KKT conditions to 1e-10", {
  cases <- list(
    list(family = "binomial", lambda = 0.03),
    list(family = "poisson", lambda = 0.05),
    # x1 is held at its upper bound, x2 at its lower bound, x4 unpenalized.
    list(family = "binomial", lambda = 0.03, upper = c(0.3, rep(Inf, 19)),
         lower = c(-Inf, -0.2, rep(-Inf, 18)), D = c(1, 1, 1, 0, rep(1, 16))),
    list(family = "poisson", lambda = 0.02, upper = c(0.1, rep(Inf, 19)))
  )
  for (case in cases) {
    problem <- glm_problem(case$family, case$lambda, lower = if (is.null(case$lower)) -Inf else case$lower,
                           upper = if (is.null(case$upper)) Inf else case$upper, D = case$D)
    sol <- dorvemat:::solve_stage(problem)
    beta <- sol$beta
    # The gradient of the smooth part, computed densely here.
    eta <- sol$intercept + problem$X %*% beta
    mu <- if (case$family == "binomial") 1 / (1 + exp(-eta)) else exp(eta)
    g <- drop(t(problem$X) %*% (mu - problem$y)) - problem$omega + problem$eps * beta
    pen <- problem$pen
    free <- beta != 0 & beta > problem$lower & beta < problem$upper
    zero <- beta == 0
    at_upper <- beta != 0 & beta == problem$upper
    at_lower <- beta != 0 & beta == problem$lower
    expect_lt(abs(sum(mu - problem$y)), 1e-10)
    expect_lt(max(abs(g[free] + pen[free] * sign(beta[free]))), 1e-10)
    hi <- ifelse(problem$upper > 0, pen, Inf)
    lo <- ifelse(problem$lower < 0, -pen, -Inf)
    expect_true(all(-g[zero] <= hi[zero] + 1e-10 & -g[zero] >= lo[zero] - 1e-10))
    expect_true(all(-g[at_upper] >= pen[at_upper] - 1e-10))
    expect_true(all(-g[at_lower] <= -pen[at_lower] + 1e-10))
    expect_true(any(free) && any(zero))
    if (!is.null(case$upper)) expect_true(at_upper[1])
    if (!is.null(case$lower)) expect_true(at_lower[2] && free[4])
    expect_lt(sol$kkt, 1e-10)
  }
})

test_that("the estimates are the glm() refit on the selected variables", {
  cases <- list(
    list(family = "binomial", dispersion = NULL, glm_family = stats::binomial()),
    list(family = "poisson", dispersion = NULL, glm_family = stats::poisson()),
    list(family = "poisson", dispersion = "estimated", glm_family = stats::quasipoisson())
  )
  for (case in cases) {
    d <- glm_data(case$family, n = 300, signal = if (case$family == "binomial") c(1, -1, 0.6) else c(0.4, -0.4, 0.3))
    fit <- selective_lasso(d$X, d$y, family = case$family, dispersion = case$dispersion,
                           seed = 3, progress = FALSE)
    expect_identical(fit$family$family, case$family)
    E <- match(fit$selected, colnames(d$X))
    expect_gt(length(E), 1)
    refit <- stats::glm(d$y ~ d$X[, E], family = case$glm_family,
                        control = stats::glm.control(epsilon = 1e-12))
    expect_equal(fit$table$estimate, unname(coef(refit)[-1]), tolerance = 1e-8)
    # The naive standard errors are glm's, up to the ridge.
    expect_equal(fit$table$std_error, unname(sqrt(diag(vcov(refit)))[-1]), tolerance = 1e-4)
    if (identical(case$dispersion, "estimated")) {
      expect_equal(fit$sigma^2, summary(refit)$dispersion, tolerance = 1e-8)
    }
    # For a true mean on the link scale of the selected variables the target
    # is the true coefficient vector (the population refit is well specified).
    b <- seq_along(E) / 10
    eta <- 0.2 + drop(d$X[, E] %*% b)
    mean <- if (case$family == "binomial") stats::plogis(eta) else exp(eta)
    expect_equal(unname(selection_targets(fit, mean, d$X)), b, tolerance = 1e-8)
  }
})

# The fit reads x in place through the design; a sparse x must give the
# dense route's table, with p < n (the library's noise operator) and p >= n
# (the closed-form noise statistic).
test_that("a sparse x gives the table of the same x stored densely", {
  skip_if_not_installed("Matrix")
  cases <- expand.grid(family = c("binomial", "poisson"), p = c(30, 150), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    d <- glm_data(cases$family[i], n = 120, p = cases$p[i], seed = 30 + i,
                  signal = if (cases$family[i] == "binomial") c(1.5, -1.5, 1) else c(0.6, -0.6, 0.4))
    X <- d$X * (abs(d$X) > 0.8)
    sparse <- Matrix::Matrix(X, sparse = TRUE)
    # For the binary outcome a λ below the default, at which the wide design selects.
    lambda <- if (cases$family[i] == "binomial") 0.12
    dense <- selective_lasso(X, d$y, family = cases$family[i], lambda = lambda, seed = 2, progress = FALSE)
    fit <- selective_lasso(sparse, d$y, family = cases$family[i], lambda = lambda, seed = 2, progress = FALSE)
    expect_gt(nrow(dense$table), 0)
    expect_equal(fit$table, dense$table, tolerance = 1e-8)
  }
})

# glmnet needs two columns; a single-column x (or a working set of one
# column) is padded with a zero column, which cannot change the fit.
test_that("a single column is fitted and its estimate is the glm() coefficient", {
  for (family in c("binomial", "poisson")) {
    d <- glm_data(family, n = 150, p = 1, seed = 8, signal = if (family == "binomial") 1.2 else 0.6)
    fit <- selective_lasso(d$X, d$y, family = family, seed = 1, progress = FALSE)
    expect_identical(fit$selected, "x1")
    refit <- stats::glm(d$y ~ d$X[, 1], family = family, control = stats::glm.control(epsilon = 1e-12))
    expect_equal(fit$table$estimate, unname(coef(refit)[2]), tolerance = 1e-8)
  }
})

# With p >= n the randomization's covariance s·X̃ᵀX̃ is singular; the noise
# statistic of a contrast is computed in closed form. It must be the one of
# the minimum-norm solution c = (s·X̃ᵀX̃)⁺·Σv, computed densely here.
test_that("with p >= n the contrast records match a dense pseudo-inverse", {
  set.seed(7)
  n <- 30
  p <- 45
  X <- scale(matrix(stats::rnorm(n * p), n, p), scale = FALSE)
  w <- stats::runif(n, 0.1, 0.25)
  Xc <- sweep(X, 2, colSums(X * w) / sum(w))
  weighted <- new(DesignCpp, X, colSums(X * w) / sum(w), rep(1, p))
  s <- 0.3
  xi <- stats::rnorm(n)
  xi <- xi - mean(xi)
  Z <- stats::rnorm(p)
  Z_noisy <- Z + drop(crossprod(X, xi))
  record <- dorvemat:::randomized_row_space_constraints(Z, Z_noisy, weighted, w, s, xi)
  v <- stats::rnorm(p)
  r <- record$compute_contrast(v)
  cov <- drop(crossprod(Xc, w * (Xc %*% v)))
  decomposition <- svd(s * crossprod(X))
  keep <- decomposition$d > 1e-9 * decomposition$d[1]
  c <- decomposition$u[, keep] %*% (crossprod(decomposition$u[, keep], cov) / decomposition$d[keep])
  expect_equal(r$bar_s^2, sum(cov * c), tolerance = 1e-8)
  expect_equal(r$bar_theta, sum(c * (Z_noisy - Z)), tolerance = 1e-8)
  expect_equal(r$naive_variance, sum(v * cov), tolerance = 1e-12)
  expect_equal(r$theta_hat, sum(v * Z), tolerance = 1e-12)
  # The randomized data split exactly into the statistic and the remainder.
  expect_equal(r$bar_gamma * r$bar_theta + r$bar_n_o, Z_noisy - Z, tolerance = 1e-12)
})

# The noise statistic of a contrast v is θ̄ = Σ t_i ξ_i / r_i with ξ the
# randomization drawn (ξ_i = z_i·√(κ d_i) centred in the d metric, z the
# fit's own stream of normals), t = W·X̌v at the refit and r = κd/φ, in units
# of σ = √φ; it must not carry the linearization's remainder, which the
# randomized data Z_noisy − Z do. Recomputed densely from glm() and the
# normals drawn again from the same seed; the remainder is the randomized
# data less the statistic's part.
test_that("the noise statistic of a likelihood fit is read off the randomization drawn", {
  cases <- list(list(family = "binomial", dispersion = NULL, lambda = 0.03),
                list(family = "poisson", dispersion = "estimated", lambda = 0.03))
  for (case in cases) {
    problem <- glm_problem(case$family, case$lambda)
    problem$family <- dorvemat:::response_family(case$family, case$dispersion)
    sol <- dorvemat:::solve_stage(problem)
    model <- dorvemat:::model_stage(problem, sol, list(kappa = 1), NULL)
    E <- which(sol$beta != 0)
    expect_gte(length(E), 2)
    X <- problem$X
    refit <- stats::glm.fit(cbind(1, X[, E]), problem$y, family = problem$family$glm_family,
                            control = stats::glm.control(epsilon = 1e-14, maxit = 100))
    w <- refit$weights
    n <- nrow(X)
    phi <- if (is.null(case$dispersion)) 1 else
      sum((problem$y - refit$fitted.values)^2 / refit$fitted.values) / (n - length(E) - 1)
    expect_equal(model$sigma, sqrt(phi), tolerance = 1e-8)
    d <- problem$null_weights
    set.seed(2)
    xi <- dorvemat:::own_stream_normals(n) * sqrt(d)
    xi <- xi - d * sum(xi) / sum(d)
    Xc <- sweep(X, 2, colSums(X * w) / sum(w))
    constraints <- model$constraints(model$Z / model$sigma, model$Z_noisy / model$sigma)
    for (v in list(replace(numeric(ncol(X)), E[1], 1), stats::rnorm(ncol(X)))) {
      record <- constraints$compute_contrast(v)
      t <- w * drop(Xc %*% v)
      expect_equal(record$bar_theta, sqrt(phi) * sum(t * xi / d), tolerance = 1e-8)
      expect_equal(record$bar_s^2, phi * sum(t^2 / d), tolerance = 1e-8)
      expect_equal(record$bar_gamma * record$bar_theta + record$bar_n_o,
                   (model$Z_noisy - model$Z) / model$sigma, tolerance = 1e-10)
    }
    # The records of a block of contrasts, made at once, are those made one by one.
    V <- cbind(replace(numeric(ncol(X)), E[1], 1), replace(numeric(ncol(X)), E[1:2], c(0.5, -2)))
    block <- constraints$compute_contrasts(Matrix::Matrix(V, sparse = TRUE))
    for (k in 1:2) expect_equal(block[[k]], constraints$compute_contrast(V[, k]), tolerance = 1e-12)
  }
})

test_that("a factor response of a formula fit is modelled as glm() models it", {
  skip_if_not_installed("MASS")
  pima <- MASS::Pima.tr
  fit <- selective_lasso(type ~ ., data = pima, family = "binomial", seed = 5, progress = FALSE)
  expect_gt(length(fit$selected), 0)
  refit <- stats::glm(stats::reformulate(fit$selected, "type"), data = pima, family = stats::binomial())
  expect_equal(fit$table$estimate, unname(coef(refit)[-1]), tolerance = 1e-7)
  expect_true(all(fit$table$lower <= fit$table$estimate & fit$table$estimate <= fit$table$upper))
})

test_that("without randomization the solver finds glmnet's solution at the same lambda", {
  for (family in c("binomial", "poisson")) {
    for (lambda in c(0.01, 0.04)) {
      problem <- glm_problem(family, lambda)
      problem$xi <- 0 * problem$xi
      problem$omega <- 0 * problem$omega
      problem$eps <- 0
      sol <- dorvemat:::solve_stage(problem)
      reference <- glmnet::glmnet(problem$X, problem$y, family = family, lambda = lambda,
                                  standardize = FALSE, thresh = 1e-14)
      expect_identical(which(sol$beta != 0), which(as.numeric(reference$beta) != 0))
      expect_equal(sol$beta, as.numeric(reference$beta), tolerance = 1e-5)
      expect_equal(sol$intercept, unname(reference$a0), tolerance = 1e-5)
    }
  }
})

# With kappa = 0.001 a randomized score moves by a standard deviation of
# sqrt(kappa w0 / n) on the scale of lambda (per unit standard deviation of
# its column), and a standardized coefficient by about sqrt(kappa / (w0 n)).
# Variables within five of those of the edge of glmnet's selection may go
# either way; every other one must be classified as glmnet classifies it.
test_that("with a tiny randomization the selection is glmnet's at the same lambda", {
  cases <- expand.grid(family = c("binomial", "poisson"), standardize = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  kappa <- 0.001
  for (i in seq_len(nrow(cases))) {
    family <- cases$family[i]
    standardize <- cases$standardize[i]
    d <- glm_data(family, n = 300, p = 40, seed = 10 + i,
                  signal = if (family == "binomial") c(1, -0.8, 0.5, 0.3) else c(0.4, -0.3, 0.2, 0.1))
    n <- nrow(d$X)
    # Scale the columns differently, so that standardize matters.
    X <- sweep(d$X, 2, seq(0.5, 3, length.out = ncol(d$X)), "*")
    sd <- apply(X, 2, stats::sd) * sqrt((n - 1) / n)
    w0 <- if (family == "binomial") mean(d$y) * (1 - mean(d$y)) else mean(d$y)
    for (lambda in c(0.03, 0.06, 0.1)) {
      reference <- glmnet::glmnet(X, d$y, family = family, lambda = lambda,
                                  standardize = standardize, thresh = 1e-14)
      b <- as.numeric(reference$beta)
      eta <- reference$a0 + drop(X %*% b)
      mu <- if (family == "binomial") stats::plogis(eta) else exp(eta)
      s <- if (standardize) sd else rep(1, ncol(X))
      ratio <- abs(drop(crossprod(X, d$y - mu))) / (n * s * lambda)
      reach <- 5 * sqrt(kappa * w0 / n) * sd / s / lambda
      edge <- (b == 0 & ratio > 1 - reach) | (b != 0 & abs(b * sd) < 5 * sqrt(kappa / (w0 * n)))
      fit <- selective_lasso(X, d$y, family = family, lambda = lambda, kappa = kappa,
                             standardize = standardize, seed = 1, progress = FALSE)
      selected <- colnames(X) %in% fit$selected
      expect_identical(selected[!edge], (b != 0)[!edge])
      expect_gt(sum(!edge & b != 0), 0)
    }
  }
})

test_that("a response that does not fit the family is refused with what was expected", {
  X <- matrix(stats::rnorm(60), 20, 3)
  y01 <- rep(0:1, 10)
  cases <- list(
    list(y = replace(y01, 3, 2), family = "binomial", msg = "0/1 numbers.*value 2 at position 3"),
    list(y = factor(rep(c("a", "b", "c"), length.out = 20)), family = "binomial", msg = "factor with 3 levels"),
    list(y = rep(c("no", "yes"), 10), family = "binomial", msg = "it is character"),
    list(y = rep(1, 20), family = "binomial", msg = "only one class"),
    list(y = replace(y01, 5, NA), family = "binomial", msg = "NA .*position 5"),
    list(y = replace(y01, 4, -1), family = "poisson", msg = "counts.*value -1 at position 4"),
    list(y = replace(y01, 4, 1.5), family = "poisson", msg = "counts.*value 1.5"),
    list(y = rep(0, 20), family = "poisson", msg = "zero for every observation"),
    list(y = y01, family = "gamma", msg = "`family` must be"),
    # Grouped binomial data: cbind(successes, failures), or proportions with
    # the trials as weights.
    list(y = cbind(rep(2, 20), replace(rep(1, 20), 6, -1)), family = "binomial", msg = "not negative; row 6"),
    list(y = cbind(replace(rep(2, 20), 7, 1.5), rep(1, 20)), family = "binomial",
         msg = "whole numbers of successes and failures; row 7"),
    list(y = cbind(replace(rep(2, 20), 8, 0), replace(rep(1, 20), 8, 0)), family = "binomial",
         msg = "no trials in row 8"),
    list(y = cbind(rep(0, 20), rep(3, 20)), family = "binomial", msg = "only failures"),
    list(y = cbind(1:20, 1:20, 1:20), family = "binomial", msg = "matrix with 3 columns"),
    list(y = replace(rep(0.5, 20), 2, 1.5), weights = rep(2, 20), family = "binomial",
         msg = "value 1.5 at position 2 \\(a proportion above 1: more successes than trials\\)"),
    list(y = rep(c(0.25, 0.5), 10), family = "binomial", msg = "give the numbers of trials as `weights`"),
    list(y = rep(c(0.25, 0.5), 10), weights = rep(3, 20), family = "binomial",
         msg = "`y` times `weights` must be whole numbers of successes.*position 1 it is 0.75")
  )
  for (case in cases) {
    expect_error(selective_lasso(X, case$y, family = case$family, weights = case$weights, progress = FALSE),
                 case$msg, class = "dorvemat_argument_error")
  }
  expect_error(selective_lasso(X, y01, family = "binomial", dispersion = "estimated"),
               "`dispersion` is used only with family = \"poisson\"")
  expect_error(selective_lasso(X, y01, family = "poisson", dispersion = 2), "`dispersion` must be 1")
  expect_error(selective_lasso(X, y01, family = "binomial", sigma = 1), "`sigma` is used only")
  expect_error(selective_lasso(X, y01, family = "poisson", tau = 1), "`tau` is used only")
  expect_warning(suppressMessages(selective_lasso(X, y01, sigma = 1, seed = 1, progress = FALSE)),
                 "only two values.*family = \"binomial\"")
})

test_that("a selected variable that separates the classes is refused by name", {
  set.seed(4)
  n <- 100
  y <- rep(0:1, n / 2)
  X <- cbind(matrix(stats::rnorm(n * 5), n, 5),
             sep = ifelse(y == 1, stats::runif(n, 0.1, 2), stats::runif(n, -2, -0.1)))
  expect_error(selective_lasso(X, y, family = "binomial", seed = 1, progress = FALSE),
               "selected variable\\(s\\) sep separate the classes of `y`")
})

test_that("an empty selection gives an empty table, not an error", {
  d <- glm_data("binomial", n = 100, p = 5)
  expect_message(fit <- selective_lasso(d$X, d$y, family = "binomial", lambda = 5, seed = 1),
                 "selected no variable")
  expect_identical(nrow(fit$table), 0L)
})

# A small seeded run of inst/simulation/glm.R for the logistic design: the
# selective intervals must cover the refit targets at close to the nominal
# 90% (about 100 targets, Monte Carlo s.e. about 0.03), be finite, and cover
# more often than the naive intervals.
test_that("selective intervals cover the logistic refit targets at the nominal level", {
  study <- new.env()
  sys.source(system.file("simulation", "glm.R", package = "dorvemat"), envir = study)
  res <- study$simulate_glm_setting(n = 300, p = 30, k = 3, signal = 0.5, reps = 30,
                                    family = "binomial", level = 0.9, seed = 21,
                                    lambda_scale = 0.7)
  expect_false(any(res$type == "refused"))
  expect_gt(nrow(res), 80)
  coverage <- mean(res$covered)
  expect_gt(coverage, 0.82)
  expect_lt(coverage, 0.97)
  expect_true(all(res$finite))
  expect_lt(mean(res$naive_covered), coverage)
})

# Grouped binomial data as glm() takes them: cbind(successes, failures) in a
# formula, or the proportions with the trials as weights; both are the
# ungrouped likelihood, so the estimates and naive columns are glm()'s.
test_that("grouped binomial data are fitted as glm() fits them (esoph)", {
  fit <- selective_lasso(cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, data = esoph, family = "binomial",
                         seed = 1, progress = FALSE)
  rows <- fit$table$type == "selected"
  expect_gte(sum(rows), 2)
  X <- stats::model.matrix(~ agegp + tobgp + alcgp, esoph)[, -1]
  XE <- X[, fit$selected, drop = FALSE]
  reference <- stats::glm(cbind(ncases, ncontrols) ~ XE, data = esoph, family = stats::binomial(),
                          control = stats::glm.control(epsilon = 1e-12))
  expect_equal(fit$table$estimate[rows], unname(coef(reference)[-1]), tolerance = 1e-6)
  expect_equal(fit$table$naive_se[rows], unname(sqrt(diag(vcov(reference)))[-1]), tolerance = 1e-6)
  ci <- stats::confint.default(reference)[-1, , drop = FALSE]
  expect_equal(fit$table$naive_lower[rows], unname(ci[, 1]), tolerance = 1e-6)
  expect_equal(unname(fitted(fit)), unname(fitted(reference)), tolerance = 1e-6)
  expect_equal(unname(residuals(fit)), unname(residuals(reference)), tolerance = 1e-6)
  trials <- esoph$ncases + esoph$ncontrols
  proportions <- selective_lasso(X, esoph$ncases / trials, family = "binomial", weights = trials, seed = 1,
                                 progress = FALSE)
  expect_equal(proportions$table[-1], fit$table[-1], tolerance = 1e-10)
  # The grouped fit keeps its trials, from which design_check() simulates.
  expect_identical(fit$response, as.numeric(trials))
})
