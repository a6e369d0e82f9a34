# Prior weights and offsets, as glm() and lm() take them, for every family.

test_that("with weights and offsets the estimates and naive errors are lm()'s and glm()'s", {
  set.seed(3)
  n <- 300
  X <- matrix(rnorm(n * 8), n, dimnames = list(NULL, paste0("x", 1:8)))
  w <- runif(n, 0.5, 3)
  o <- rnorm(n, sd = 0.3)
  cases <- list(
    list(family = "gaussian", y = drop(X[, 1:2] %*% c(1, -1)) + o + rnorm(n) / sqrt(w), glm = gaussian()),
    list(family = "binomial", y = rbinom(n, 1, plogis(o + X[, 1] - X[, 2])), glm = binomial()),
    list(family = "poisson", y = rpois(n, exp(0.5 + o + 0.5 * X[, 1] - 0.4 * X[, 2])), glm = poisson())
  )
  for (case in cases) {
    for (weighted in c(FALSE, TRUE)) {
      weights <- if (weighted) w else NULL
      fit <- selective_lasso(X, case$y, family = case$family, weights = weights, offset = o,
                             sigma = if (case$family == "gaussian") 1, seed = 2, progress = FALSE)
      expect_gt(length(fit$selected), 0)
      reference <- suppressWarnings(glm(case$y ~ X[, fit$selected, drop = FALSE], family = case$glm,
                                        weights = weights, offset = o))
      expect_equal(fit$table$estimate, unname(coef(reference)[-1]), tolerance = 1e-7)
      # The naive standard errors are glm()'s, at dispersion 1 (σ = 1 given).
      scale <- if (case$family == "gaussian") summary(reference)$dispersion else 1
      expect_equal(fit$table$std_error, unname(sqrt(diag(vcov(reference)) / scale))[-1], tolerance = 1e-6)
      if (case$family == "gaussian") {
        # The naive errors and the refit are lm()'s, from one weighted
        # least-squares fit on the selected columns.
        expect_equal(fit$table$naive_se, unname(sqrt(diag(vcov(reference))))[-1], tolerance = 1e-6)
        expect_equal(unname(fitted(fit)), unname(fitted(reference)), tolerance = 1e-8)
      }
      expect_true(all(fit$table$lower <= fit$table$upper))
    }
  }
})

test_that("an offset in the formula and the offset argument are the same fit, and an offset shifts y", {
  ins <- MASS::Insurance
  in_formula <- selective_lasso(Claims ~ District + Group + Age + offset(log(Holders)), data = ins,
                                family = "poisson", seed = 1, progress = FALSE)
  as_argument <- selective_lasso(Claims ~ District + Group + Age, offset = log(Holders), data = ins,
                                 family = "poisson", seed = 1, progress = FALSE)
  expect_identical(in_formula$table, as_argument$table)
  mm <- model.matrix(~ District + Group + Age, ins)[, -1]
  reference <- glm(ins$Claims ~ mm[, in_formula$selected], offset = log(ins$Holders), family = poisson)
  expect_equal(in_formula$table$estimate, unname(coef(reference)[-1]), tolerance = 1e-7)

  # The linear model with an offset o is the fit to y − o.
  set.seed(4)
  X <- matrix(rnorm(100 * 6), 100)
  y <- X[, 1] + rnorm(100)
  o <- rnorm(100, sd = 5)
  shifted <- selective_lasso(X, y + o, offset = o, sigma = 1, seed = 3, progress = FALSE)
  plain <- selective_lasso(X, y, sigma = 1, seed = 3, progress = FALSE)
  expect_equal(shifted$table, plain$table, tolerance = 1e-8)
})

test_that("weights and offsets that cannot be honoured are refused by name", {
  X <- matrix(rnorm(60), 20)
  y <- rnorm(20)
  cases <- list(
    list(weights = rep(-1, 20), message = "`weights` must not be negative"),
    list(weights = c(0, rep(1, 19)), message = "`weights` is zero at position 1"),
    list(weights = rep(1, 19), message = "`weights` has length 19"),
    list(weights = c(NA, rep(1, 19)), message = "`weights` must be finite"),
    list(weights = letters[1:20], message = "`weights` must be a numeric vector"),
    list(offset = rep(1, 3), message = "`offset` has length 3"),
    list(offset = c(Inf, rep(0, 19)), message = "`offset` must be finite")
  )
  for (case in cases) {
    expect_error(selective_lasso(X, y, weights = case$weights, offset = case$offset, progress = FALSE),
                 case$message, fixed = TRUE)
  }
})

test_that("a likelihood fit leaves the session's generator as it found it and is reproducible", {
  set.seed(9)
  X <- matrix(rnorm(200 * 5), 200)
  y <- rbinom(200, 1, plogis(X[, 1]))
  had_seed <- exists(".Random.seed", envir = globalenv())
  saved <- if (had_seed) get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", saved, envir = globalenv()))
  kind <- RNGkind()
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  first <- selective_lasso(X, y, family = "binomial", seed = 1, progress = FALSE)
  expect_identical(RNGkind(), kind)
  second <- selective_lasso(X, y, family = "binomial", seed = 1, progress = FALSE)
  expect_identical(first$table, second$table)
})

test_that("with weights the estimated sigma is lm()'s, and the targets are the weighted refit's", {
  set.seed(8)
  # QR below n·p² = 1e6 and conjugate gradients above.
  for (size in list(c(200, 5), c(2000, 30))) {
    n <- size[1]
    p <- size[2]
    X <- matrix(rnorm(n * p), n)
    w <- runif(n, 0.3, 3)
    y <- drop(X[, 1:2] %*% c(0.5, -0.5)) + 2 * rnorm(n) / sqrt(w)
    fit <- selective_lasso(X, y, weights = w, seed = 1, progress = FALSE)
    expect_equal(fit$sigma, summary(lm(y ~ X, weights = w))$sigma, tolerance = 1e-8)
  }
  # The true targets of a weighted Gaussian fit with an offset: the weighted
  # least-squares coefficients of the mean minus the offset.
  o <- rnorm(n)
  mu <- drop(X[, 1:2] %*% c(0.5, -0.5)) + o
  fit <- selective_lasso(X, mu + rnorm(n) / sqrt(w), weights = w, offset = o, sigma = 1, seed = 2,
                         progress = FALSE)
  reference <- lm(I(mu - o) ~ X[, fit$variables], weights = w)
  expect_equal(unname(selection_targets(fit, mu, X)), unname(coef(reference)[-1]), tolerance = 1e-8)
  # And of a weighted Poisson fit with an offset: glm() on the true means.
  mu <- exp(0.3 + o / 3 + 0.4 * X[, 1])
  counts <- rpois(n, mu)
  fit <- selective_lasso(X, counts, family = "poisson", weights = w, offset = o / 3, seed = 3, progress = FALSE)
  reference <- suppressWarnings(glm(mu ~ X[, fit$variables], family = quasipoisson, weights = w, offset = o / 3))
  expect_equal(unname(selection_targets(fit, mu, X)), unname(coef(reference)[-1]), tolerance = 1e-7)
  # A design given to selection_targets() is checked in the weighted metric.
  expect_error(selection_targets(fit, mu, X * 2), "not the design the fit was made on")
})

test_that("weights multiplied by a common factor leave the Gaussian fit as lm() leaves it", {
  # Weights are precisions: c·v leaves the coefficients and their intervals
  # as they were and multiplies σ (the noise of a unit weight) by √c, with σ
  # estimated by least squares (n > 2p) or by the scaled lasso (p > n).
  set.seed(21)
  for (size in list(c(200, 10), c(60, 120))) {
    n <- size[1]
    X <- matrix(rnorm(n * size[2]), n)
    w <- runif(n, 0.5, 2)
    y <- drop(X[, 1:3] %*% c(1, -0.8, 0.6)) + rnorm(n) / sqrt(w)
    fit <- selective_lasso(X, y, weights = w, seed = 4, progress = FALSE)
    scaled <- selective_lasso(X, y, weights = 4 * w, seed = 4, progress = FALSE)
    expect_equal(scaled$sigma, 2 * fit$sigma, tolerance = 1e-8)
    expect_identical(scaled$table$variable, fit$table$variable)
    for (column in c("estimate", "lower", "upper", "pvalue", "naive_lower", "naive_upper")) {
      expect_equal(scaled$table[[column]], fit$table[[column]], tolerance = 1e-6, label = column)
    }
  }
})

test_that("design_check() simulates with the fit's weights and offset", {
  set.seed(12)
  n <- 200
  X <- matrix(rnorm(n * 6), n)
  o <- rnorm(n, sd = 0.3)
  w <- runif(n, 0.5, 2)
  counts <- rpois(n, exp(0.5 + o + 0.5 * X[, 1]))
  fit <- selective_lasso(X, counts, family = "poisson", weights = w, offset = o, seed = 1, progress = FALSE)
  check <- design_check(fit, nsim = 10, seed = 2, x = X, null_run = FALSE)
  expect_true(all(is.na(check$errors)))
  expect_gt(nrow(check$replications), 5)
  # The default truth is the refit, so the selected targets sit at its estimates.
  expect_true(all(is.finite(check$replications$target)))
})
