# Cost of the noise solve and of the truncation interval, against base R
# doing the same algebra in the same process.
#
# Noise solve Q⁻¹·Sigma·v with Q = Xᵀ·diag(w)·X (n = 2p rows): the dense path
# (Q handed in as a matrix: column-pivoting QR on every call), the
# conjugate-gradient path (Q as a Gram operator, never formed), and base R's
# solve(Q, Sigma %*% v) (LU) as the baseline.
#
# Interval of a contrast for m = 2p constraints: A handed in as an R matrix
# (copied into the library on every call), as a LinearOp (shared), and base
# R's two products and the bound computation as the baseline.
#
#   Rscript bench/constraints.R
suppressPackageStartupMessages(library(dorvemat))

# Median over `reps` batches of `inner` calls, per call: the clock ticks in
# milliseconds, so small sizes are timed in batches.
median_time <- function(f, reps, inner) {
  f()
  batch <- function() system.time(for (k in seq_len(inner)) f())[["elapsed"]]
  median(vapply(seq_len(reps), function(i) batch(), numeric(1))) / inner
}

base_interval <- function(k, t, A, b) {
  e <- drop(A %*% k$bar_gamma)
  r <- b - drop(A %*% (k$n_o + k$bar_n_o + k$gamma * t))
  up <- e > 1e-10
  lo <- e < -1e-10
  if (any(!up & !lo & r < -1e-10)) return(c(NaN, NaN))
  limits <- c(max(-Inf, (r / e)[lo]), min(Inf, (r / e)[up]))
  if (limits[1] > limits[2]) c(NaN, NaN) else limits
}

cat(sprintf("%-6s %10s %10s %10s %9s %9s\n", "p", "QR", "CG", "base R", "QR/base", "CG/base"))
for (p in c(100, 400)) {
  set.seed(1)
  n <- 2 * p
  X <- matrix(rnorm(n * p), n, p)
  w <- runif(n, 0.5, 2)
  Q <- crossprod(X, w * X)
  Sigma <- diag(p)
  Z <- rnorm(p)
  v <- rnorm(p)
  dense <- new(AffineConstraints, Z, Z + rnorm(p), Sigma, Q, NaN)
  gram <- new(AffineConstraints, Z, Z + rnorm(p), Sigma, new(LinearOp, X, w), NaN)
  inner <- max(1, round(2e6 / p^2))
  t_qr <- median_time(function() dense$solve_contrast(v), 5, inner)
  t_cg <- median_time(function() gram$solve_contrast(v), 5, inner)
  t_base <- median_time(function() solve(Q, Sigma %*% v), 5, inner)
  cat(sprintf("%-6d %8.3fms %8.3fms %8.3fms %9.2f %9.2f\n", p, 1e3 * t_qr, 1e3 * t_cg, 1e3 * t_base,
              t_qr / t_base, t_cg / t_base))
}

cat(sprintf("\n%-6s %10s %10s %10s %9s %9s\n", "p", "matrix A", "LinearOp A", "base R", "mat/base", "op/base"))
for (p in c(100, 1000)) {
  set.seed(2)
  m <- 2 * p
  Z <- rnorm(p)
  Z_noisy <- Z + rnorm(p)
  k <- new(AffineConstraints, Z, Z_noisy, diag(p), NULL, 1)$compute_contrast(rnorm(p))
  A <- matrix(rnorm(m * p), m, p)
  b <- drop(A %*% Z_noisy) + 1
  A_op <- new(LinearOp, A)
  inner <- max(1, round(2e7 / (m * p)))
  t_mat <- median_time(function() k$get_interval(0, A, b), 5, inner)
  t_op <- median_time(function() k$get_interval(0, A_op, b), 5, inner)
  t_base <- median_time(function() base_interval(k, 0, A, b), 5, inner)
  cat(sprintf("%-6d %8.3fms %8.3fms %8.3fms %9.2f %9.2f\n", p, 1e3 * t_mat, 1e3 * t_op, 1e3 * t_base,
              t_mat / t_base, t_op / t_base))
}
