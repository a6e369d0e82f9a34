# Simulation study of the elastic net (alpha < 1) in selective_lasso(): on
# designs whose neighbouring columns have AR(1) correlation 0.9, where the
# elastic net is the penalty of choice, the coverage of the refit targets
# (the coefficients of the selected variables in the least-squares or GLM
# refit on them, at the true means) by the selective and the naive
# intervals, infinite intervals, and the law of the selective p-values of
# null targets.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/enet.R [replications] [output directory] [settings, e.g. 1,3] [alphas, e.g. 0.5]
# The replications run through future.apply under whatever future plan is
# set: R_FUTURE_PLAN=multisession runs them on the cores of the machine,
# with the same results as one process.
# It prints a table and writes enet.csv.

sys.source(system.file("simulation", "targets.R", package = "dorvemat", mustWork = TRUE), envir = environment())

# AR(1) columns: corr(x_j, x_k) = rho^|j − k|, unit variance.
ar1_design <- function(n, p, rho) {
  X <- matrix(stats::rnorm(n * p), n, p)
  for (j in seq_len(p)[-1]) X[, j] <- rho * X[, j - 1] + sqrt(1 - rho^2) * X[, j]
  colnames(X) <- paste0("x", seq_len(p))
  X
}

# One design: AR(1) columns, `signal` (recycled) on the columns `support`
# (far enough apart that each signal has its own neighbourhood of correlated
# noise variables) and zero elsewhere; Gaussian responses with σ = 1 (given
# to the fit) or binomial ones with intercept 0; the package's default λ for
# this alpha times `lambda_scale` (NULL for the default itself), computed
# as the package computes it.
simulate_enet_setting <- function(n, p, support, signal, reps, family, alpha = 0.5, rho = 0.9,
                                  lambda_scale = NULL, kappa = 1, level = 0.9, seed = 1) {
  progress <- progressr::progressor(steps = reps)
  # Each replication draws from its own stream of the seed: the same rows
  # under any future plan.
  rows <- future.apply::future_lapply(seq_len(reps), function(r) {
    on.exit(progress())
    row <- NULL
    X <- ar1_design(n, p, rho)
    beta <- numeric(p)
    beta[support] <- rep(signal, length.out = length(support))
    eta <- drop(X %*% beta)
    if (family == "binomial") {
      mu <- stats::plogis(eta)
      y <- stats::rbinom(n, 1, mu)
      w0 <- mean(y) * (1 - mean(y))
    } else {
      mu <- eta
      y <- mu + stats::rnorm(n)
      w0 <- 1
    }
    lambda <- if (!is.null(lambda_scale)) lambda_scale * sqrt(2 * log(p)) * sqrt((1 + kappa) * w0 / n) / alpha
    fit <- tryCatch(suppressMessages(dorvemat::selective_lasso(
      X, y, family = family, alpha = alpha, lambda = lambda, sigma = if (family == "gaussian") 1,
      kappa = kappa, level = level, seed = r + 1000 * seed, progress = FALSE)),
      error = function(e) e)
    if (inherits(fit, "error")) {
      row <- refused_row(r, message = conditionMessage(fit))
      return(row)
    }
    if (!nrow(fit$table)) return(row)
    target <- dorvemat::selection_targets(fit, mu, X)
    row <- target_rows(r, fit, target, message = NA)
    row
  }, future.seed = seed)
  do.call(rbind, rows)
}

# The designs: AR(1) correlation 0.9, three signals ten columns apart. The
# default λ, then 0.6 times it, which lets correlated noise variables into
# the selection beside the signals so that null targets occur often enough
# to judge their p-values. Each is run with alpha = 0.5 and, as the
# reference, with the lasso (alpha = 1) on the same data and seeds.
enet_settings <- list(
  list(label = "Gaussian: n = 100, p = 30, default lambda", n = 100, p = 30, family = "gaussian",
       signal = 0.35, lambda_scale = NULL),
  list(label = "Gaussian: n = 100, p = 30, 0.6 x default lambda", n = 100, p = 30, family = "gaussian",
       signal = 0.35, lambda_scale = 0.6),
  list(label = "logistic: n = 300, p = 30, default lambda", n = 300, p = 30, family = "binomial",
       signal = 0.4, lambda_scale = NULL),
  list(label = "logistic: n = 300, p = 30, 0.6 x default lambda", n = 300, p = 30, family = "binomial",
       signal = 0.4, lambda_scale = 0.6),
  # The same logistic designs with more observations and signals smaller by
  # sqrt(300/1000), so that the selection is as hard: the large-sample
  # approximation behind a likelihood's selective law is closer.
  list(label = "logistic: n = 1000, p = 30, default lambda", n = 1000, p = 30, family = "binomial",
       signal = 0.22, lambda_scale = NULL),
  list(label = "logistic: n = 1000, p = 30, 0.6 x default lambda", n = 1000, p = 30, family = "binomial",
       signal = 0.22, lambda_scale = 0.6)
)

run_enet_study <- function(reps, out_dir, level = 0.9, which = seq_along(enet_settings),
                           alphas = c(0.5, 1)) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  summary <- NULL
  results <- list()
  for (i in which) {
    s <- enet_settings[[i]]
    for (alpha in alphas) {
      res <- simulate_enet_setting(s$n, s$p, support = c(5, 15, 25), signal = s$signal, reps = reps,
                                   family = s$family, alpha = alpha, lambda_scale = s$lambda_scale,
                                   level = level, seed = i)
      results[[paste(s$label, alpha)]] <- res
      summary <- rbind(summary, summarise_targets(res, level, setting = s$label, alpha = alpha))
    }
  }
  utils::write.csv(summary, file.path(out_dir, "enet.csv"), row.names = FALSE)
  list(summary = summary, results = results)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 300L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  which <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(enet_settings)
  alphas <- if (length(args) >= 4) as.numeric(strsplit(args[4], ",")[[1]]) else c(0.5, 1)
  study <- run_enet_study(reps, out_dir, which = which, alphas = alphas)
  print(study$summary, digits = 3, row.names = FALSE)
  cat("table written to", normalizePath(file.path(out_dir, "enet.csv")), "\n")
}
