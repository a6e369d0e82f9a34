# The coordinate-descent solver of the randomized lasso,
#   minimise ½βᵀ(XdᵀXd + εI)β − zᵀβ + Σ pen_j|β_j| within [lower, upper],
# checked against its optimality conditions computed densely in R on an
# explicitly centred and scaled copy, against glmnet, and sparse against dense.

solver_fixture <- function(n = 40, p = 60, density = 1, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  X[, 2] <- X[, 2] + 3 * X[, 1]
  if (density < 1) X <- X * (matrix(runif(n * p), n, p) < density)
  X[, 3] <- X[, 3] * 10 + 50
  S <- Matrix::Matrix(X, sparse = TRUE)
  m <- column_moments(X)
  sd <- ifelse(m$sd > 0, m$sd, 1)
  Xd <- sweep(sweep(X, 2, m$mean), 2, sd, "/")
  y <- drop(Xd[, 1:4] %*% c(2, -1.5, 1, 0.5)) + rnorm(n)
  z <- drop(crossprod(Xd, y)) + rnorm(p, sd = sqrt(n) / 2)
  list(X = X, S = S, Xd = Xd, center = m$mean, scale = sd, y = y, z = z,
       lambda = sqrt(2 * log(p)) * sqrt(n))
}

# Largest violation of the optimality conditions, relative to max|z|: with
# g = Qβ − z, an interior non-zero β_j has g_j = −pen_j·sign(β_j); a zero one
# |g_j| ≤ pen_j in each direction the box allows; one at a bound the sign of
# g_j ± pen_j that keeps it there.
kkt_violation <- function(beta, Xd, z, pen, eps, lower, upper) {
  p <- ncol(Xd)
  pen <- rep_len(pen, p)
  lower <- rep_len(lower, p)
  upper <- rep_len(upper, p)
  g <- drop(crossprod(Xd, Xd %*% beta)) + eps * beta - z
  v <- numeric(p)
  for (j in seq_len(p)) {
    b <- beta[j]
    v[j] <- if (b == 0) {
      max(if (upper[j] > 0) -g[j] - pen[j] else 0, if (lower[j] < 0) g[j] - pen[j] else 0, 0)
    } else if (b == upper[j]) {
      max(g[j] + pen[j], 0)
    } else if (b == lower[j]) {
      max(pen[j] - g[j], 0)
    } else {
      abs(g[j] + pen[j] * sign(b))
    }
    if (b < lower[j] || b > upper[j]) v[j] <- Inf
  }
  max(v) / max(abs(z))
}

test_that("the solution meets the optimality conditions, dense and sparse alike, with bounds and unpenalised coordinates", {
  f <- solver_fixture(density = 0.3)
  p <- ncol(f$X)
  pen_free <- replace(rep(f$lambda, p), c(1, 7), 0)
  cases <- list(
    plain = list(pen = f$lambda, eps = 0, lower = -Inf, upper = Inf),
    ridge = list(pen = f$lambda / 3, eps = 2.5, lower = -Inf, upper = Inf),
    small_penalty_ridge = list(pen = f$lambda / 6, eps = 0.5, lower = -Inf, upper = Inf),
    non_negative = list(pen = f$lambda / 2, eps = 0, lower = 0, upper = Inf),
    box = list(pen = f$lambda / 4, eps = 0.1, lower = rep(c(-0.2, 0, -Inf), 20), upper = rep(c(0.3, Inf, 0), 20)),
    unpenalised = list(pen = pen_free, eps = 0, lower = -Inf, upper = Inf),
    unpenalised_boxed = list(pen = pen_free, eps = 0, lower = -0.5, upper = 0.5),
    everything_zero = list(pen = 100 * f$lambda, eps = 0, lower = -Inf, upper = Inf)
  )
  dense <- new(DesignCpp, f$X, f$center, f$scale)
  sparse <- new(DesignCpp, f$S, f$center, f$scale)
  for (name in names(cases)) {
    a <- cases[[name]]
    fit <- lasso_cd(dense, f$z, a$pen, a$eps, a$lower, a$upper)
    fit_sparse <- lasso_cd(sparse, f$z, a$pen, a$eps, a$lower, a$upper)
    expect_lt(kkt_violation(fit$beta, f$Xd, f$z, a$pen, a$eps, a$lower, a$upper), 1e-9, label = name)
    expect_lt(kkt_violation(fit_sparse$beta, f$Xd, f$z, a$pen, a$eps, a$lower, a$upper), 1e-9,
              label = paste(name, "sparse"))
    expect_equal(fit_sparse$beta, fit$beta, tolerance = 1e-8, label = paste(name, "sparse against dense"))
    expect_true(fit$passes >= 1 && fit$passes < 1e4, label = name)
  }
  expect_true(all(lasso_cd(dense, f$z, 100 * f$lambda)$beta == 0))
})

test_that("correlated active coordinates settle on their Gram block to the plain passes' solution", {
  # Columns in AR(1) groups with correlation 0.95 and a small penalty: the
  # active set takes many passes to settle, so a dense design runs most of
  # them on the block X̃_AᵀWX̃_A, while a sparse one (the same numbers)
  # always updates the fit. Both must meet the optimality conditions of the
  # weighted problem, agree, and count the same passes.
  set.seed(4)
  n <- 80
  p <- 30
  X <- matrix(rnorm(n * p), n, p)
  for (j in seq_len(p)[-1]) X[, j] <- 0.95 * X[, j - 1] + sqrt(1 - 0.95^2) * X[, j]
  m <- column_moments(X)
  Xd <- sweep(sweep(X, 2, m$mean), 2, m$sd, "/")
  z <- drop(crossprod(Xd, Xd[, c(3, 12, 25)] %*% c(1, -1, 0.5) + rnorm(n)))
  w <- runif(n, 0.5, 2)
  dense <- new(DesignCpp, X, m$mean, m$sd)
  sparse <- new(DesignCpp, Matrix::Matrix(X, sparse = TRUE), m$mean, m$sd)
  cases <- list(
    lasso = list(pen = 2, eps = 0, weights = NULL),
    ridge = list(pen = 2, eps = rep(c(5, 15), length.out = p), weights = NULL),
    weighted_ridge = list(pen = 1, eps = 3, weights = w)
  )
  for (name in names(cases)) {
    a <- cases[[name]]
    fit <- lasso_cd(dense, z, a$pen, a$eps, weights = a$weights)
    plain <- lasso_cd(sparse, z, a$pen, a$eps, weights = a$weights)
    root_w <- sqrt(if (is.null(a$weights)) rep(1, n) else a$weights)
    expect_gt(sum(fit$beta != 0), 5, label = name)
    expect_lt(kkt_violation(fit$beta, Xd * root_w, z, a$pen, a$eps, -Inf, Inf), 1e-9, label = name)
    expect_equal(fit$beta, plain$beta, tolerance = 1e-8, label = name)
    expect_equal(fit$passes, plain$passes, label = name)
  }
})

test_that("the solution is glmnet's on the explicitly centred and scaled design", {
  # With z = Xdᵀy our objective is n times glmnet's
  #   (1/2n)‖y − Xdβ‖² + λ[(1 − α)/2·‖β‖² + α·Σ pf_j|β_j|]
  # (plus a constant) when λα·pf_j = pen_j/n and λ(1 − α) = ε/n, glmnet
  # rescaling pf to sum to p. glmnet solves its ridge part on y standardised
  # by its standard deviation (divisor n), so y is given with unit spread.
  f <- solver_fixture(n = 50, p = 30, seed = 3)
  n <- nrow(f$X)
  p <- ncol(f$X)
  y <- f$y - mean(f$y)
  y <- y / sqrt(mean(y^2))
  z <- drop(crossprod(f$Xd, y))
  design <- new(DesignCpp, f$X, f$center, f$scale)
  cases <- list(
    lasso = list(pen = rep(8, p), eps = 0, lower = -Inf, upper = Inf),
    elastic = list(pen = rep(5, p), eps = 20, lower = -Inf, upper = Inf),
    factors = list(pen = c(0, rep(c(4, 12), length.out = p - 1)), eps = 0, lower = -Inf, upper = Inf),
    limits = list(pen = rep(3, p), eps = 0, lower = rep(c(0, -0.1), length.out = p), upper = 0.4),
    # A ridge per coordinate in proportion to the penalty factors: glmnet's
    # elastic net with penalty factors, whose quadratic part is scaled by
    # them too.
    ridge_per_coordinate = list(pen = rep(c(4, 12), length.out = p), eps = rep(c(6, 18), length.out = p),
                                lower = -Inf, upper = Inf)
  )
  for (name in names(cases)) {
    a <- cases[[name]]
    ours <- lasso_cd(design, z, a$pen, a$eps, a$lower, a$upper)$beta
    l1 <- sum(a$pen) / (n * p)
    lambda <- l1 + mean(a$eps) / n
    theirs <- glmnet::glmnet(f$Xd, y, intercept = FALSE, standardize = FALSE, alpha = l1 / lambda,
                             lambda = lambda, penalty.factor = a$pen, thresh = 1e-16,
                             lower.limits = rep_len(a$lower, p), upper.limits = rep_len(a$upper, p))
    expect_equal(ours, as.numeric(as.matrix(theirs$beta)), tolerance = 1e-6, label = name)
  }
})

test_that("one coordinate is solved in closed form", {
  x <- matrix(c(1, 4, 2, 7, 3), 5)
  xd <- (x - mean(x)) / 2
  q <- sum(xd^2)
  design <- new(DesignCpp, x, mean(x), 2)
  soft <- function(r, t) sign(r) * max(abs(r) - t, 0)
  for (z in c(-30, -2, 0, 1.5, 25)) {
    for (pen in c(0, 3)) {
      for (eps in c(0, 0.7)) {
        expected <- min(max(soft(z, pen) / (q + eps), -1), 2)
        expect_equal(lasso_cd(design, z, pen, eps, -1, 2)$beta, expected, tolerance = 1e-12)
      }
    }
  }
})

test_that("a column constant after centring goes to the bound its score points to, or stops with a clear error", {
  X <- cbind(rnorm(20), 3)
  design <- new(DesignCpp, X, c(0, 3), c(1, 1))
  expect_equal(lasso_cd(design, c(0, 5), 1, 0, -1, 2)$beta, c(0, 2))
  expect_equal(lasso_cd(design, c(0, 0.5), 1, 0)$beta, c(0, 0))
  expect_error(lasso_cd(design, c(0, 5), 1, 0), "unbounded below: column 2 of the design is constant")
  expect_equal(lasso_cd(design, c(0, 5), 1, 2)$beta, c(0, 2))
})

test_that("a singular unpenalised problem and a pass limit end in an error that says what to change", {
  f <- solver_fixture(n = 10, p = 30)
  design <- new(DesignCpp, f$X, f$center, f$scale)
  expect_error(lasso_cd(design, f$z, 0, 0), "unbounded below|did not converge within max_passes")
  expect_error(lasso_cd(design, f$z, f$lambda / 50, 0, max_passes = 2), "did not converge within max_passes = 2")
  # Ridge alone; a smaller tol buys accuracy in the optimality conditions.
  loose <- lasso_cd(design, f$z, 0, 1, tol = 1e-12)
  tight <- lasso_cd(design, f$z, 0, 1, tol = 1e-24)
  expect_lt(kkt_violation(loose$beta, f$Xd, f$z, 0, 1, -Inf, Inf), 1e-5)
  expect_lt(kkt_violation(tight$beta, f$Xd, f$z, 0, 1, -Inf, Inf), 1e-11)
  expect_gt(tight$passes, loose$passes)
})

test_that("the solver reads the design in place and leaves it usable", {
  f <- solver_fixture(n = 20, p = 12)
  X <- f$X
  design <- new(DesignCpp, X, f$center, f$scale)
  lasso_cd(design, f$z, f$lambda / 3, 0.5)
  rm(X)
  invisible(gc())
  expect_equal(design$columns(seq_len(12) - 1), f$Xd, ignore_attr = TRUE)
})

test_that("bad arguments are refused with a message naming them", {
  f <- solver_fixture(n = 10, p = 5)
  d <- new(DesignCpp, f$X, f$center, f$scale)
  z <- f$z
  cases <- list(
    list(quote(lasso_cd(new(LinearOp, diag(2)), z, 1)), "expected an object of class Rcpp_DesignCpp"),
    list(quote(lasso_cd(f$X, z, 1)), "expected an object of class Rcpp_DesignCpp"),
    list(quote(lasso_cd(d, z[-1], 1)), "z must have length design\\$cols\\(\\) = 5, not 4"),
    list(quote(lasso_cd(d, replace(z, 2, NA), 1)), "z must not contain missing or infinite values"),
    list(quote(lasso_cd(d, "a", 1)), "z must be a numeric vector"),
    list(quote(lasso_cd(d, z, c(1, 2))), "pen must have length 1 or design\\$cols\\(\\) = 5, not 2"),
    list(quote(lasso_cd(d, z, -1)), "pen must be ≥ 0; entry 1"),
    list(quote(lasso_cd(d, z, Inf)), "pen must not contain missing or infinite values"),
    list(quote(lasso_cd(d, z, 1, -1)), "eps must be ≥ 0; entry 1"),
    list(quote(lasso_cd(d, z, 1, c(1, -1, 1, 1, 1))), "eps must be ≥ 0; entry 2"),
    list(quote(lasso_cd(d, z, 1, c(1, 2))), "eps must have length 1 or design\\$cols\\(\\) = 5, not 2"),
    list(quote(lasso_cd(d, z, 1, NA_real_)), "eps must not contain missing or infinite values"),
    list(quote(lasso_cd(d, z, 1, 0, 0.5)), "lower must be ≤ 0; entry 1"),
    list(quote(lasso_cd(d, z, 1, 0, -1, c(1, 1, -1, 1, 1))), "upper must be ≥ 0; entry 3"),
    list(quote(lasso_cd(d, z, 1, 0, c(-1, NA, -1, -1, -1))), "lower must not contain missing values"),
    list(quote(lasso_cd(d, z, 1, 0, -1, c(1, 1))), "upper must have length 1 or design\\$cols\\(\\) = 5"),
    list(quote(lasso_cd(d, z, 1, 0, -Inf, Inf, -1)), "tol must be ≥ 0"),
    list(quote(lasso_cd(d, z, 1, 0, -Inf, Inf, 1e-10, 0)), "max_passes must be a whole number"),
    list(quote(lasso_cd(d, z, 1, 0, -Inf, Inf, 1e-10, 2.5)), "max_passes must be a whole number")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
