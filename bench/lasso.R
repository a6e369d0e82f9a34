# Speed of the lasso selection code, as ratios against the cost of applying Q
# measured in the same run (so the figures do not depend on the machine).
#
#  1. Building the selection event with m active variables applies Q m times
#     for Q_EE and once more for the score offset (every held value is zero
#     here), plus an O(m^3) inverse: the ratio to m applications of Q should
#     be close to (m + 1) / m.
#  2. Schur-complement diagonals of a batch of 500 inactive variables: the
#     Cholesky route applies Q m times for the whole batch, the
#     variable-by-variable route 500 times.
#
# Run with: R_LIBS=<library with dorvemat> Rscript bench/lasso.R
library(dorvemat)

elapsed <- function(expr) {
  gc()
  system.time(expr)[["elapsed"]]
}

dense_spd <- function(p) {
  U <- matrix(rnorm(p * 3), p)
  Q <- tcrossprod(U) / 3
  diag(Q) <- diag(Q) + 1
  Q
}

gram <- function(p, n = 400) {
  X <- matrix(rnorm(n * p), n)
  w <- runif(n, 0.5, 1.5)
  new(LinearOp, X, w, rep(0.1, p))
}

# Time of m applications of Q to unit vectors, as the builder does for Q_EE.
apply_time <- function(Q, positions) {
  p <- Q$cols()
  elapsed(for (j in positions) Q$multiply(replace(numeric(p), j, 1)))
}

set.seed(1)
cat("Building the selection event: time against m applications of Q\n")
cat(sprintf("%-6s %6s %4s %10s %10s %7s\n", "Q", "p", "m", "build (s)", "m x Q (s)", "ratio"))
for (p in c(2000, 10000)) {
  operators <- list(dense = new(LinearOp, dense_spd(p)), gram = gram(p))
  for (kind in names(operators)) {
    Q <- operators[[kind]]
    for (m in c(20, 200)) {
      active <- sort(sample(p, m))
      beta <- replace(numeric(p), active, rnorm(m) + 3 * sign(rnorm(m)))
      D <- rep(1, p)
      t_apply <- apply_time(Q, active)
      t_build <- elapsed(lasso_post_selection_constraints(beta, numeric(0), Q, D, numeric(0), numeric(0)))
      cat(sprintf("%-6s %6d %4d %10.3f %10.3f %7.2f\n", kind, p, m, t_build, t_apply, t_build / t_apply))
    }
  }
  rm(operators, Q)
}

cat("\nSchur-complement diagonals of 500 inactive variables (Gram Q, p = 10000)\n")
cat(sprintf("%4s %16s %16s %9s %9s\n", "m", "Cholesky (s)", "one by one (s)", "ratio", "500 / m"))
p <- 10000
Q <- gram(p)
for (m in c(20, 200)) {
  active <- sort(sample(p, m))
  beta <- replace(numeric(p), active, rnorm(m) + 3 * sign(rnorm(m)))
  z <- rnorm(p)
  event <- lasso_post_selection_constraints(beta, numeric(0), Q, rep(1, p), numeric(0), numeric(0))
  batch <- sample(event$E_c, 500)
  with_diag <- selection_coordinates_cpp(event$score, z, beta, z, Q$diagonal())
  without_diag <- selection_coordinates_cpp(event$score, z, beta, z, numeric(0))
  t_a <- elapsed(s_a <- with_diag$inactive_S(batch))
  t_b <- elapsed(s_b <- without_diag$inactive_S(batch))
  stopifnot(isTRUE(all.equal(s_a, s_b, tolerance = 1e-8)))
  cat(sprintf("%4d %16.3f %16.3f %9.2f %9.2f\n", m, t_a, t_b, t_b / t_a, 500 / m))
}
