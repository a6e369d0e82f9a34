# Benchmark of selective_lasso(family = "cox") against one glmnet Cox fit.
#
# Three designs, each with Gaussian columns, five signals and exponential
# event times, about 30% censored:
#   ties:  n = 5,000, p = 1,000, times rounded to a grid of 50 values
#          (heavy ties): the whole selective fit with Efron's and with
#          Breslow's handling of ties, and glmnet(family = "cox") (Breslow's,
#          the only one it has) at the λ the selective fit used;
#   tall:  n = 20,000, p = 500, distinct times, Breslow's ties;
#   wide:  n = 2,000, p = 5,000, distinct times, Breslow's ties.
# A selective fit is the randomization, the proximal Newton solve with the
# diagonal of the partial likelihood's Hessian as working weights, the exact
# Newton polish, the Cox refit, the selection event with the information
# X̃ᵀHX̃ as an operator, and inference for every selected variable. The
# ratios to glmnet are in the same process; the selective fit is also timed
# in its parts, so that a regression can be located.
#
# Run after installing the package: Rscript bench/cox.R [ties|tall|wide|all]
# (default all). With a build of the package that has no `ties` argument
# it times Breslow's fit alone, for a comparison across builds.
library(dorvemat)

args <- commandArgs(trailingOnly = TRUE)
which <- if (length(args)) args[1] else "all"
has_ties <- "ties" %in% names(formals(selective_lasso))

# Elapsed and processor (user + system) seconds, the least of three runs;
# on a shared machine the processor time is the steadier measure.
time_of <- function(expr, runs = 3) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- vapply(seq_len(runs), function(r) {
    t <- system.time(eval(expr, env))
    c(elapsed = unname(t["elapsed"]), cpu = unname(t["user.self"] + t["sys.self"]))
  }, numeric(2))
  apply(t, 1, min)
}

survival_times <- function(X, beta, censoring_rate, grid = NULL) {
  event <- rexp(nrow(X), exp(drop(X %*% beta)))
  censor <- rexp(nrow(X), censoring_rate)
  time <- pmin(event, censor)
  if (!is.null(grid)) time <- as.numeric(cut(time, unique(stats::quantile(time, seq(0, 1, length.out = grid + 1))),
                                             include.lowest = TRUE))
  cbind(time = time, status = as.numeric(event <= censor))
}

selective <- function(X, y, ties) {
  args <- list(X, y, family = "cox", seed = 2, progress = FALSE)
  if (has_ties) args$ties <- ties
  do.call(selective_lasso, args)
}

# Load glmnet and the package's code paths before timing them.
set.seed(3)
small <- matrix(rnorm(40000), 400)
small_y <- survival_times(small, c(0.5, rep(0, 99)), 0.3, 20)
invisible(glmnet::glmnet(small, small_y, family = "cox", lambda = 0.1))
for (t in if (has_ties) c("efron", "breslow") else "breslow") invisible(suppressMessages(selective(small, small_y, t)))

report <- function(label, t_fit, t_glmnet) {
  for (kind in c("elapsed", "cpu")) {
    cat(sprintf("%-7s %-32s %.2f s | glmnet(family = \"cox\") %.2f s | ratio %.2f\n", kind, label,
                t_fit[kind], t_glmnet[kind], t_fit[kind] / t_glmnet[kind]))
  }
}

parts_of <- function(X, y, ties) {
  Rprof(tmp <- tempfile(), interval = 0.01)
  invisible(selective(X, y, ties))
  Rprof(NULL)
  parts <- summaryRprof(tmp)$by.total
  keep <- paste0("\"", c("data_units", "randomize_stage", "solve_stage", "inner_lasso", "polish_stage",
                         "cox_refit", "cox_model", "selection_inference", "infer_targets"), "\"")
  cat("time by part (s), ties = \"", ties, "\":\n", sep = "")
  print(round(parts[keep[keep %in% rownames(parts)], "total.time", drop = FALSE], 2))
}

run <- function(n, p, grid, label) {
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p)
  colnames(X) <- paste0("x", seq_len(p))
  beta <- c(0.5, -0.5, 0.4, 0.3, -0.3, rep(0, p - 5))
  y <- survival_times(X, beta, 0.45, grid)
  cat(sprintf("\n%s: n = %d, p = %d, %.0f%% censored, %d distinct times\n", label, n, p,
              100 * (1 - mean(y[, "status"])), length(unique(y[, "time"]))))
  ties <- if (has_ties && !is.null(grid)) c("efron", "breslow") else "breslow"
  fits <- list()
  times <- list()
  for (t in ties) times[[t]] <- time_of(fits[[t]] <- selective(X, y, t))
  lambda <- fits[[1]]$lambda
  t_glmnet <- time_of(reference <- glmnet::glmnet(X, y, family = "cox", lambda = lambda))
  cat(sprintf("lambda = %.4g: glmnet selects %d\n", lambda, sum(reference$beta != 0)))
  for (t in ties) {
    fit <- fits[[t]]
    cat(sprintf("ties = \"%s\": %d selected; solver: %d proximal Newton steps, %d polish rounds, KKT violation %.1e\n",
                t, length(fit$selected), fit$solver$iterations, fit$solver$polish_rounds, fit$solver$kkt_violation))
    report(sprintf("selective_lasso(ties = \"%s\")", t), times[[t]], t_glmnet)
  }
  for (t in ties) parts_of(X, y, t)
}

if (which %in% c("ties", "all")) run(5000, 1000, 50, "heavy ties")
if (which %in% c("tall", "all")) run(20000, 500, NULL, "tall")
if (which %in% c("wide", "all")) run(2000, 5000, NULL, "wide")
