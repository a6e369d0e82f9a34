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

# A randomized problem as the fit's stages build it (family, units,
# randomization with σ = 1 and κ = 1, penalty on glmnet's scale of `lambda`
# and `alpha`),
# with X, the explicit centred and scaled design, Q and Z_noisy = X̃ᵀỹ + ω
# beside it as dense references for the tests.
stage_problem <- function(X, y, lambda, family = "gaussian", seed = 2, lower = -Inf, upper = Inf,
                          D = NULL, standardize = FALSE, alpha = 1) {
  p <- ncol(X)
  fam <- dorvemat:::response_family(family, NULL)
  units <- fam$units(X, y, standardize, paste0("X", seq_len(p)))
  settings <- list(family = fam, lambda = lambda, alpha = alpha, kappa = 1, tau = NULL,
                   penalty_factor = if (is.null(D)) rep(1, p) else D * p / sum(D),
                   lower = rep_len(lower, p), upper = rep_len(upper, p), ridge = 1e-6)
  set.seed(seed)
  sigma <- if (fam$identity) 1 / units$y_scale else 1
  randomization <- dorvemat:::randomize_stage(units, settings, sigma)
  problem <- dorvemat:::randomized_problem(units, settings, randomization)
  problem$X <- units$design$columns(seq_len(p) - 1L)
  problem$Z_noisy <- problem$null_score + problem$omega
  problem$Q <- units$design$gram(1, problem$eps)
  problem
}

lasso_problem <- function(X, y, lambda, ...) stage_problem(X, y, lambda, "gaussian", ...)

# get_interval's loop, row by row, as the reference for the vectorised
# truncation limits.
# The truncation limits (L(t), U(t)) of an event's lines, by brute force: the
# smallest upper line, the largest lower line, NaN where a flat line is
# below −1e-10 or the limits cross. Lines with a NaN offset or slope are
# ignored.
line_limits <- function(lines, t) {
  side <- function(l, fun, empty) {
    keep <- !is.na(l$alpha) & !is.na(l$beta)
    vapply(t, function(tt) if (any(keep)) fun(l$alpha[keep] - l$beta[keep] * tt) else empty, numeric(1))
  }
  upper <- side(lines$upper, min, Inf)
  lower <- side(lines$lower, max, -Inf)
  empty <- side(lines$flat, min, Inf) < -1e-10 | lower > upper
  lower[empty] <- NaN
  upper[empty] <- NaN
  cbind(lower = lower, upper = upper)
}

# log(Φ(U/s̄) − Φ(L/s̄)) from those limits, in doubles: the selection weight's
# definition, for events not beyond Φ's reach in doubles.
limits_log_probability <- function(lines, bar_s, t) {
  lim <- line_limits(lines, t) / bar_s
  # In the upper tail as the mirrored lower tail, where the difference keeps
  # its digits.
  up <- !is.na(lim[, "lower"]) & lim[, "lower"] > 0
  out <- ifelse(up, log(pnorm(-lim[, "lower"]) - pnorm(-lim[, "upper"])),
                log(pnorm(lim[, "upper"]) - pnorm(lim[, "lower"])))
  out[is.na(out)] <- -Inf
  out
}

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
