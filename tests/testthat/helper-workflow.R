# Shared fixtures of the workflow tests.

# A sparse linear model: n x p Gaussian design with unit-variance columns,
# `signal` (recycled) on the first k coefficients.
sparse_model <- function(n, p, k = 3, signal = 1, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  beta <- c(rep_len(signal, k), rep(0, p - k))
  mu <- drop(X %*% beta)
  list(X = X, beta = beta, mu = mu, y = mu + stats::rnorm(n))
}

# A randomized lasso problem in the form the solvers take: the design x held
# once with its centre and scale (unit scale, or the columns' standard
# deviations with `standardize`), and X, the explicit centred and scaled copy
# that the tests use as a dense reference.
lasso_problem <- function(X, y, lambda, seed = 2, lower = -Inf, upper = Inf, D = NULL,
                          standardize = FALSE) {
  set.seed(seed)
  n <- nrow(X)
  p <- ncol(X)
  center <- colMeans(X)
  scale <- if (standardize) sqrt(colMeans(sweep(X, 2, center)^2)) else rep(1, p)
  Xs <- sweep(sweep(X, 2, center), 2, scale, "/")
  y <- y - mean(y)
  xi <- stats::rnorm(n)
  D <- if (is.null(D)) rep(1, p) else D * p / sum(D)
  design <- new(DesignCpp, X, center, scale)
  eps <- 1e-6 * mean(colSums(Xs^2))
  list(X = Xs, y = y, y_noisy = y + xi, omega = drop(crossprod(Xs, xi)),
       Z_noisy = drop(crossprod(Xs, y + xi)), lambda = lambda, penalty_factor = D,
       pen = n * lambda * D, eps = eps, lower = rep_len(lower, p), upper = rep_len(upper, p),
       design = design, Q = design$gram(1, eps), col_ss = colSums(Xs^2), weights = rep(1, n),
       units = list(design = design, x = X, x_scale = scale, standardize = standardize,
                    weights = rep(1, n)))
}

# get_interval's loop, row by row, as the reference for the vectorised
# truncation limits.
interval_by_rows <- function(t, e, slope, slack) {
  r <- slack - t * slope
  lower <- -Inf
  upper <- Inf
  for (i in seq_along(e)) {
    ei <- if (is.na(e[i])) 0 else e[i]
    if (ei > 1e-10) {
      q <- r[i] / ei
      if (!is.na(q)) upper <- min(q, upper)
    } else if (ei < -1e-10) {
      q <- r[i] / ei
      if (!is.na(q)) lower <- max(q, lower)
    } else if (!is.na(r[i]) && r[i] < -1e-10) {
      return(c(NaN, NaN))
    }
  }
  if (lower > upper) c(NaN, NaN) else c(lower, upper)
}
