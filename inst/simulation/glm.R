# Simulation study of selective_lasso() for binary and count responses:
# coverage of the refit targets (the coefficients of the selected, and
# screened-in, variables in the GLM refit on the selected variables, at the
# true means) by the selective and the naive intervals, infinite intervals,
# and the law of the selective p-values of null targets.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/glm.R [replications] [output directory] [settings, e.g. 1,3]
# The replications run through future.apply under whatever future plan is
# set: R_FUTURE_PLAN=multisession runs them on the cores of the machine,
# with the same results as one process.
# It prints a table and writes glm.csv.

sys.source(system.file("simulation", "targets.R", package = "dorvemat", mustWork = TRUE), envir = environment())

# One design: Gaussian columns, `signal` (recycled) on the first k
# coefficients and the rest zero, an intercept `intercept`; binomial or
# Poisson responses; the package's default lambda times `lambda_scale`.
# With `grouped` (binomial), the data are grouped: n covariate patterns, each
# with 1 to 4 trials, given as one row of its successes and one of its
# failures with their counts as frequency weights (a row of count zero is
# left out), as a table of grouped binary data is fitted by glm(); the
# targets are then the population refit weighted by the trials. With
# `offset_sd`, a known offset N(0, offset_sd²) in the linear predictor (a log
# exposure for counts). Both are given to the fit and to the targets.
simulate_glm_setting <- function(n, p, k, signal, reps, family = "binomial", intercept = 0,
                                 screen = NULL, level = 0.9, seed = 1, lambda_scale = NULL,
                                 kappa = 1, grouped = FALSE, offset_sd = 0) {
  progress <- progressr::progressor(steps = reps)
  # Each replication draws from its own stream of the seed: the same rows
  # under any future plan.
  rows <- future.apply::future_lapply(seq_len(reps), function(r) {
    on.exit(progress())
    row <- NULL
    X <- matrix(stats::rnorm(n * p), n, p)
    colnames(X) <- paste0("x", seq_len(p))
    beta <- c(rep(signal, length.out = k), rep(0, p - k))
    offset <- if (offset_sd > 0) stats::rnorm(n, sd = offset_sd) else NULL
    eta <- intercept + drop(X %*% beta) + (if (is.null(offset)) 0 else offset)
    weights <- NULL
    if (family == "binomial") {
      mu <- stats::plogis(eta)
      if (grouped) {
        trials <- sample.int(4, n, replace = TRUE)
        successes <- stats::rbinom(n, trials, mu)
        keep <- c(which(successes > 0), which(trials - successes > 0))
        weights <- c(successes[successes > 0], (trials - successes)[trials - successes > 0])
        y <- rep(c(1, 0), c(sum(successes > 0), sum(trials - successes > 0)))
        X <- X[keep, , drop = FALSE]
        mu <- mu[keep]
        if (!is.null(offset)) offset <- offset[keep]
      } else {
        y <- stats::rbinom(n, 1, mu)
      }
    } else {
      mu <- exp(eta)
      y <- stats::rpois(n, mu)
    }
    lambda <- NULL
    if (!is.null(lambda_scale)) {
      w0 <- if (family == "binomial") mean(y) * (1 - mean(y)) else mean(y)
      lambda <- lambda_scale * sqrt(2 * log(p)) * sqrt((1 + kappa) * w0 / n)
    }
    fit <- tryCatch(suppressMessages(dorvemat::selective_lasso(
      X, y, family = family, lambda = lambda, kappa = kappa, level = level,
      seed = r + 1000 * seed, screen = screen, weights = weights, offset = offset, progress = FALSE)),
      error = function(e) e)
    if (inherits(fit, "error")) {
      row <- refused_row(r)
      return(row)
    }
    if (!nrow(fit$table)) return(row)
    target <- dorvemat::selection_targets(fit, mu, X)
    row <- target_rows(r, fit, target)
    row
  }, future.seed = seed)
  do.call(rbind, rows)
}

# The designs. Signals are a few times the standard error
# of a coefficient (about 1/sqrt(n w0)), so that they are selected often but
# not always.
glm_settings <- list(
  list(label = "logistic: n = 300, p = 30", n = 300, p = 30, k = 3, signal = 0.5,
       family = "binomial", intercept = 0, screen = NULL),
  list(label = "logistic: n = 300, p = 600, top-5 screening", n = 300, p = 600, k = 3,
       signal = 0.7, family = "binomial", intercept = 0, screen = list(top_k = 5)),
  list(label = "Poisson: n = 300, p = 200", n = 300, p = 200, k = 3, signal = 0.25,
       family = "poisson", intercept = 0.5, screen = NULL),
  list(label = "logistic, grouped (frequency weights), offset: 300 patterns, p = 30", n = 300, p = 30,
       k = 3, signal = 0.5, family = "binomial", intercept = 0, screen = NULL, grouped = TRUE,
       offset_sd = 0.5),
  list(label = "Poisson, log exposure offset: n = 300, p = 200", n = 300, p = 200, k = 3,
       signal = 0.25, family = "poisson", intercept = 0.5, screen = NULL, offset_sd = 0.5)
)

run_glm_study <- function(reps, out_dir, level = 0.9, which = seq_along(glm_settings)) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  summary <- NULL
  results <- list()
  for (i in which) {
    s <- glm_settings[[i]]
    res <- simulate_glm_setting(s$n, s$p, s$k, s$signal, reps, family = s$family,
                                intercept = s$intercept, screen = s$screen, level = level,
                                seed = i, grouped = isTRUE(s$grouped),
                                offset_sd = if (is.null(s$offset_sd)) 0 else s$offset_sd)
    results[[s$label]] <- res
    summary <- rbind(summary, summarise_targets(res, level, setting = s$label))
  }
  utils::write.csv(summary, file.path(out_dir, "glm.csv"), row.names = FALSE)
  list(summary = summary, results = results)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  which <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(glm_settings)
  study <- run_glm_study(reps, out_dir, which = which)
  print(study$summary, digits = 3, row.names = FALSE)
  cat("table written to", normalizePath(file.path(out_dir, "glm.csv")), "\n")
}
