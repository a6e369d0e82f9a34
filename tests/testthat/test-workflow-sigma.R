# The noise level: least squares by conjugate gradients or QR, the scaled
# lasso, essentially perfect fits, and given values at the edges of doubles.

quiet_fit <- function(...) suppressMessages(selective_lasso(..., progress = FALSE))

# The units of a design as selective_lasso() makes them.
sigma_units <- function(x, y, standardize = TRUE) {
  dorvemat:::data_units(x, y, standardize, paste0("X", seq_len(ncol(x))))
}

# Designs of n = 400 rows and p = 60 columns, where n·p² puts the default
# path on conjugate gradients, and one of 600 × 120 whose neighbouring
# columns correlate at 0.9; `blocks` marks those whose run with the diagonal
# is slow enough to switch to the block preconditioner (one block of all 60
# columns for `correlated` and `near_collinear`).
sigma_designs <- function() {
  set.seed(11)
  n <- 400
  p <- 60
  X <- matrix(rnorm(n * p), n, p)
  ar <- X %*% chol(0.9^abs(outer(seq_len(p), seq_len(p), "-")))
  near <- X
  near[, 2] <- near[, 1] + 1e-3 * rnorm(n)
  sparse <- Matrix::rsparsematrix(n, p, density = 0.1, rand.x = function(k) rnorm(k))
  neighbours <- matrix(rnorm(600 * 120), 600, 120) %*% chol(0.9^abs(outer(1:120, 1:120, "-")))
  list(
    dense = list(x = X),
    dense_unscaled = list(x = X %*% diag(exp(rnorm(p, sd = 2))), standardize = FALSE),
    large_means = list(x = X + 1e6),
    correlated = list(x = ar, blocks = TRUE),
    neighbours = list(x = neighbours, blocks = TRUE),
    near_collinear = list(x = near, blocks = TRUE),
    sparse = list(x = sparse),
    sparse_unscaled = list(x = sparse, standardize = FALSE)
  )
}

sigma_response <- function(x) {
  set.seed(12)
  drop(as.matrix(x[, 1:3]) %*% c(1, -2, 0.5)) + rnorm(nrow(x))
}

test_that("conjugate gradients give the least-squares residuals of lm() on full-rank designs", {
  skip_if_not_installed("Matrix")
  for (name in names(sigma_designs())) {
    case <- sigma_designs()[[name]]
    standardize <- if (is.null(case$standardize)) TRUE else case$standardize
    y <- sigma_response(case$x)
    units <- sigma_units(case$x, y, standardize)
    col_ss <- nrow(case$x) * (units$x_sd / units$x_scale)^2
    ones <- rep(1, length(units$y))
    cg <- dorvemat:::least_squares_cg(units$design, units$y, col_ss, ones)
    # Blocks of 16 columns from the first step on, for every design.
    blocked <- dorvemat:::least_squares_cg(units$design, units$y, col_ss, ones, switch_cost = 0,
                                           switch_steps = 1L, block_size = 16L)
    qr <- dorvemat:::least_squares_qr(units$design, units$y, ones)
    expect_identical(cg$blocks, isTRUE(case$blocks), label = name)
    for (fit in list(cg, blocked)) {
      expect_false(is.null(fit), label = name)
      expect_identical(fit$rank, qr$rank, label = name)
      expect_equal(fit$rss, qr$rss, tolerance = 1e-10, label = name)
    }
    # The default path, against lm() on the user's data.
    fit <- quiet_fit(case$x, y, standardize = standardize, seed = 1)
    expect_identical(fit$sigma_method, "least squares residuals")
    expect_equal(fit$sigma, summary(lm(y ~ as.matrix(case$x)))$sigma, tolerance = 1e-8, label = name)
  }
})

test_that("the estimate does not depend on, nor draw from, the random number stream", {
  case <- sigma_designs()$correlated
  y <- sigma_response(case$x)
  units <- sigma_units(case$x, y)
  set.seed(1)
  first <- dorvemat:::estimate_sigma(units)
  after_first <- runif(1)
  set.seed(2)
  second <- dorvemat:::estimate_sigma(units)
  expect_identical(first, second)
  set.seed(1)
  expect_identical(runif(1), after_first)
})

test_that("collinear designs are left to QR and get lm()'s rank and residual degrees of freedom", {
  set.seed(13)
  n <- 400
  X <- matrix(rnorm(n * 60), n, 60)
  cases <- list(
    sum_of_two = function(X) { X[, 3] <- X[, 1] + X[, 2]; X },
    two_copies = function(X) { X[, 5] <- X[, 4]; X[, 7] <- -2 * X[, 6]; X },
    within_1e9 = function(X) { X[, 2] <- X[, 1] + 1e-9 * rnorm(n); X },
    across_blocks = function(X) { X[, 40] <- X[, 1] - X[, 20]; X }
  )
  for (name in names(cases)) {
    x <- cases[[name]](X)
    y <- drop(x[, 1:3] %*% c(1, -1, 1)) + rnorm(n)
    units <- sigma_units(x, y)
    col_ss <- n * (units$x_sd / units$x_scale)^2
    ones <- rep(1, length(units$y))
    expect_null(dorvemat:::least_squares_cg(units$design, units$y, col_ss, ones), label = name)
    # With blocks of 16 columns from the first step on: collinear within a
    # block (the first three cases) or only across blocks.
    expect_null(dorvemat:::least_squares_cg(units$design, units$y, col_ss, ones, switch_cost = 0,
                                            switch_steps = 1L, block_size = 16L), label = name)
    est <- dorvemat:::estimate_sigma(units)
    expect_equal(est$sigma * units$y_scale, summary(lm(y ~ x))$sigma, tolerance = 1e-8, label = name)
  }
})

test_that("the tables of the default path are those of the same fit given the estimate", {
  case <- sigma_designs()$dense
  y <- sigma_response(case$x)
  default <- quiet_fit(case$x, y, seed = 3)
  given <- quiet_fit(case$x, y, sigma = summary(lm(y ~ case$x))$sigma, seed = 3)
  expect_identical(default$table$variable, given$table$variable)
  numbers <- c("estimate", "std_error", "lower", "upper", "pvalue", "mle", "median_unbiased")
  for (col in numbers) expect_equal(default$table[[col]], given$table[[col]], tolerance = 1e-6, label = col)
})

test_that("an essentially perfect fit warns on the least-squares and scaled-lasso paths", {
  set.seed(14)
  wide <- matrix(rnorm(50 * 100), 50, 100)
  cases <- list(
    # n·p² small (QR) and large (conjugate gradients), then p > n.
    qr = list(x = matrix(rnorm(60 * 5), 60, 5)),
    cg = list(x = sigma_designs()$dense$x),
    scaled_lasso = list(x = wide)
  )
  for (name in names(cases)) {
    x <- cases[[name]]$x
    n <- nrow(x)
    exact <- x[, 1] - 2 * x[, 2]
    for (y in list(exact, exact + 1e-12 * rnorm(n))) {
      units <- sigma_units(x, y)
      expect_warning(est <- dorvemat:::estimate_sigma(units), "essentially perfect fit.*inference may be unreliable",
                     label = name)
      expect_true(est$sigma < 1e-10, label = name)
    }
    # Noise a million times smaller than the signal is still noise.
    units <- sigma_units(x, exact + 1e-6 * rnorm(n))
    expect_no_warning(est <- dorvemat:::estimate_sigma(units))
    expect_equal(est$sigma * units$y_scale, 1e-6, tolerance = 0.3, label = name)
  }
  # Through the workflow, with lm()'s own estimate alongside.
  x <- cases$qr$x
  y <- x[, 1] + 2 * x[, 2]
  expect_warning(summary(lm(y ~ x)), "essentially perfect fit")
  expect_warning(quiet_fit(x, y, seed = 1), "essentially perfect fit")
})

test_that("extreme given sigmas scale the results or are refused by name", {
  set.seed(15)
  x <- matrix(rnorm(80 * 6), 80, 6)
  y <- drop(x[, 1:2] %*% c(1, -1)) + rnorm(80)
  base <- quiet_fit(x, y, sigma = 1, seed = 4)
  scaled <- c("lasso", "estimate", "std_error", "naive_lower", "naive_upper", "lower", "upper",
              "mle", "mle_se", "median_unbiased")
  # The same data and noise in other units: the table scales with them.
  for (unit in c(1e-300, 1e-150, 1e150, 1e300)) {
    fit <- quiet_fit(x, unit * y, sigma = unit, seed = 4)
    expect_identical(fit$table$variable, base$table$variable)
    for (col in scaled) {
      expect_equal(fit$table[[col]] / unit, base$table[[col]], tolerance = 1e-8, label = paste(unit, col))
    }
    expect_equal(fit$table$pvalue, base$table$pvalue, tolerance = 1e-8, label = unit)
  }
  # Next to the spread of y, sigmas this small or this large are not representable.
  for (sigma in c(1e-300, 1e-150, 1e-11)) {
    expect_error(quiet_fit(x, y, sigma = sigma, seed = 4), "`sigma` is below 1e-10 times the standard deviation of `y`")
  }
  for (sigma in c(1e300, 1e299)) {
    expect_error(quiet_fit(x, y, sigma = sigma, seed = 4), "`sigma` is too large next to the standard deviation of `y`")
  }
  # A huge sigma that is still representable: the noise swamps y, the table
  # is finite and scales with sigma.
  big <- quiet_fit(x, y, sigma = 1e150, seed = 4)
  bigger <- quiet_fit(x, y, sigma = 1e250, seed = 4)
  expect_identical(big$table$variable, bigger$table$variable)
  expect_false(anyNA(bigger$table[c(scaled, "pvalue")]))
  for (col in c("std_error", "lower", "upper", "mle")) {
    expect_equal(bigger$table[[col]] / 1e250, big$table[[col]] / 1e150, tolerance = 1e-8, label = col)
  }
  expect_equal(bigger$table$pvalue, big$table$pvalue, tolerance = 1e-8)
})

test_that("the block preconditioner reads the columns of a file-backed design in place", {
  skip_if_not_installed("bigstatsr")
  x <- sigma_designs()$neighbours$x
  y <- sigma_response(x)
  fbm <- bigstatsr::as_FBM(x, backingfile = file.path(withr::local_tempdir(), "x"))
  fit <- quiet_fit(fbm, y, seed = 1)
  expect_equal(fit$sigma, summary(lm(y ~ x))$sigma, tolerance = 1e-10)
})
