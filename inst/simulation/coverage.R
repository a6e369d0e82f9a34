# Simulation study of selective_lasso(): coverage of the selected-model
# targets by the selective and the naive intervals, and the law of the
# selective p-values of null targets, in settings with n > p and p > n, with
# and without screening.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/coverage.R [replications] [output directory] [settings, e.g. 1,2,3]
# The replications run through future.apply under whatever future plan is
# set: R_FUTURE_PLAN=multisession runs them on the cores of the machine,
# with the same results as one process.
# It prints a table and writes coverage.csv, coverage.png and pvalues.png.

# lambda_scale multiplies the package's default lambda, which for unit-variance
# columns and sigma = 1 is sqrt(2 log p) * sqrt((1 + kappa) / n); a value below
# 1 lets noise variables into the selection, so that null targets occur. NULL
# leaves lambda at the package's default, computed from the sigma in use.
# sigma = "given" passes the true noise level, "estimated" lets the package
# estimate it.
simulate_setting <- function(n, p, k, signal, reps, screen = NULL, level = 0.9,
                             seed = 1, fit_fun = dorvemat::selective_lasso,
                             target_fun = dorvemat::selection_targets, rho = 0,
                             lambda_scale = 0.6, kappa = 1, sigma = "given",
                             target = "selected") {
  progress <- progressr::progressor(steps = reps)
  # Each replication draws from its own stream of the seed: the same rows
  # under any future plan.
  rows <- future.apply::future_lapply(seq_len(reps), function(r) {
    on.exit(progress())
    row <- NULL
    X <- matrix(stats::rnorm(n * p), n, p)
    if (rho > 0) X <- sqrt(1 - rho) * X + sqrt(rho) * stats::rnorm(n)
    beta <- c(rep(signal, length.out = k), rep(0, p - k))
    mu <- drop(X %*% beta)
    y <- mu + stats::rnorm(n)
    lambda <- if (!is.null(lambda_scale)) lambda_scale * sqrt(2 * log(p)) * sqrt((1 + kappa) / n)
    fit <- suppressMessages(fit_fun(X, y, lambda = lambda, sigma = if (sigma == "given") 1,
                                    kappa = kappa, level = level, seed = r + 1000 * seed,
                                    screen = screen, target = target, progress = FALSE))
    tab <- fit$table
    if (!nrow(tab)) return(row)
    truth <- target_fun(fit, mu, X)
    row <- data.frame(rep = r, variable = tab$variable, type = tab$type,
                            target = truth, sigma_hat = fit$sigma,
                            covered = tab$lower <= truth & truth <= tab$upper,
                            naive_covered = tab$naive_lower <= truth & truth <= tab$naive_upper,
                            width = tab$upper - tab$lower,
                            naive_width = tab$naive_upper - tab$naive_lower,
                            finite = is.finite(tab$lower) & is.finite(tab$upper),
                            # The targets of noise variables are exactly 0 when the
                            # selection contains the true support (up to the tiny
                            # ridge), otherwise partial correlations.
                            null = abs(truth) < 1e-4 * (tab$upper - tab$lower),
                            pvalue = tab$pvalue)
    row
  }, future.seed = seed)
  do.call(rbind, rows)
}

summarise_setting <- function(res, label, level, sigma) {
  k <- nrow(res)
  cover <- mean(res$covered)
  data.frame(
    setting = label,
    sigma = sigma,
    targets = k,
    selective_coverage = cover,
    mc_se = sqrt(level * (1 - level) / k),
    naive_coverage = mean(res$naive_covered),
    infinite = sum(!res$finite),
    sigma_hat = mean(tapply(res$sigma_hat, res$rep, mean)),
    median_width_ratio = stats::median(res$width / res$naive_width),
    null_targets = sum(res$null),
    null_pvalue_ks = if (sum(res$null) >= 5) stats::ks.test(res$pvalue[res$null], "punif")$p.value else NA_real_
  )
}

# The first three settings are the designs on which the default path is
# judged: three signals of size 4.8/sqrt(n) and the package's default lambda.
# The next four lower lambda so that noise variables enter the selection and
# the law of null p-values can be seen. The last two target the coefficients
# of the full model instead of the selected one.
settings <- list(
  list(label = "n > p: n = 100, p = 20", n = 100, p = 20, k = 3, signal = 0.48,
       screen = NULL, lambda_scale = NULL),
  list(label = "p > n: n = 100, p = 200", n = 100, p = 200, k = 3, signal = 0.48,
       screen = NULL, lambda_scale = NULL),
  list(label = "p > n: n = 150, p = 600, top-3 screening", n = 150, p = 600, k = 3,
       signal = 4.8 / sqrt(150), screen = list(top_k = 3), lambda_scale = NULL),
  list(label = "low lambda, n > p: n = 100, p = 20", n = 100, p = 20, k = 3, signal = 0.3,
       screen = NULL, lambda_scale = 0.6),
  list(label = "low lambda, p > n: n = 100, p = 200", n = 100, p = 200, k = 3, signal = 0.4,
       screen = NULL, lambda_scale = 0.6),
  list(label = "low lambda, p > n, top-5 screening", n = 100, p = 200, k = 3, signal = 0.4,
       screen = list(top_k = 5), lambda_scale = 0.6),
  list(label = "low lambda, n > p, threshold screening", n = 100, p = 20, k = 3, signal = 0.3,
       screen = list(threshold = 0.1), lambda_scale = 0.6),
  list(label = "full-model targets: n = 100, p = 20", n = 100, p = 20, k = 3, signal = 0.48,
       screen = NULL, lambda_scale = NULL, target = "full"),
  list(label = "full-model targets: n = 200, p = 50", n = 200, p = 50, k = 3, signal = 4.8 / sqrt(200),
       screen = NULL, lambda_scale = NULL, target = "full")
)

run_study <- function(reps, out_dir, level = 0.9, which = seq_along(settings), ...) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  results <- list()
  summary <- NULL
  for (i in which) {
    s <- settings[[i]]
    for (sigma in c("given", "estimated")) {
      res <- simulate_setting(s$n, s$p, s$k, s$signal, reps, s$screen, level, seed = i,
                              lambda_scale = s$lambda_scale, sigma = sigma,
                              target = if (is.null(s$target)) "selected" else s$target, ...)
      results[[paste(s$label, sigma)]] <- res
      summary <- rbind(summary, summarise_setting(res, s$label, level, sigma))
    }
  }
  utils::write.csv(summary, file.path(out_dir, "coverage.csv"), row.names = FALSE)

  grDevices::png(file.path(out_dir, "coverage.png"), width = 1000, height = 800)
  old <- graphics::par(mar = c(5, 26, 3, 1))
  cov <- rbind(naive = summary$naive_coverage, selective = summary$selective_coverage)
  graphics::barplot(cov, beside = TRUE, horiz = TRUE,
                    names.arg = paste0(summary$setting, ", sigma ", summary$sigma), las = 1,
                    xlim = c(0, 1), col = c("grey60", "firebrick"),
                    xlab = sprintf("coverage of the selected-model targets (nominal %g)", level),
                    legend.text = c("naive", "selective"), args.legend = list(x = "bottomright"))
  graphics::abline(v = level, lty = 2)
  graphics::par(old)
  grDevices::dev.off()

  grDevices::png(file.path(out_dir, "pvalues.png"), width = 900, height = 500)
  nulls <- unlist(lapply(results, function(r) r$pvalue[r$null]))
  stats::qqplot(stats::qunif(stats::ppoints(length(nulls))), nulls,
                xlab = "uniform quantiles", ylab = "selective p-values of null targets",
                main = sprintf("Null p-values, all settings (%d targets)", length(nulls)))
  graphics::abline(0, 1, lty = 2)
  grDevices::dev.off()
  list(summary = summary, results = results)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  which <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(settings)
  study <- run_study(reps, out_dir, which = which)
  print(study$summary, digits = 3, row.names = FALSE)
  cat("figures and table written to", normalizePath(out_dir), "\n")
}
