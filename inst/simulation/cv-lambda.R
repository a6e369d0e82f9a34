# Simulation study of the choice of lambda by cross-validation: coverage of
# the selected-model targets by the selective and the naive intervals when
# lambda is
#
#   default        the package's default rule;
#   cv(y) 1se      glmnet's lambda.1se of cv.glmnet(x, y), passed as a
#                  cv.glmnet object (cross-validation on the data themselves);
#   cv(y) min      glmnet's lambda.min of the same, passed as a number;
#   cv(y*) 1se/min cross-validation on the randomized response y* = y + xi
#                  that the selection itself is made on (linear model only:
#                  xi is rebuilt from the fit's seed, and the fit is made at
#                  the number with that seed);
#   cv(y') 1se/min lambda = "lambda.1se" / "lambda.min": cross-validation on
#                  a second randomized copy y' = y + xi', xi' independent of
#                  xi with its law (the package's rule).
#
# Every path fits the same data with the same seed of the randomization.
# Gaussian designs with sigma given (= 1), so that the choice of lambda is the
# only thing that differs from the default path of coverage.R, and a logistic
# design as in glm.R; three true signals, kappa = 1, nominal level 90%.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/cv-lambda.R [replications] [output directory] [settings, e.g. 1,3] [chunk]
# The replications run through future.apply under whatever future plan is
# set (R_FUTURE_PLAN=multisession runs them on the cores of the machine),
# each from its own stream of the setting's seed, so that the results are
# the same under every plan.
# It prints a table and writes cv-lambda.csv and the replications. 150
# replications of a Gaussian setting take about 5 minutes on one core; the
# logistic one about 7 seconds a replication (its cross-validation on the
# randomized copy runs glmnet with a family object); a long study can be run
# in chunks (chunk = 0, 1, 2, ...: other seeds) whose replications are pooled.

paths <- c("default", "cv(y) 1se", "cv(y) min", "cv(y*) 1se", "cv(y*) min", "cv(y') 1se", "cv(y') min")

simulate_cv_setting <- function(n, p, k, signal, reps, family = "gaussian", level = 0.9, seed = 1,
                                nfolds = 10, kappa = 1) {
  progress <- progressr::progressor(steps = reps)
  reps_rows <- future.apply::future_lapply(seq_len(reps), function(r) {
    on.exit(progress())
    rows <- list()
    X <- matrix(stats::rnorm(n * p), n, p)
    beta <- c(rep(signal, length.out = k), rep(0, p - k))
    eta <- drop(X %*% beta)
    if (family == "gaussian") {
      mu <- eta
      y <- mu + stats::rnorm(n)
    } else {
      mu <- stats::plogis(eta)
      y <- stats::rbinom(n, 1, mu)
    }
    fit_seed <- r + 1000 * seed
    # Folds for cross-validation on y, drawn from the simulation's stream.
    cv_y <- glmnet::cv.glmnet(X, y, family = family, nfolds = nfolds)
    cv_star <- NULL
    if (family == "gaussian") {
      # The fit's ξ: its first n draws from its seed, N(0, κσ²) in the units
      # of y (σ = 1 given), the session's stream put back afterwards. The
      # state is read from the global environment by name: a bare
      # `.Random.seed` would be taken for a global of the function and
      # shipped, stale, to a worker.
      state <- get(".Random.seed", envir = globalenv())
      set.seed(fit_seed)
      y_star <- y + sqrt(kappa) * stats::rnorm(n)
      assign(".Random.seed", state, envir = globalenv())
      cv_star <- glmnet::cv.glmnet(X, y_star, nfolds = nfolds)
    }
    lambdas <- list(NULL, cv_y, cv_y$lambda.min, cv_star$lambda.1se, cv_star$lambda.min,
                    "lambda.1se", "lambda.min")
    cv_copy <- NULL
    for (i in seq_along(paths)) {
      lambda <- lambdas[[i]]
      if (grepl("y\\*", paths[i]) && is.null(lambda)) next
      # The fit with lambda = "lambda.1se" records both rules of its
      # cross-validation; with the same seed, lambda = "lambda.min" would
      # repeat it and give the fit at its lambda.min, which is made directly.
      if (identical(lambda, "lambda.min") && !is.null(cv_copy)) lambda <- cv_copy[["lambda.min"]]
      args <- list(X, y, family = family, lambda = lambda, sigma = if (family == "gaussian") 1,
                   kappa = kappa, level = level, seed = fit_seed, progress = FALSE)
      if (is.character(lambda)) args$nfolds <- nfolds
      fit <- tryCatch(suppressMessages(do.call(dorvemat::selective_lasso, args)), error = function(e) e)
      if (!inherits(fit, "error") && identical(lambda, "lambda.1se")) cv_copy <- fit$lambda_rule$cv
      if (inherits(fit, "error")) {
        rows[[length(rows) + 1]] <- data.frame(rep = r, path = paths[i], refused = TRUE, lambda = NA,
                                               target = NA, covered = NA, naive_covered = NA,
                                               width_ratio = NA, null = NA, pvalue = NA)
        next
      }
      tab <- fit$table
      if (!nrow(tab)) {
        rows[[length(rows) + 1]] <- data.frame(rep = r, path = paths[i], refused = FALSE,
                                               lambda = fit$lambda, target = NA, covered = NA,
                                               naive_covered = NA, width_ratio = NA, null = NA,
                                               pvalue = NA)
        next
      }
      truth <- dorvemat::selection_targets(fit, mu, X)
      rows[[length(rows) + 1]] <- data.frame(
        rep = r, path = paths[i], refused = FALSE, lambda = fit$lambda, target = truth,
        covered = tab$lower <= truth & truth <= tab$upper,
        naive_covered = tab$naive_lower <= truth & truth <= tab$naive_upper,
        width_ratio = (tab$upper - tab$lower) / (tab$naive_upper - tab$naive_lower),
        null = abs(truth) < 1e-4 * (tab$upper - tab$lower), pvalue = tab$pvalue)
    }
    do.call(rbind, rows)
  }, future.seed = seed)
  do.call(rbind, reps_rows)
}

summarise_cv_setting <- function(res, label, level) {
  do.call(rbind, lapply(intersect(paths, res$path), function(path) {
    all <- res[res$path == path, , drop = FALSE]
    fits <- all[!duplicated(all$rep), , drop = FALSE]
    t <- all[!is.na(all$covered), , drop = FALSE]
    data.frame(
      setting = label, lambda = path,
      mean_lambda = mean(fits$lambda, na.rm = TRUE),
      targets = nrow(t),
      selective_coverage = mean(t$covered),
      mc_se = sqrt(level * (1 - level) / nrow(t)),
      naive_coverage = mean(t$naive_covered),
      median_width_ratio = stats::median(t$width_ratio),
      null_targets = sum(t$null),
      null_pvalue_ks = if (sum(t$null) >= 5) stats::ks.test(t$pvalue[t$null], "punif")$p.value else NA_real_,
      refused_fits = sum(fits$refused)
    )
  }))
}

# The designs: the default path of coverage.R (n > p and p > n) and the
# first logistic design of glm.R.
cv_settings <- list(
  list(label = "n > p: n = 100, p = 20", n = 100, p = 20, k = 3, signal = 0.48, family = "gaussian"),
  list(label = "p > n: n = 100, p = 200", n = 100, p = 200, k = 3, signal = 0.48, family = "gaussian"),
  list(label = "logistic: n = 300, p = 30", n = 300, p = 30, k = 3, signal = 0.5, family = "binomial")
)

# `chunk` gives further replications of the same settings from other seeds,
# so that a long study can run as several short ones; the replications of
# all chunks are written to `out_dir` and can be pooled.
run_cv_study <- function(reps, out_dir, level = 0.9, which = seq_along(cv_settings), chunk = 0L) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  summary <- NULL
  for (i in which) {
    s <- cv_settings[[i]]
    res <- simulate_cv_setting(s$n, s$p, s$k, s$signal, reps, family = s$family, level = level,
                               seed = i + 100 * chunk)
    utils::write.csv(res, file.path(out_dir, sprintf("cv-lambda-replications-%d-%d.csv", i, chunk)),
                     row.names = FALSE)
    summary <- rbind(summary, summarise_cv_setting(res, s$label, level))
  }
  utils::write.csv(summary, file.path(out_dir, "cv-lambda.csv"), row.names = FALSE)
  summary
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  which <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(cv_settings)
  chunk <- if (length(args) >= 4) as.integer(args[4]) else 0L
  summary <- run_cv_study(reps, out_dir, which = which, chunk = chunk)
  print(summary, digits = 3, row.names = FALSE)
  cat("table written to", normalizePath(file.path(out_dir, "cv-lambda.csv")), "\n")
}
