# Simulation study of selective_lasso() for right-censored survival times
# (family = "cox"): coverage of the refit targets (the coefficients of the
# selected variables in the Cox model on them, solving the expected score
# equations given the risk sets; see selection_targets()) by the selective
# and the naive intervals, infinite intervals, and the law of the selective
# p-values of null targets, with 0%, 30% and 60% censoring, n > p and p > n.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/cox.R [replications] [output directory] [settings, e.g. 1,3]
# It prints a table and writes cox.csv.

sys.source(system.file("simulation", "targets.R", package = "dorvemat", mustWork = TRUE), envir = environment())

# The censoring rate c of exponential censoring times that censors the
# share `censoring` of observations whose event times are exponential with
# rates e^η: observation i is censored with probability c / (c + e^η_i).
censoring_rate <- function(eta, censoring) {
  if (censoring == 0) return(0)
  stats::uniroot(function(c) mean(c / (c + exp(eta))) - censoring, c(1e-8, 1e8), tol = 1e-10)$root
}

# One design: Gaussian columns, `signal` on the first k coefficients and the
# rest zero, exponential event times with rates e^η (a constant baseline
# hazard; the fit does not know it), exponential censoring at the rate that
# censors the share `censoring` on average; the package's default lambda
# times `lambda_scale` (below 1 lets more noise variables in, so that the
# null p-values are seen).
simulate_cox_setting <- function(n, p, k, signal, censoring, reps, level = 0.9, seed = 1,
                                 lambda_scale = 1, kappa = 1) {
  set.seed(seed)
  rows <- vector("list", reps)
  calibration <- drop(matrix(stats::rnorm(1e5 * k), ncol = k) %*% rep(signal, length.out = k))
  rate <- censoring_rate(calibration, censoring)
  for (r in seq_len(reps)) {
    X <- matrix(stats::rnorm(n * p), n, p)
    colnames(X) <- paste0("x", seq_len(p))
    beta <- c(rep(signal, length.out = k), rep(0, p - k))
    eta <- drop(X %*% beta)
    event <- stats::rexp(n, exp(eta))
    censor <- if (rate > 0) stats::rexp(n, rate) else rep(Inf, n)
    y <- cbind(time = pmin(event, censor), status = as.numeric(event <= censor))
    # The default lambda's level for a null Cox model: the scores' standard
    # deviation is about sqrt(events / n) per unit column, on glmnet's scale.
    events <- sum(y[, "status"])
    lambda <- lambda_scale * sqrt(2 * log(p)) * sqrt((1 + kappa) * events) / n
    fit <- tryCatch(suppressMessages(dorvemat::selective_lasso(
      X, y, family = "cox", lambda = lambda, kappa = kappa, level = level,
      seed = r + 1000 * seed, progress = FALSE)),
      error = function(e) e)
    if (inherits(fit, "error")) {
      rows[[r]] <- refused_row(r, censored = NA)
      next
    }
    if (!nrow(fit$table)) next
    target <- dorvemat::selection_targets(fit, eta, X)
    rows[[r]] <- target_rows(r, fit, target, censored = 1 - mean(y[, "status"]))
  }
  do.call(rbind, rows)
}

# The share censored is averaged over the fits that were not refused.
summarise_cox_setting <- function(res, label, level) {
  fitted <- res[res$type != "refused", , drop = FALSE]
  summarise_targets(res, level, setting = label, censored = mean(fitted$censored[!duplicated(fitted$rep)]))
}

# The designs: three signals of a few standard errors of a coefficient
# (about 1/sqrt(events)), a lambda below the default so that noise
# variables enter too.
cox_settings <- list(
  list(label = "n = 300, p = 30, no censoring", n = 300, p = 30, censoring = 0, signal = 0.3),
  list(label = "n = 300, p = 30, 30% censored", n = 300, p = 30, censoring = 0.3, signal = 0.35),
  list(label = "n = 300, p = 30, 60% censored", n = 300, p = 30, censoring = 0.6, signal = 0.45),
  list(label = "n = 300, p = 600, no censoring", n = 300, p = 600, censoring = 0, signal = 0.3),
  list(label = "n = 300, p = 600, 30% censored", n = 300, p = 600, censoring = 0.3, signal = 0.35),
  list(label = "n = 300, p = 600, 60% censored", n = 300, p = 600, censoring = 0.6, signal = 0.45)
)

run_cox_study <- function(reps, out_dir, level = 0.9, which = seq_along(cox_settings)) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  summary <- NULL
  results <- list()
  for (i in which) {
    s <- cox_settings[[i]]
    res <- simulate_cox_setting(s$n, s$p, k = 3, signal = s$signal, censoring = s$censoring, reps = reps,
                                level = level, seed = i, lambda_scale = 0.7)
    results[[s$label]] <- res
    summary <- rbind(summary, summarise_cox_setting(res, s$label, level))
  }
  utils::write.csv(summary, file.path(out_dir, "cox.csv"), row.names = FALSE)
  list(summary = summary, results = results)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  which <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(cox_settings)
  study <- run_cox_study(reps, out_dir, which = which)
  print(study$summary, digits = 3, row.names = FALSE)
  cat("table written to", normalizePath(file.path(out_dir, "cox.csv")), "\n")
}
