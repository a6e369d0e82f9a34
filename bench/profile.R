# The time of one small fit (n = 300, p = 40; gaussian and binomial) by
# stage, against one glmnet() fit of the same family and lambda timed in the
# same process, interleaved with it. Times are the process's CPU time (user
# and system), which another job on a shared machine disturbs far less than
# the elapsed time. Each stage function of the package is wrapped by a timer
# that adds its elapsed time to the stage's total (nested calls are counted
# in the stage that called them); "prepare" is what selective_lasso() spends
# outside the stages: the checks of the arguments and the standardized units.
#
#   Rscript bench/profile.R [repetitions]      # 50 by default; a few seconds
#   R_LIBS=/path/to/lib Rscript bench/profile.R
library(dorvemat)
reps <- { a <- commandArgs(TRUE); if (length(a)) as.integer(a[1]) else 50L }
ns <- asNamespace("dorvemat")
stages <- c(noise = "estimate_sigma", randomize = "randomize_stage", problem = "randomized_problem",
            solve = "solve_stage", model = "model_stage", event = "event_stage", infer = "infer_stage",
            report = "report_fit")
stages <- stages[vapply(stages, exists, logical(1), envir = ns, inherits = FALSE)]
spent <- new.env()
cpu <- function() sum(proc.time()[1:2])
timed <- function(name, f) {
  force(name)
  force(f)
  function(...) {
    start <- cpu()
    on.exit(spent[[name]] <- spent[[name]] + cpu() - start)
    f(...)
  }
}
for (s in names(stages)) {
  f <- get(stages[[s]], envir = ns)
  unlockBinding(stages[[s]], ns)
  assign(stages[[s]], timed(s, f), envir = ns)
}
set.seed(1)
n <- 300
p <- 40
X <- matrix(rnorm(n * p), n)
eta <- drop(X[, 1:4] %*% c(0.8, -0.7, 0.6, 0.5))
ys <- list(gaussian = eta + rnorm(n), binomial = rbinom(n, 1, plogis(eta)))
for (family in names(ys)) {
  y <- ys[[family]]
  fit <- selective_lasso(X, y, family = family, seed = 1, progress = FALSE)
  for (s in names(stages)) spent[[s]] <- 0
  ours <- 0
  theirs <- 0
  # Interleaved, so that a change in the machine's load falls on both.
  for (r in seq_len(reps)) {
    start <- cpu()
    selective_lasso(X, y, family = family, seed = 1, progress = FALSE)
    ours <- ours + cpu() - start
    start <- cpu()
    glmnet::glmnet(X, y, family = family, lambda = fit$lambda)
    theirs <- theirs + cpu() - start
  }
  by_stage <- vapply(names(stages), function(s) spent[[s]], numeric(1))
  by_stage <- c(prepare = ours - sum(by_stage), by_stage)
  cat(sprintf("%s: %.1f ms a fit, glmnet %.1f ms (ratio %.1f), %d targets\n", family, 1000 * ours / reps,
              1000 * theirs / reps, ours / theirs, nrow(fit$table)))
  cat(paste(sprintf("  %-9s %5.2f ms", names(by_stage), 1000 * by_stage / reps), collapse = "\n"), "\n")
}
