# Simulation study of the selection-adjusted estimates: bias and mean squared
# error, against the selected-model targets, of the naive estimate (the
# least-squares refit on the selected variables), the selective
# maximum-likelihood estimate and the selective median-unbiased estimate, for
# the selected variables, overall and for the variables near the selection
# threshold, and how often each adjusted estimate lies inside the selective
# interval (it must always).
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/estimates.R [replications] [output directory]
# The replications run through future.apply under whatever future plan is
# set: R_FUTURE_PLAN=multisession runs them on the cores of the machine,
# with the same results as one process.
# It prints a table and writes estimates.csv.

# Signals of several strengths: with n = 100, unit-variance columns and
# sigma = 1 the refit estimates have standard errors near 0.1 and the default
# lambda selects a coefficient from about 0.3 to 0.45. The coefficients
# strictly below `near` in absolute value (the weak signals and the noise
# variables the lasso lets in) are the ones selected only when their estimate
# happens to come out large: there the naive estimate is biased away from 0.
signals <- c(1, -1, 0.6, -0.6, 0.35, -0.35, 0.25, -0.25)
near <- 0.4

simulate_estimates <- function(n, p, reps, level = 0.9, seed = 1) {
  progress <- progressr::progressor(steps = reps)
  # Each replication draws from its own stream of the seed: the same rows
  # under any future plan.
  rows <- future.apply::future_lapply(seq_len(reps), function(r) {
    on.exit(progress())
    row <- NULL
    X <- matrix(stats::rnorm(n * p), n, p)
    beta <- c(signals, rep(0, p - length(signals)))
    mu <- drop(X %*% beta)
    y <- mu + stats::rnorm(n)
    fit <- suppressMessages(dorvemat::selective_lasso(X, y, sigma = 1, level = level,
                                                      seed = r + 1000 * seed, progress = FALSE))
    tab <- fit$table
    if (!nrow(tab)) return(row)
    adjusted <- dorvemat:::law_inference(fit$laws, level)
    unit <- fit$law_unit
    mle <- unit * adjusted[, "mle"]
    median_unbiased <- unit * adjusted[, "median_unbiased"]
    row <- data.frame(
      rep = r, column = fit$variables, beta = beta[fit$variables],
      target = unname(dorvemat::selection_targets(fit, mu, X)),
      naive = tab$estimate, mle = mle, median_unbiased = median_unbiased,
      mle_se = unit * adjusted[, "mle_se"],
      std_error = tab$std_error, lower = tab$lower, upper = tab$upper
    )
    row
  }, future.seed = seed)
  do.call(rbind, rows)
}

summarise_estimates <- function(res, label) {
  groups <- list(all = rep(TRUE, nrow(res)), near = abs(res$beta) < near)
  do.call(rbind, lapply(names(groups), function(g) {
    r <- res[groups[[g]], ]
    stat <- function(est) {
      err <- r[[est]] - r$target
      c(bias = mean(err), mse = mean(err^2))
    }
    inside <- function(est) mean(r$lower <= r[[est]] & r[[est]] <= r$upper)
    naive <- stat("naive")
    mle <- stat("mle")
    med <- stat("median_unbiased")
    data.frame(
      setting = label, variables = g, targets = nrow(r),
      naive_bias = naive[["bias"]], mle_bias = mle[["bias"]], mu_bias = med[["bias"]],
      naive_mse = naive[["mse"]], mle_mse = mle[["mse"]], mu_mse = med[["mse"]],
      naive_inside = inside("naive"), mle_inside = inside("mle"), mu_inside = inside("median_unbiased"),
      stringsAsFactors = FALSE
    )
  }))
}

# Bias is signed towards the sign of the target, so that over-estimation of
# effects of either sign counts alike: the naive estimate of a selected
# variable is pushed away from zero.
signed <- function(res) {
  s <- ifelse(res$target >= 0, 1, -1)
  transform(res, naive = s * naive, mle = s * mle, median_unbiased = s * median_unbiased,
            target = s * target, lower = ifelse(s > 0, lower, -upper),
            upper = ifelse(s > 0, upper, -lower))
}

settings <- list(
  list(label = "n = 100, p = 20", n = 100, p = 20),
  list(label = "n = 100, p = 200", n = 100, p = 200)
)

run_study <- function(reps, out_dir, level = 0.9) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  summary <- NULL
  for (i in seq_along(settings)) {
    s <- settings[[i]]
    res <- simulate_estimates(s$n, s$p, reps, level, seed = i)
    summary <- rbind(summary, summarise_estimates(signed(res), s$label))
  }
  utils::write.csv(summary, file.path(out_dir, "estimates.csv"), row.names = FALSE)
  summary
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  summary <- run_study(reps, out_dir)
  cat("Bias (towards the sign of the target) and mean squared error of the naive estimate,\n",
      "the selective MLE and the median-unbiased estimate (mu) for the selected variables;\n",
      "near: true coefficient below ", near, " in absolute value; inside: fraction inside the ",
      "90% selective interval\n", sep = "")
  print(summary, digits = 3, row.names = FALSE)
  cat("table written to", normalizePath(file.path(out_dir, "estimates.csv")), "\n")
}
