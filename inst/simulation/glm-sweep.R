# A sweep of ordinary binomial, Poisson and Cox fits: sizes, correlation,
# class balance (rare events; for Cox, heavy censoring), lambda, kappa,
# weights and offsets, and for Cox tied times and the handling of ties,
# over seeds.
# Every fit must end either with a table whose polish meets the optimality
# conditions, or with a refusal that names its cause; anything else is a
# fault. Each fit is timed against one glmnet() fit of the same family and
# lambda in the same process.
#
#   Rscript inst/simulation/glm-sweep.R [number of fits] [output .rds] [families]
#
# (families separated by commas, binomial,poisson,cox by default) prints the
# outcome counts, the faults in full, and the quantiles of the time ratio,
# over all fits and by family. glmnet's Cox fit has Breslow's ties only; a
# fit with Efron's is timed against it all the same. The test suite runs a
# seeded part of it (binomial and Poisson) on small designs.

# The messages with which the package refuses a fit it cannot make validly.
refusals <- c("no usable solution", "separate the classes", "does not converge",
              "aliased", "no residual degrees of freedom", "no finite coefficients")

# Exponential event times at hazard e^η, censored at a rate that leaves
# about a third censored (most when `rare`), half of the time on a grid of
# 20 times (tied times).
survival_response <- function(eta, rare) {
  event <- rexp(length(eta), exp(eta))
  censor <- rexp(length(eta), if (rare) 4 else 0.4)
  time <- pmin(event, censor)
  if (sample(c(FALSE, TRUE), 1)) time <- ceiling(time / max(time) * 20)
  cbind(time = time, status = as.numeric(event <= censor))
}

# Fit number i of the sweep; `max_cells` caps n·p.
sweep_case <- function(i, max_cells = 2e6, families = c("binomial", "poisson")) {
  set.seed(1000 + i)
  family <- sample(families, 1)
  n <- sample(c(30, 60, 100, 300, 1000, 2000), 1)
  p <- sample(c(1, 2, 5, 20, 100, 300, 1000, 5000), 1)
  while (n * p > max_cells) p <- p / 5
  p <- max(1, round(p))
  rho <- sample(c(0, 0, 0.5, 0.9), 1)
  rare <- sample(c(FALSE, TRUE), 1, prob = c(0.7, 0.3))
  lambda_factor <- sample(c(1, 1, 0.5, 2), 1)
  kappa <- sample(c(0.3, 1, 1, 3), 1)
  weighted <- sample(c(FALSE, TRUE), 1, prob = c(0.8, 0.2))
  offset <- sample(c(FALSE, TRUE), 1, prob = c(0.8, 0.2))
  X <- matrix(rnorm(n * p), n)
  # AR(1) columns: x_j = ρ·x_{j−1} + √(1 − ρ²)·z_j.
  if (rho > 0 && p > 1) for (j in 2:p) X[, j] <- rho * X[, j - 1] + sqrt(1 - rho^2) * X[, j]
  k <- min(p, sample(0:5, 1))
  beta <- c(rnorm(k, sd = 0.5), rep(0, p - k))
  o <- if (offset) rnorm(n, sd = 0.3) else NULL
  eta <- drop(X %*% beta) + (if (offset) o else 0) + (if (family == "binomial") (if (rare) -3 else 0) else (if (rare) -2 else 1))
  ties <- if (family == "cox") sample(c("efron", "breslow"), 1) else NA
  y <- switch(family, binomial = rbinom(n, 1, plogis(eta)), poisson = rpois(n, exp(eta)),
              cox = survival_response(eta, rare))
  w <- if (weighted) runif(n, 0.5, 2) else NULL
  settings <- data.frame(i = i, family = family, n = n, p = p, rho = rho, rare = rare,
                         lambda_factor = lambda_factor, kappa = kappa, weighted = weighted, offset = offset,
                         ties = ties)
  if (if (family == "cox") sum(y[, "status"]) < 2 else length(unique(y)) < 2) {
    return(cbind(settings, outcome = "degenerate y", message = NA, kkt = NA, seconds = NA, ratio = NA))
  }
  # A warning is a fault too: the fit must handle what it meets, not pass it on.
  attempt <- function(lambda) {
    start <- proc.time()[[3]]
    args <- list(X, y, family = family, weights = w, offset = o, kappa = kappa, seed = i, lambda = lambda,
                 progress = FALSE)
    if (family == "cox") args$ties <- ties
    fit <- tryCatch(withCallingHandlers(suppressMessages(do.call(dorvemat::selective_lasso, args)),
      warning = function(w) stop("warning: ", conditionMessage(w))),
      error = function(e) e)
    list(fit = fit, elapsed = proc.time()[[3]] - start)
  }
  run <- attempt(NULL)
  if (lambda_factor != 1 && !inherits(run$fit, "error")) run <- attempt(run$fit$lambda * lambda_factor)
  fit <- run$fit
  if (inherits(fit, "error")) {
    msg <- conditionMessage(fit)
    outcome <- if (any(vapply(refusals, grepl, logical(1), x = msg, fixed = TRUE))) "refused" else "FAULT"
    return(cbind(settings, outcome = outcome, message = msg, kkt = NA, seconds = NA, ratio = NA))
  }
  elapsed <- run$elapsed
  reference <- if (p >= 2) {
    start <- proc.time()[[3]]
    ok <- tryCatch({
      suppressWarnings(glmnet::glmnet(X, y, family = family, weights = w, offset = o, lambda = fit$lambda))
      TRUE
    }, error = function(e) FALSE)
    if (ok) proc.time()[[3]] - start else NA
  } else NA
  cbind(settings, outcome = "fitted", message = NA, kkt = fit$solver$kkt_violation,
        seconds = elapsed, ratio = elapsed / max(reference, 1e-3))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  n_fits <- if (length(args) >= 1) as.integer(args[1]) else 1000L
  out_file <- if (length(args) >= 2 && nzchar(args[2])) args[2] else NULL
  families <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("binomial", "poisson", "cox")
  results <- do.call(rbind, lapply(seq_len(n_fits), sweep_case, families = families))
  print(table(results$family, results$outcome))
  faults <- results[results$outcome == "FAULT", ]
  if (nrow(faults)) print(faults)
  refused <- results[results$outcome == "refused", ]
  if (nrow(refused)) print(table(substr(refused$message, 1, 60)))
  cat("time / glmnet: quantiles (50%, 90%, max):",
      format(quantile(results$ratio, c(0.5, 0.9, 1), na.rm = TRUE), digits = 3), "\n")
  for (family in families) {
    cat(sprintf("  %-9s", family), "quantiles (50%, 90%, max):",
        format(quantile(results$ratio[results$family == family], c(0.5, 0.9, 1), na.rm = TRUE), digits = 3), "\n")
  }
  small <- results$n * results$p <= 1e5
  cat("seconds, designs with n·p <= 1e5: quantiles (50%, 90%, max):",
      format(quantile(results$seconds[small], c(0.5, 0.9, 1), na.rm = TRUE), digits = 3), "\n")
  if (!is.null(out_file)) saveRDS(results, out_file)
}
