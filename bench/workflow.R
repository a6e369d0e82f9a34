# Benchmark of the selective lasso workflow for n = 2,000 and p = 500 and
# 5,000. Prints, for each size:
#   * the solver: coordinate descent on the design, glmnet and proximal
#     gradient on the Q operator, each followed by the same exact KKT
#     polish, with their time ratios;
#   * inference per target as the workflow makes it: the targets of the
#     event together, their products with Σ and A made in blocks (A·Z_noisy
#     is shared by the targets of an event); one target at a time, one
#     product with Σ and one with A; the general route from a contrast
#     record's three products with A (A·γ̄, A·γ, A·(n_o + n̄_o)); and the
#     per-point route that asks get_interval for every grid point (two
#     products with A each), timed on a sample of points and extrapolated.
# Run after installing the package: Rscript bench/workflow.R
library(dorvemat)

time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  unname(system.time(eval(expr, env))["elapsed"])
}

# Load glmnet before timing it.
invisible(glmnet::glmnet(matrix(rnorm(40), 20), rnorm(20), lambda = 0.1))

n <- 2000
n_grid <- 1000L
for (p in c(500, 5000)) {
  set.seed(p)
  X <- matrix(rnorm(n * p), n, p)
  beta <- c(rep(0.15, 10), rep(0, p - 10))
  y <- drop(X %*% beta) + rnorm(n)
  cat(sprintf("\n== n = %d, p = %d\n", n, p))

  # --- solver: the fit's own stages, up to the randomized problem
  family <- dorvemat:::response_family("gaussian", NULL)
  units <- family$units(X, y, FALSE, paste0("X", seq_len(p)))
  lambda <- sqrt(2 * log(p)) * sqrt(2 / n) * 0.8
  settings <- list(family = family, lambda = lambda * units$penalty_unit, alpha = 1, kappa = 1, tau = NULL,
                   penalty_factor = rep(1, p), lower = rep(-Inf, p), upper = rep(Inf, p), ridge = 1e-6)
  randomization <- dorvemat:::randomize_stage(units, settings, 1 / units$y_scale)
  problem <- dorvemat:::randomized_problem(units, settings, randomization)
  problem$Z_noisy <- problem$null_score + problem$omega
  Xc <- sweep(X, 2, colMeans(X)) / units$x_scale[1]
  yc <- units$y
  t_cd <- time_of(sol_g <- dorvemat:::solve_stage(problem, "cd"))
  t_glmnet <- time_of(sol_n <- dorvemat:::solve_stage(problem, "glmnet"))
  t_operator <- time_of(sol_o <- dorvemat:::solve_stage(problem, "operator"))
  cat(sprintf("solver  coordinate descent + polish %.2f s | glmnet + polish %.2f s | Q-operator proximal gradient + polish %.2f s (%d iterations)\n",
              t_cd, t_glmnet, t_operator, sol_o$iterations))
  cat(sprintf("        same solution: max |difference| %.1e and %.1e, active %d, KKT violation %.1e\n",
              max(abs(sol_g$beta - sol_n$beta)), max(abs(sol_g$beta - sol_o$beta)),
              sum(sol_g$beta != 0), sol_g$kkt))

  # --- inference per target
  beta_hat <- sol_g$beta
  G <- sol_g$gradient
  Q <- new(LinearOp, Xc, rep(1, n), rep(problem$eps, p))
  Sigma <- new(LinearOp, Xc, rep(1, n), rep(0, p))
  event <- lasso_post_selection_constraints(beta_hat, G, Q, problem$pen, numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(event$score, problem$Z_noisy, beta_hat, G, Q$diagonal())
  Z <- drop(crossprod(Xc, yc))
  constraints <- new(AffineConstraints, Z, problem$Z_noisy, Sigma, NULL, 1)
  m <- length(event$E)
  targets <- min(m, 5)
  t_fast <- 0
  t_general <- 0
  t_point <- 0
  A_z_noisy <- event$A$multiply(problem$Z_noisy)
  sample_points <- 20
  grid <- list(width = 10, n_grid = n_grid)
  etas <- sapply(seq_len(targets), function(k) coords$estimand(replace(numeric(m), k, 1), numeric(0), "refit")$eta)
  t_block <- time_of({
    records <- dorvemat:::target_records(constraints, etas, event$A, event$b, A_z_noisy)
    r <- dorvemat:::infer_targets(records$targets, 0.95, grid)
  })
  # A model given as R code goes target by target; with A_z_noisy it makes
  # one product with A per target, without it the general three.
  one_by_one <- list(compute_contrast = constraints$compute_contrast)
  for (k in seq_len(targets)) {
    eta <- etas[, k, drop = FALSE]
    t_fast <- t_fast + time_of({
      record <- dorvemat:::target_records(one_by_one, eta, event$A, event$b, A_z_noisy)$targets[[1]]
      r <- dorvemat:::infer_targets(list(record), 0.95, grid)
    })
    t_general <- t_general + time_of({
      record <- dorvemat:::target_records(one_by_one, eta, event$A, event$b, NULL)$targets[[1]]
      r <- dorvemat:::infer_targets(list(record), 0.95, grid)
    })
    contrast <- constraints$compute_contrast(drop(eta))
    sd <- sqrt(contrast$naive_variance)
    points <- contrast$theta_hat + seq(-10, 10, length.out = sample_points) * sd
    t_point <- t_point + time_of(for (t in points) contrast$get_interval(t, event$A, event$b))
  }
  # A p-value and an interval each evaluate the weight on the whole grid.
  per_point <- 2 * n_grid * (t_point / targets) / sample_points
  per_target <- t_fast / targets
  cat(sprintf("targets %d selected, timed on %d\n", m, targets))
  cat(sprintf("per target  together %.3f s (blocks) | one-product route %.3f s (1 Sigma + 1 A) | three-product route %.3f s (1 Sigma + 3 A) | per-point route %.1f s extrapolated (%d A) | per-point / one-product %.0f\n",
              t_block / targets, per_target, t_general / targets, per_point, 4L * n_grid, per_point / per_target))
}
