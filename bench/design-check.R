# Benchmark of design_check() on n = 100, p = 200 with 200 replications
# (the truth run only, so that it makes 200 fits): the same check under
# future's sequential plan and under plan(multisession, workers = 2), with
# the ratio of their times, against the time of 200 plain selective_lasso()
# fits in a loop in this process, the work a check cannot avoid. Ideally the
# parallel check takes the plain time divided by the number of workers plus
# the start of the workers and the transfer of the design. Also checks that
# both plans give identical results.
# Run after installing the package: Rscript bench/design-check.R [replications]
library(dorvemat)

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args)) as.integer(args[1]) else 200L
workers <- 2L

time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  unname(system.time(eval(expr, env))["elapsed"])
}

load_average <- function() {
  paste(tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], error = function(e) "?"),
        collapse = " ")
}
load_start <- load_average()

set.seed(1)
n <- 100
p <- 200
x <- matrix(rnorm(n * p), n, p)
beta <- c(1, -1, 0.8, -0.6, 0.5, rep(0, p - 5))
y <- drop(x %*% beta) + rnorm(n)
fit <- selective_lasso(x, y, sigma = 1, seed = 2, progress = FALSE)
cat(sprintf("n = %d, p = %d, %d replications; the fit selected %d variables\n",
            n, p, nsim, length(fit$selected)))

# The plain fits: the responses design_check() simulates from its default
# truth, refitted in a loop.
truth <- replace(numeric(p), fit$variables, fit$table$estimate)
mu <- fit$y_center + drop(sweep(x, 2, fit$x_center) %*% truth)
plain_fits <- function() {
  for (r in seq_len(nsim)) {
    suppressMessages(selective_lasso(x, mu + rnorm(n), sigma = 1, seed = r, progress = FALSE))
  }
}
check <- function() design_check(fit, nsim = nsim, seed = 3, null_run = FALSE)

# On a shared machine the load drifts during the run, so each variant runs
# twice, in the order plain, sequential, parallel, parallel, sequential,
# plain, and the two times of a variant are averaged: a linear drift then
# affects all three alike. Starting the workers (when the plan is set, as a
# user does once per session) is timed apart.
#
# What two workers can gain depends on the CPU the machine has free: with
# the workers started, a fixed piece of arithmetic is timed on one worker and
# on both at once. The capacity 2·t(one)/t(both) is 2 on an idle 2-core
# machine and 1 when the machine has no more CPU to give.
spin <- function() {
  s <- 0
  for (i in seq_len(1e7)) s <- s + sqrt(i)
  s
}
times <- c(plain = 0, sequential = 0, parallel = 0)
startup <- 0
capacity <- numeric(0)
checks <- list()
for (variant in c("plain", "sequential", "parallel", "parallel", "sequential", "plain")) {
  if (variant == "parallel") {
    # A user starts the workers once per session; the first future on each
    # worker also loads the package (about a second, most of it the creation
    # of the module's classes), which later calls do not pay again.
    startup <- startup + time_of({
      future::plan(future::multisession, workers = workers)
      future.apply::future_lapply(seq_len(workers), function(i) loadNamespace("dorvemat"),
                                  future.scheduling = 1)
    }) / 2
    one <- time_of(future::value(future::future(spin())))
    both <- time_of(lapply(lapply(seq_len(workers), function(i) future::future(spin())), future::value))
    capacity <- c(capacity, workers * one / both)
  } else {
    future::plan(future::sequential)
  }
  times[variant] <- times[variant] + time_of(
    if (variant == "plain") plain_fits() else checks[[variant]] <- check()
  )
}
future::plan(future::sequential)
times <- times / 2

same <- identical(checks$sequential$replications, checks$parallel$replications) &&
  identical(checks$sequential$summary, checks$parallel$summary)
cat(sprintf("%d plain fits:                  %6.1f s (mean of two runs)\n", nsim, times[["plain"]]))
cat(sprintf("design_check, sequential:        %6.1f s  (%.2f x the plain fits)\n", times[["sequential"]],
            times[["sequential"]] / times[["plain"]]))
cat(sprintf("design_check, %d workers:         %6.1f s  (+ %.1f s to start the workers and load the package)\n",
            workers, times[["parallel"]], startup))
cat(sprintf("parallel / sequential:           %6.2f  (ideal %.2f)\n", times[["parallel"]] / times[["sequential"]],
            1 / workers))
cat(sprintf("parallel / (plain / workers):    %6.2f  (ideal 1)\n", times[["parallel"]] / (times[["plain"]] / workers)))
cat(sprintf("parallel capacity of the machine during the runs: %s (ideal %d)\n",
            paste(sprintf("%.2f", capacity), collapse = ", "), workers))
cat(sprintf("parallel / (sequential / capacity): %.2f  (1: the workers gain what the machine allows)\n",
            times[["parallel"]] / (times[["sequential"]] / mean(capacity))))
cat(sprintf("identical results under both plans: %s\n", same))
cat(sprintf("load average at the start: %s, at the end: %s (on %d cores)\n", load_start, load_average(),
            parallel::detectCores()))
