# The elastic net (alpha < 1): glmnet's penalty, its quadratic part a ridge of
# the randomized problem, the refit untouched.

enet_quietly <- function(...) suppressMessages(selective_lasso(..., progress = FALSE))

# An AR(1) design with correlation `rho` between neighbouring columns, the
# columns in different units so that `standardize` matters.
enet_design <- function(n, p, rho = 0.8, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n) %*% chol(rho^abs(outer(seq_len(p), seq_len(p), "-")))
  X <- sweep(X, 2, seq(0.5, 3, length.out = p), "*")
  colnames(X) <- paste0("x", seq_len(p))
  X
}

enet_response <- function(family, X, seed = 2) {
  set.seed(seed)
  eta <- drop(X[, c(1, 4, 9)] %*% (c(1, -0.8, 0.5) / c(0.5, 0.8, 1.3)))
  switch(family,
         gaussian = 3 * (eta + stats::rnorm(nrow(X))) + 5,
         binomial = stats::rbinom(nrow(X), 1, stats::plogis(eta)),
         poisson = stats::rpois(nrow(X), exp(0.3 * eta)))
}

test_that("without randomization the solver finds glmnet's elastic net solution at the same lambda and alpha", {
  X <- enet_design(120, 15)
  cases <- expand.grid(family = c("gaussian", "binomial", "poisson"), alpha = c(0.3, 0.7),
                       standardize = c(TRUE, FALSE), weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  set.seed(3)
  v <- stats::runif(nrow(X), 0.5, 2)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    y <- enet_response(cs$family, X)
    weights <- if (cs$weighted) v
    lambda <- if (cs$family == "gaussian") 0.3 else 0.02
    family <- dorvemat:::response_family(cs$family, NULL)
    units <- family$units(X, y, cs$standardize, colnames(X), weights)
    settings <- list(family = family, lambda = lambda, alpha = cs$alpha, kappa = 1, tau = NULL,
                     penalty_factor = rep(1, ncol(X)), lower = rep(-Inf, ncol(X)), upper = rep(Inf, ncol(X)),
                     ridge = 1e-12)
    randomization <- dorvemat:::randomize_stage(units, settings, 1)
    randomization$omega[] <- 0
    randomization$xi[] <- 0
    problem <- dorvemat:::randomized_problem(units, settings, randomization)
    if (family$identity) problem$Z_noisy <- problem$null_score
    sol <- dorvemat:::solve_stage(problem)
    ours <- sol$beta * units$y_scale / units$x_scale
    reference <- glmnet::glmnet(X, y, family = cs$family, alpha = cs$alpha, lambda = lambda, weights = weights,
                                standardize = cs$standardize, thresh = 1e-16)
    label <- paste(cs, collapse = ", ")
    expect_identical(which(ours != 0), which(as.numeric(reference$beta) != 0), label = label)
    expect_equal(ours, as.numeric(reference$beta), tolerance = 1e-5, label = label)
  }
})

# With kappa = 0.001 a randomized score moves by about sqrt(kappa·w0/n) on the
# scale of lambda per unit standard deviation of its column (w0 = σ² for the
# linear model, p(1 − p) for the logistic); variables within five of those of
# the edge of glmnet's selection may go either way, every other one must be
# classified as glmnet classifies it.
test_that("with a tiny randomization the selection is glmnet's at the same lambda and alpha", {
  X <- enet_design(300, 30, rho = 0.9, seed = 4)
  n <- nrow(X)
  sd <- apply(X, 2, stats::sd) * sqrt((n - 1) / n)
  kappa <- 0.001
  cases <- expand.grid(family = c("gaussian", "binomial"), alpha = c(0.2, 0.5, 0.8),
                       standardize = c(TRUE, FALSE), stringsAsFactors = FALSE)
  checked <- 0
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    y <- enet_response(cs$family, X, seed = 10 + i)
    gaussian <- cs$family == "gaussian"
    lambda <- if (gaussian) 0.4 else 0.03
    reference <- glmnet::glmnet(X, y, family = cs$family, alpha = cs$alpha, lambda = lambda,
                                standardize = cs$standardize, thresh = 1e-14)
    b <- as.numeric(reference$beta)
    mu <- reference$a0 + drop(X %*% b)
    if (!gaussian) mu <- stats::plogis(mu)
    # The noise and score scale: σ = 3 (given) for the linear model, whose
    # glmnet fit works on y/sd_y.
    w0 <- if (gaussian) 9 else mean(y) * (1 - mean(y))
    s <- if (cs$standardize) sd else rep(1, ncol(X))
    l1 <- lambda * cs$alpha
    ratio <- abs(drop(crossprod(X, y - mu))) / (n * s * l1)
    reach <- 5 * sqrt(kappa * w0 / n) * sd / s / l1
    edge <- (b == 0 & ratio > 1 - reach) | (b != 0 & abs(b * sd) < 5 * sqrt(kappa * w0 / n) / (if (gaussian) 1 else w0))
    fit <- enet_quietly(X, y, family = cs$family, lambda = lambda, alpha = cs$alpha, kappa = kappa,
                        sigma = if (gaussian) 3, standardize = cs$standardize, seed = 1)
    selected <- colnames(X) %in% fit$selected
    label <- paste(cs, collapse = ", ")
    expect_identical(selected[!edge], (b != 0)[!edge], label = label)
    checked <- checked + sum(!edge & b != 0)
  }
  expect_gt(checked, 20)
})

test_that("the estimates are the refit without the ridge, and alpha is recorded, printed and carried", {
  X <- enet_design(150, 12, rho = 0.9, seed = 5)
  y <- enet_response("binomial", X, seed = 6)
  # Called directly, so that the call that update() evaluates names X and y.
  fit <- selective_lasso(X, y, family = "binomial", alpha = 0.5, lambda = 0.03, seed = 2, progress = FALSE)
  expect_gt(length(fit$selected), 0)
  refit <- stats::glm(y ~ X[, fit$selected], family = stats::binomial())
  expect_equal(fit$table$estimate, unname(coef(refit)[-1]), tolerance = 1e-7)
  expect_identical(fit$alpha, 0.5)
  expect_output(print(fit), "alpha = 0.5 (glmnet scale; given)", fixed = TRUE)
  expect_identical(update(fit)$table, fit$table)
  lasso <- update(fit, alpha = 1)
  expect_identical(lasso$alpha, 1)
  settings_line <- grep("glmnet scale", utils::capture.output(print(lasso)), value = TRUE)
  expect_length(settings_line, 1)
  expect_false(grepl("alpha", settings_line))
  expect_identical(dorvemat:::refit_settings(fit$call, list(), environment())$alpha, 0.5)
  expect_identical(dorvemat:::refit_settings(fit$call, list(alpha = 0.7), environment())$alpha, 0.7)

  # The default lambda is divided by alpha, as glmnet's largest lambda is:
  # the l1 part of the penalty is the lasso's, so the same seed selects at
  # least what the lasso selects (the ridge only adds shrinkage).
  y_lm <- enet_response("gaussian", X, seed = 7)
  base <- enet_quietly(X, y_lm, sigma = 3, seed = 3)
  half <- enet_quietly(X, y_lm, sigma = 3, seed = 3, alpha = 0.5)
  expect_equal(half$lambda, 2 * base$lambda, tolerance = 1e-12)
  refit_lm <- stats::lm(y_lm ~ X[, half$selected])
  expect_equal(half$table$estimate, unname(coef(refit_lm)[-1]), tolerance = 1e-8)
})

# The elastic net is glmnet's on y/sd_y for the linear model, so the whole
# table follows the units of y as the lasso's does.
test_that("an elastic net fit follows the units of y and of the columns", {
  X <- enet_design(90, 10, rho = 0.9, seed = 8)
  y <- enet_response("gaussian", X, seed = 9)
  base <- enet_quietly(X, y, alpha = 0.4, seed = 4)
  expect_gt(nrow(base$table), 0)
  for (c in c(1e-6, 1e4)) {
    scaled <- enet_quietly(X, c * y - 7, alpha = 0.4, seed = 4)
    expect_identical(scaled$table$variable, base$table$variable)
    for (col in c("estimate", "lower", "upper", "lasso")) {
      expect_equal(scaled$table[[col]], c * base$table[[col]], tolerance = 1e-6, label = paste(c, col))
    }
    expect_equal(scaled$table$pvalue, base$table$pvalue, tolerance = 1e-6)
  }
  units <- 10^seq(-3, 3, length.out = 10)
  rescaled <- enet_quietly(sweep(X, 2, units, "*"), y, alpha = 0.4, seed = 4)
  expect_identical(rescaled$table$variable, base$table$variable)
  expect_equal(rescaled$table$upper, base$table$upper / units[base$variables], tolerance = 1e-6)
  expect_equal(rescaled$table$pvalue, base$table$pvalue, tolerance = 1e-6)
})

test_that("every inner solver reaches the same elastic net fit", {
  X <- enet_design(80, 12, rho = 0.8, seed = 12)
  y <- enet_response("gaussian", X, seed = 13)
  fits <- lapply(c("cd", "glmnet", "operator"), function(solver) {
    enet_quietly(X, y, alpha = 0.4, sigma = 3, seed = 3, solver = solver)
  })
  expect_gt(length(fits[[1]]$selected), 0)
  for (fit in fits[-1]) {
    expect_identical(fit$selected, fits[[1]]$selected, label = fit$solver$name)
    expect_equal(fit$table, fits[[1]]$table, tolerance = 1e-8, label = fit$solver$name)
  }
})

test_that("an alpha close to 1 gives the lasso's inference", {
  X <- enet_design(100, 10, rho = 0.5, seed = 10)
  y <- enet_response("gaussian", X, seed = 11)
  lasso <- enet_quietly(X, y, sigma = 3, lambda = 0.5, seed = 5)
  near <- enet_quietly(X, y, sigma = 3, lambda = 0.5, seed = 5, alpha = 1 - 1e-9)
  expect_identical(near$selected, lasso$selected)
  for (col in c("lasso", "lower", "upper", "pvalue")) {
    expect_equal(near$table[[col]], lasso$table[[col]], tolerance = 1e-6, label = col)
  }
})

test_that("alpha outside (0, 1] is refused by name", {
  X <- matrix(stats::rnorm(60), 20, 3)
  y <- stats::rnorm(20)
  cases <- list(
    list(0, "`alpha` must be in (0, 1], not 0: alpha = 0 is the ridge, which selects no variable"),
    list(-0.5, "`alpha` must be in (0, 1], not -0.5"),
    list(1.5, "`alpha` must be in (0, 1], not 1.5"),
    list(Inf, "`alpha` must be in (0, 1], not Inf"),
    list(NA_real_, "`alpha` must be a single number in (0, 1]"),
    list(NA, "`alpha` must be a single number in (0, 1]"),
    list(NaN, "`alpha` must be a single number in (0, 1]"),
    list("0.5", "`alpha` must be a single number in (0, 1]"),
    list(TRUE, "`alpha` must be a single number in (0, 1]"),
    list(list(0.5), "`alpha` must be a single number in (0, 1]"),
    list(NULL, "`alpha` must be a single number in (0, 1]"),
    list(c(0.5, 0.7), "`alpha` must be a single number in (0, 1]"),
    list(numeric(0), "`alpha` must be a single number in (0, 1]")
  )
  for (cs in cases) {
    for (family in c("gaussian", "binomial")) {
      response <- if (family == "gaussian") y else rep(0:1, 10)
      expect_error(selective_lasso(X, response, family = family, alpha = cs[[1]]), cs[[2]], fixed = TRUE,
                   class = "dorvemat_argument_error", label = paste(family, deparse(cs[[1]])))
    }
  }
})
