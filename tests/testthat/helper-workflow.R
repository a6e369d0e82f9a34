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

# A randomized lasso problem in the form the solvers take, on centred data.
lasso_problem <- function(X, y, lambda, seed = 2, lower = -Inf, upper = Inf, D = NULL) {
  set.seed(seed)
  n <- nrow(X)
  p <- ncol(X)
  X <- sweep(X, 2, colMeans(X))
  y <- y - mean(y)
  xi <- stats::rnorm(n)
  D <- if (is.null(D)) rep(1, p) else D * p / sum(D)
  list(X = X, y = y, y_noisy = y + xi, omega = drop(crossprod(X, xi)),
       Z_noisy = drop(crossprod(X, y + xi)), lambda = lambda, penalty_factor = D,
       pen = n * lambda * D, eps = 1e-6 * mean(colSums(X^2)),
       lower = rep_len(lower, p), upper = rep_len(upper, p))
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
